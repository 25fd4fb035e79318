#include "netclient/IoGroup.h"

#include <process.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "diag/DebugLog.h"
#include "module/NoThrow.h"
#include "module/WinsockRef.h"
#include "netclient/ClientRegistry.h"
#include "netclient/SocketThread.h"

// One connect attempt of a CSocketThread, from its start to its end block,
// on the I/O thread of its group.
struct CIoAttempt {
    enum Phase { CONNECTING, RECEIVING };

    CSocketThreadState* pState;  // holds a reference until the attempt ends
    struct CIoGroup* pGroup;
    CIoAttempt* pNextOfState;  // under pState->csQueue
    CIoAttempt* pNextIncoming;  // under g_csPool, until the thread takes it up
    SOCKET_THREAD_PARAM* pParam;  // the start block, freed as it is taken up
    HWND hNotifyWnd;
    SOCKET hSocket;
    sockaddr_in addrPeer;
    char szStartIP[16];
    Phase nPhase;
    // Places still set aside for this attempt's connect result and end block.
    unsigned nReserved;
    // Taken before anything else: no later allocation failure can lose the end.
    SocketEventBlock* pEndBlock;
    // The last receive filled the buffer: more may wait, read on unasked.
    bool bMore;
    // Blocks queued this turn: the window is told once the turn is done, so
    // one drain message carries what the turn brought from all sockets.
    bool bTellPending;
};

// Holds Windows Sockets started: its sockets may outlive every client.
struct CIoGroup : CWinsockRef {
    // Wakes the thread's select: a loopback datagram socket that others
    // send one byte to, only while the thread waits in the select (bAsleep);
    // a thread still at work sees bWakePending before it waits again.
    SOCKET sWake;
    sockaddr_in addrWake;
    std::atomic<LONG> bWakePending;
    std::atomic<LONG> bAsleep;
    HMODULE hModule;
    CIoAttempt* pIncoming;  // under g_csPool, newest first
    unsigned nAssigned;     // under g_csPool: attempts not yet ended, incoming ones too
    CIoGroup* pNext;        // under g_csPool
    // The thread's own.
    CIoAttempt* aActive[kGroupSockets];
    unsigned nActive;
    DWORD dwWindowCheck;
    char aBuffer[CSocketThreadState::STREAM_READ_SIZE];
};

namespace {

CRITICAL_SECTION g_csPool;
CIoGroup* g_pGroups = nullptr;  // under g_csPool

// "TRACE:『CSocketThread』 ThreaID=[0x%x], hSocket=[%u] %s"
const char kWorkerFrame[] = "TRACE:\xA1\xBA" "CSocketThread\xA1\xBB ThreaID=[0x%x], hSocket=[%u] %s";

// A select's set with room for a whole group and its wake-up socket, laid
// out as fd_set (a count, then the sockets).
struct SocketSet {
    u_int fd_count;
    SOCKET fd_array[kGroupSockets + 1];
    void Add(SOCKET s) { fd_array[fd_count++] = s; }
    bool Has(SOCKET s) const
    {
        for (u_int i = 0; i < fd_count; ++i) {
            if (fd_array[i] == s) {
                return true;
            }
        }
        return false;
    }
    fd_set* Get() { return reinterpret_cast<fd_set*>(this); }
};

// Receives per attempt and turn while data keeps coming: the group's other
// sockets get their turn in between.
const int kReadsPerTurn = 4;
// How long the thread's select waits at most: then it looks whether the
// windows it posts to are still there.
const long kIdleWaitMs = 1000;
// Address space a new I/O thread leaves to the rest of the process: a thread
// that cannot get its stack, or a host that cannot get its own next one,
// ends the process; an attempt refused for want of it harms nothing else.
const SIZE_T kHeadroomBytes = 64u << 20;
// An I/O thread's stack: its lines and the system's calls fit well inside
// (the receive buffer is the group's); the executable's default of 1 or
// 2 MB would only take address space.
const unsigned kGroupStackBytes = 256u << 10;

void WorkerLine(SOCKET hSocket, const char* pszFormat, ...)
{
    if (!ReadDebugSwitch("TCPCLIENT", "ShowErrorInfo")) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    WriteEngineLineV(kWorkerFrame, hSocket, pszFormat, args);
    va_end(args);
}

SocketEventBlock* NewEventBlock()
{
    auto* pBlock = static_cast<SocketEventBlock*>(EngineAlloc(sizeof(SocketEventBlock)));
    if (pBlock != nullptr) {
        memset(pBlock, 0, sizeof(*pBlock));
    }
    return pBlock;
}

void WakeGroup(CIoGroup* pGroup)
{
    if (pGroup->bWakePending.exchange(1) == 0 && pGroup->bAsleep.load() != 0) {
        char cByte = 0;
        sendto(pGroup->sWake, &cByte, 1, 0, reinterpret_cast<const sockaddr*>(&pGroup->addrWake), sizeof(pGroup->addrWake));
    }
}

// Posts one message that carries pState (and a reference) to the owner's
// window: under the owner lock, so none reaches the window once the engine
// is gone. A post that fails while the window lives (a full message queue)
// is tried again after a short wait, for as long as the owner lives.
bool PostToOwner(CSocketThreadState* pState, HWND hWnd, UINT uMsg, LPARAM lParam)
{
    for (DWORD dwWait = 1;; dwWait = dwWait < 32 ? dwWait * 2 : 50) {
        EnterCriticalSection(&pState->csOwner);
        CNetClient* pOwner = pState->pOwner.load();
        bool bPosted = pOwner != nullptr && hWnd != nullptr &&
                       PostMessageA(hWnd, uMsg, reinterpret_cast<WPARAM>(pState), lParam);
        DWORD dwError = bPosted ? 0 : GetLastError();
        LeaveCriticalSection(&pState->csOwner);
        if (bPosted) {
            return true;
        }
        // Without an owner the engine is gone and its window with it.
        if (pOwner == nullptr || hWnd == nullptr || dwError == ERROR_INVALID_WINDOW_HANDLE || !IsWindow(hWnd)) {
            if (pOwner != nullptr) {
                pState->bWindowGone.store(1);
            }
            return false;
        }
        Sleep(dwWait);
    }
}

// Tells the owner's window of the blocks this turn queued: the drain
// message is posted unless one is on its way. A post that fails while the
// window lives (a full message queue) is tried again after a short wait:
// the window's clients would otherwise wait for a drain that never comes.
void TellWindow(CIoAttempt* pAttempt)
{
    if (!pAttempt->bTellPending) {
        return;
    }
    pAttempt->bTellPending = false;
    CSocketThreadState* pState = pAttempt->pState;
    EnterCriticalSection(&pState->csOwner);
    bool bPost = pState->pOwner.load() != nullptr && pState->pWindow != nullptr && WantsDrainMessage(pState->pWindow);
    LeaveCriticalSection(&pState->csOwner);
    if (!bPost) {
        return;
    }
    HWND hWnd = pAttempt->hNotifyWnd;
    for (DWORD dwWait = 1;; dwWait = dwWait < 32 ? dwWait * 2 : 50) {
        if (PostMessageA(hWnd, WM_SOCKET_EVENT_BLOCK, 0, 0)) {
            return;
        }
        if (GetLastError() == ERROR_INVALID_WINDOW_HANDLE || !IsWindow(hWnd)) {
            pState->bWindowGone.store(1);
            return;
        }
        Sleep(dwWait);
    }
}

void TellWindows(CIoGroup* pGroup)
{
    for (unsigned i = 0; i < pGroup->nActive; ++i) {
        TellWindow(pGroup->aActive[i]);
    }
}

// Hands a block to the owner's queue, into a place set aside for it when
// bReserved, and tells the window. False when the block found no place
// (it is freed).
bool QueueEventBlock(CIoAttempt* pAttempt, SocketEventBlock* pBlock, bool bReserved)
{
    CSocketThreadState* pState = pAttempt->pState;
    if (bReserved) {
        --pAttempt->nReserved;
    }
    pBlock->pClient = pState->pOwner.load();
    bool bTell = false;
    if (pBlock->pClient == nullptr || pState->bWindowGone.load() != 0 || !pState->Push(pBlock, bReserved, &bTell)) {
        // A data block without a place is bytes lost; anything else is an
        // event nobody can hear any more.
        bool bLost = pBlock->pClient != nullptr && !bReserved && pState->bWindowGone.load() == 0;
        if (bReserved) {
            pState->Unreserve(1);
        }
        FreeEventBlock(pBlock);
        return !bLost;
    }
    if (bTell) {
        EnterCriticalSection(&pState->csOwner);
        if (pState->pOwner.load() != nullptr && pState->pWindow != nullptr) {
            ListForDrain(pState->pWindow, pState);
        }
        LeaveCriticalSection(&pState->csOwner);
    }
    pAttempt->bTellPending = true;
    return true;
}

// Reports an attempt that cannot be handed over (no block for its result,
// no socket) as refused for want of resources, with a message that needs
// no block.
void PostConnectLost(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    pState->AddRef();
    if (!PostToOwner(pState, pAttempt->hNotifyWnd, WM_SOCKET_START_FAILED, WSAENOBUFS)) {
        pState->ReleaseRef();
    }
}

// Copies one receive into a block of its own and queues it; the window
// procedure hands it to the host in pieces. False when no block can be
// had: the bytes cannot be handed over.
bool QueueReceived(CIoAttempt* pAttempt, const char* pData, int nLen)
{
    if (pAttempt->pState->bWindowGone.load() != 0) {
        return false;
    }
    SocketEventBlock* pBlock = NewEventBlock();
    if (pBlock != nullptr) {
        pBlock->pData = static_cast<char*>(EngineAlloc(static_cast<unsigned>(nLen)));
    }
    if (pBlock == nullptr || pBlock->pData == nullptr) {
        if (pBlock != nullptr) {
            FreeEventBlock(pBlock);
        }
        return false;
    }
    memcpy(pBlock->pData, pData, static_cast<size_t>(nLen));
    pBlock->bRecvEvent = 1;
    pBlock->nDataLen = nLen;
    return QueueEventBlock(pAttempt, pBlock, false);
}

// The end of an attempt: what it did not use of its places goes back, its
// state lets go of it, and the owner may see it ended (IsThreadQuit).
void EndAttempt(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    TellWindow(pAttempt);
    if (pAttempt->nReserved > 0) {
        pState->Unreserve(pAttempt->nReserved);
    }
    if (pAttempt->pEndBlock != nullptr) {
        FreeEventBlock(pAttempt->pEndBlock);
    }
    EnterCriticalSection(&pState->csQueue);
    for (CIoAttempt** pp = &pState->pAttempts; *pp != nullptr; pp = &(*pp)->pNextOfState) {
        if (*pp == pAttempt) {
            *pp = pAttempt->pNextOfState;
            break;
        }
    }
    LeaveCriticalSection(&pState->csQueue);
    CIoGroup* pGroup = pAttempt->pGroup;
    free(pAttempt);
    --pState->nRunning;
    pState->ReleaseRef();
    EnterCriticalSection(&g_csPool);
    --pGroup->nAssigned;
    LeaveCriticalSection(&g_csPool);
}

// Takes the socket out of use. Under the lock, so that no Send is on it
// when it goes; a Send waiting for room in the socket sees it retiring and
// gives up, so the I/O thread waits for a moment at most.
void RetireSocket(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    pState->hRetiring.store(pAttempt->hSocket);
    EnterCriticalSection(&pState->csSocket);
    SOCKET hExpected = pAttempt->hSocket;
    pState->hSocket.compare_exchange_strong(hExpected, INVALID_SOCKET, std::memory_order_acq_rel);
    pState->hRetiring.store(INVALID_SOCKET);
    LeaveCriticalSection(&pState->csSocket);
    closesocket(pAttempt->hSocket);
    pAttempt->hSocket = INVALID_SOCKET;
}

// An attempt ending before it could hand anything over: its socket closed,
// nothing posted.
void DropAttempt(CIoAttempt* pAttempt)
{
    if (pAttempt->hSocket != INVALID_SOCKET) {
        closesocket(pAttempt->hSocket);
        pAttempt->hSocket = INVALID_SOCKET;
    }
    EndAttempt(pAttempt);
}

bool StopRequested(const CIoAttempt* pAttempt)
{
    const CSocketThreadState* pState = pAttempt->pState;
    return pState->bExit.load() != 0 || pState->pOwner.load() == nullptr || pState->bWindowGone.load() != 0;
}

// The end of a connection that was handed over: its lines, its end block,
// its socket. Always false: the attempt has ended.
bool FinishConnection(CIoAttempt* pAttempt, int bExit, int nReceived, int nSockErr, int nCloseError)
{
    const SOCKET hSocket = pAttempt->hSocket;
    in_addr lastAddr = pAttempt->addrPeer.sin_addr;
    if (nReceived == 0) {
        // "ConnAndRecvThread 从 %s的 %d端口 接收数据时 服务器关闭连接!\n"
        WorkerLine(hSocket, "ConnAndRecvThread \xB4\xD3 %s\xB5\xC4 %d\xB6\xCB\xBF\xDA "
                            "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xB1 \xB7\xFE\xCE\xF1\xC6\xF7\xB9\xD8\xB1\xD5\xC1\xAC\xBD\xD3!\n",
                   inet_ntoa(lastAddr), ntohs(pAttempt->addrPeer.sin_port));
    } else {
        // "ConnAndRecvThread 从 %s的 %d端口 接收数据失败! 错误代码 %d\n"
        WorkerLine(hSocket, "ConnAndRecvThread \xB4\xD3 %s\xB5\xC4 %d\xB6\xCB\xBF\xDA "
                            "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC! \xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB %d\n",
                   inet_ntoa(lastAddr), ntohs(pAttempt->addrPeer.sin_port), nSockErr);
    }
    SocketEventBlock* pBlock = pAttempt->pEndBlock;
    pAttempt->pEndBlock = nullptr;
    pBlock->bRecvEvent = 1;
    pBlock->bClosed = BLOCK_CLOSED;
    // What the host's OnClosed says: 0 for the peer's orderly close (and a
    // Stop, which nobody hears), else the error that ended the connection.
    pBlock->bConnected = bExit != 0 ? 0 : nCloseError;
    QueueEventBlock(pAttempt, pBlock, true);
    // "ConnAndRecvThread ip = %s退出线程循环 bExit = %d,  nSockErr = %d\n"
    WorkerLine(hSocket, "ConnAndRecvThread ip = %s\xCD\xCB\xB3\xF6\xCF\xDF\xB3\xCC\xD1\xAD\xBB\xB7 bExit = %d,  nSockErr = %d\n",
               pAttempt->szStartIP, bExit, nSockErr);
    RetireSocket(pAttempt);
    EndAttempt(pAttempt);
    return false;
}

// The connect attempt's outcome (nResult 1 connected, 0 failed) handed
// over. False when the attempt ended with it.
bool ConnectDone(CIoAttempt* pAttempt, int nResult)
{
    CSocketThreadState* pState = pAttempt->pState;
    const SOCKET hSocket = pAttempt->hSocket;
    if (pState->nMode == 1) {
        if (nResult == 0) {
            WorkerLine(hSocket, "socketthread connect ip %s failed!\n", pAttempt->szStartIP);
        } else {
            WorkerLine(hSocket, "socketthread connect ip %s success!", pAttempt->szStartIP);
        }
    }
    if (pState->bExit.load() != 0) {
        DropAttempt(pAttempt);
        return false;
    }
    EnterCriticalSection(&pState->csSocket);
    pState->addrPeer = pAttempt->addrPeer;
    pState->hSocket.store(nResult == 1 ? hSocket : INVALID_SOCKET, std::memory_order_release);
    LeaveCriticalSection(&pState->csSocket);
    if (nResult == 0) {
        closesocket(hSocket);
        pAttempt->hSocket = INVALID_SOCKET;
    }
    SocketEventBlock* pBlock = NewEventBlock();
    if (pBlock == nullptr) {
        if (pAttempt->hSocket != INVALID_SOCKET) {
            RetireSocket(pAttempt);
        }
        // Without this the owner would wait for a result that never comes.
        PostConnectLost(pAttempt);
        EndAttempt(pAttempt);
        return false;
    }
    pBlock->bConnected = nResult;
    QueueEventBlock(pAttempt, pBlock, true);
    if (nResult == 0) {
        EndAttempt(pAttempt);
        return false;
    }
    if (pState->nMode == 1) {
        linger lingerOpt{1, 3};
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOpt), sizeof(lingerOpt));
    }
    pAttempt->nPhase = CIoAttempt::RECEIVING;
    pAttempt->bMore = false;
    return true;
}

// Takes up a new attempt: its start block goes, its end block and socket
// come, and a TCP connect starts. False when the attempt ended already.
bool BeginAttempt(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    SOCKET_THREAD_PARAM param = *pAttempt->pParam;
    EngineFree(pAttempt->pParam);
    pAttempt->pParam = nullptr;
    pAttempt->hNotifyWnd = param.hNotifyWnd;
    const int nMode = pState->nMode;
    pAttempt->pEndBlock = NewEventBlock();
    if (pAttempt->pEndBlock == nullptr) {
        if (pState->bExit.load() == 0) {
            PostConnectLost(pAttempt);
        }
        EndAttempt(pAttempt);
        return false;
    }
    pAttempt->hSocket = socket(AF_INET, nMode, 0);
    if (pAttempt->hSocket == INVALID_SOCKET) {
        // Out of sockets (or of what one needs): this attempt is refused.
        if (pState->bExit.load() == 0) {
            PostConnectLost(pAttempt);
        }
        EndAttempt(pAttempt);
        return false;
    }
    u_long ulNonBlocking = 1;
    ioctlsocket(pAttempt->hSocket, FIONBIO, &ulNonBlocking);
    pAttempt->addrPeer.sin_family = AF_INET;
    pAttempt->addrPeer.sin_port = htons(static_cast<USHORT>(param.nPort));
    pAttempt->addrPeer.sin_addr.s_addr = param.ulHostIP;
    in_addr startAddr;
    startAddr.s_addr = param.ulHostIP;
    strncpy(pAttempt->szStartIP, inet_ntoa(startAddr), sizeof(pAttempt->szStartIP) - 1);
    pAttempt->szStartIP[sizeof(pAttempt->szStartIP) - 1] = '\0';
    if (pState->bExit.load() != 0) {
        DropAttempt(pAttempt);
        return false;
    }
    WorkerLine(pAttempt->hSocket, "socketthread start connect ip %s!\n", pAttempt->szStartIP);
    if (nMode != 1) {
        return ConnectDone(pAttempt, 1);
    }
    if (connect(pAttempt->hSocket, reinterpret_cast<sockaddr*>(&pAttempt->addrPeer), sizeof(pAttempt->addrPeer)) == 0) {
        return ConnectDone(pAttempt, 1);
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
        return ConnectDone(pAttempt, 0);
    }
    pAttempt->nPhase = CIoAttempt::CONNECTING;
    return true;
}

// Whether one more receive fits the bound on bytes not yet delivered; if
// not, the attempt is marked waiting and the next Pop with room wakes it.
bool RoomForReceive(CIoAttempt* pAttempt, int nBytes)
{
    CSocketThreadState* pState = pAttempt->pState;
    EnterCriticalSection(&pState->csQueue);
    bool bRoom = pState->HasRoom(nBytes);
    pState->bWaitingRoom = !bRoom;
    LeaveCriticalSection(&pState->csQueue);
    return bRoom;
}

// Receives what has come, a few times while more keeps coming. False when
// the attempt ended.
bool ReceiveTurn(CIoGroup* pGroup, CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    // A TCP receive takes what has come, up to 64 KB, one block that the
    // host gets in pieces; a datagram stays one receive of at most one piece.
    const int nReadSize = pState->nMode == 1 ? CSocketThreadState::STREAM_READ_SIZE : CSocketThreadState::PIECE_SIZE;
    for (int nTurn = 0; nTurn < kReadsPerTurn; ++nTurn) {
        if (StopRequested(pAttempt)) {
            return FinishConnection(pAttempt, 1, 0, 0, 0);
        }
        if (!RoomForReceive(pAttempt, nReadSize)) {
            return true;
        }
        int nFromLen = sizeof(pAttempt->addrPeer);
        int nReceived = pState->nMode == 1 ? recv(pAttempt->hSocket, pGroup->aBuffer, nReadSize, 0)
                                           : recvfrom(pAttempt->hSocket, pGroup->aBuffer, nReadSize, 0,
                                                      reinterpret_cast<sockaddr*>(&pAttempt->addrPeer), &nFromLen);
        int nSockErr = nReceived == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (nReceived == SOCKET_ERROR && (nSockErr == WSAEWOULDBLOCK || nSockErr == WSAETIMEDOUT)) {
            pAttempt->bMore = false;
            return true;
        }
        if (nReceived == SOCKET_ERROR && nSockErr == WSAENOTSOCK) {
            WorkerLine(pAttempt->hSocket, "select error");
            return FinishConnection(pAttempt, 0, 0, 0, nSockErr);
        }
        if (pState->bExit.load() != 0) {
            // What was just received is not delivered.
            WorkerLine(pAttempt->hSocket, "socketthread connect ip %s notify exit!", pAttempt->szStartIP);
            return FinishConnection(pAttempt, 1, nReceived, nSockErr, 0);
        }
        if (nReceived <= 0) {
            // 0 is the peer's orderly close; anything else is its error.
            int nCloseError = nReceived == 0 ? 0 : nSockErr != 0 ? nSockErr : WSAECONNABORTED;
            return FinishConnection(pAttempt, 0, nReceived, nReceived == 0 ? 0 : nSockErr, nCloseError);
        }
        if (!QueueReceived(pAttempt, pGroup->aBuffer, nReceived)) {
            // Dropping the bytes would corrupt the stream: end the
            // connection instead, as a failed receive.
            return FinishConnection(pAttempt, 0, nReceived, WSAENOBUFS, WSAENOBUFS);
        }
        // A full buffer says more may wait; a datagram socket may hold more.
        pAttempt->bMore = pState->nMode != 1 || nReceived == nReadSize;
        if (!pAttempt->bMore) {
            return true;
        }
    }
    return true;
}

// The outcome of a TCP connect the select reported. False when the attempt
// ended with it.
bool ConnectTurn(CIoAttempt* pAttempt, bool bWritable, bool bFailed)
{
    if (StopRequested(pAttempt)) {
        DropAttempt(pAttempt);
        return false;
    }
    if (bFailed) {
        return ConnectDone(pAttempt, 0);
    }
    return bWritable ? ConnectDone(pAttempt, 1) : true;
}

// One look at an attempt after the select: false when it ended.
bool AttemptTurn(CIoGroup* pGroup, CIoAttempt* pAttempt, const SocketSet& rd, const SocketSet& wr, const SocketSet& ex)
{
    switch (pAttempt->nPhase) {
    case CIoAttempt::CONNECTING:
        return ConnectTurn(pAttempt, wr.Has(pAttempt->hSocket), ex.Has(pAttempt->hSocket));
    case CIoAttempt::RECEIVING:
        if (pAttempt->bMore || rd.Has(pAttempt->hSocket) || StopRequested(pAttempt)) {
            return ReceiveTurn(pGroup, pAttempt);
        }
        return true;
    }
    return true;
}

// The windows posted to are looked at now and then: a window that went
// while its peers were silent ends their attempts.
void CheckWindows(CIoGroup* pGroup)
{
    DWORD dwNow = GetTickCount();
    if (dwNow - pGroup->dwWindowCheck < static_cast<DWORD>(kIdleWaitMs)) {
        return;
    }
    pGroup->dwWindowCheck = dwNow;
    HWND hChecked = nullptr;
    for (unsigned i = 0; i < pGroup->nActive; ++i) {
        CIoAttempt* pAttempt = pGroup->aActive[i];
        if (pAttempt->hNotifyWnd == hChecked) {
            continue;
        }
        if (!IsWindow(pAttempt->hNotifyWnd)) {
            pAttempt->pState->bWindowGone.store(1);
            continue;
        }
        hChecked = pAttempt->hNotifyWnd;
    }
}

// Takes up the attempts handed over since the last turn. False when the
// group has none left at all and has left the pool (the thread then ends).
bool TakeIncoming(CIoGroup* pGroup)
{
    EnterCriticalSection(&g_csPool);
    CIoAttempt* pNew = pGroup->pIncoming;
    pGroup->pIncoming = nullptr;
    if (pNew == nullptr && pGroup->nActive == 0 && pGroup->nAssigned == 0) {
        for (CIoGroup** pp = &g_pGroups; *pp != nullptr; pp = &(*pp)->pNext) {
            if (*pp == pGroup) {
                *pp = pGroup->pNext;
                break;
            }
        }
        LeaveCriticalSection(&g_csPool);
        return false;
    }
    LeaveCriticalSection(&g_csPool);
    // Oldest first, as they were started.
    CIoAttempt* pOrdered = nullptr;
    while (pNew != nullptr) {
        CIoAttempt* pNext = pNew->pNextIncoming;
        pNew->pNextIncoming = pOrdered;
        pOrdered = pNew;
        pNew = pNext;
    }
    while (pOrdered != nullptr) {
        CIoAttempt* pNext = pOrdered->pNextIncoming;
        if (BeginAttempt(pOrdered)) {
            pGroup->aActive[pGroup->nActive++] = pOrdered;
        }
        pOrdered = pNext;
    }
    return true;
}

// One socket the select refused fails the whole select: each socket is
// then asked alone, and one refused alone counts as failed (a receive, or
// the connect's end, says what is wrong).
void ProbeEach(CIoGroup* pGroup, SocketSet* pRd, SocketSet* pWr, SocketSet* pEx)
{
    pRd->fd_count = pWr->fd_count = pEx->fd_count = 0;
    for (unsigned i = 0; i < pGroup->nActive; ++i) {
        const CIoAttempt* pAttempt = pGroup->aActive[i];
        const bool bConnecting = pAttempt->nPhase == CIoAttempt::CONNECTING;
        SocketSet one;
        SocketSet oneEx;
        one.fd_count = oneEx.fd_count = 0;
        one.Add(pAttempt->hSocket);
        oneEx.Add(pAttempt->hSocket);
        timeval tvNow{0, 0};
        int nReady = bConnecting ? select(0, nullptr, one.Get(), oneEx.Get(), &tvNow) : select(0, one.Get(), nullptr, nullptr, &tvNow);
        if (nReady == SOCKET_ERROR) {
            (bConnecting ? pEx : pRd)->Add(pAttempt->hSocket);
        } else if (nReady > 0) {
            if (one.fd_count != 0) {
                (bConnecting ? pWr : pRd)->Add(pAttempt->hSocket);
            }
            if (bConnecting && oneEx.fd_count != 0) {
                pEx->Add(pAttempt->hSocket);
            }
        }
    }
}

void RunGroup(CIoGroup* pGroup)
{
    pGroup->dwWindowCheck = GetTickCount();
    while (TakeIncoming(pGroup)) {
        TellWindows(pGroup);
        // Wakes from here on are seen before the next wait.
        pGroup->bWakePending.store(0);
        SocketSet rd;
        SocketSet wr;
        SocketSet ex;
        rd.fd_count = wr.fd_count = ex.fd_count = 0;
        rd.Add(pGroup->sWake);
        long lWaitMs = kIdleWaitMs;
        for (unsigned i = 0; i < pGroup->nActive; ++i) {
            CIoAttempt* pAttempt = pGroup->aActive[i];
            if (StopRequested(pAttempt)) {
                lWaitMs = 0;
                continue;
            }
            switch (pAttempt->nPhase) {
            case CIoAttempt::CONNECTING:
                wr.Add(pAttempt->hSocket);
                ex.Add(pAttempt->hSocket);
                break;
            case CIoAttempt::RECEIVING: {
                const int nReadSize =
                    pAttempt->pState->nMode == 1 ? CSocketThreadState::STREAM_READ_SIZE : CSocketThreadState::PIECE_SIZE;
                if (!RoomForReceive(pAttempt, nReadSize)) {
                    break;  // the host's drain wakes this thread when room comes
                }
                if (pAttempt->bMore) {
                    lWaitMs = 0;
                } else {
                    rd.Add(pAttempt->hSocket);
                }
                break;
            }
            }
        }
        // A wake that came while the thread was at work is seen here; one
        // that comes from now on sends the datagram.
        pGroup->bAsleep.store(1);
        if (pGroup->bWakePending.load() != 0) {
            lWaitMs = 0;
        }
        timeval tv{lWaitMs / 1000, (lWaitMs % 1000) * 1000};
        int nReady = select(0, rd.Get(), wr.fd_count != 0 ? wr.Get() : nullptr, ex.fd_count != 0 ? ex.Get() : nullptr, &tv);
        pGroup->bAsleep.store(0);
        if (nReady == SOCKET_ERROR) {
            ProbeEach(pGroup, &rd, &wr, &ex);
        }
        if (rd.Has(pGroup->sWake)) {
            char aDrain[16];
            while (recv(pGroup->sWake, aDrain, sizeof(aDrain), 0) > 0) {
            }
        }
        CheckWindows(pGroup);
        unsigned nKept = 0;
        for (unsigned i = 0; i < pGroup->nActive; ++i) {
            CIoAttempt* pAttempt = pGroup->aActive[i];
            if (AttemptTurn(pGroup, pAttempt, rd, wr, ex)) {
                pGroup->aActive[nKept++] = pAttempt;
            }
        }
        pGroup->nActive = nKept;
        TellWindows(pGroup);
    }
}

unsigned __stdcall GroupThread(void* pParam)
{
    auto* pGroup = static_cast<CIoGroup*>(pParam);
    HMODULE hModule = pGroup->hModule;
    NoThrowVoid([&] { RunGroup(pGroup); });
    closesocket(pGroup->sWake);
    delete pGroup;
    // The module's code may go once its reference does: the call that lets
    // go of it does not return here.
    FreeLibraryAndExitThread(hModule, 0);
    return 0;
}

bool RoomForAnotherThread()
{
    void* pProbe = VirtualAlloc(nullptr, kHeadroomBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (pProbe == nullptr) {
        return false;
    }
    VirtualFree(pProbe, 0, MEM_RELEASE);
    return true;
}

// g_csPool held: a new group with its thread running, in the pool; null
// when one cannot be had.
CIoGroup* NewGroupLocked()
{
    if (!RoomForAnotherThread()) {
        return nullptr;
    }
    auto* pGroup = new (std::nothrow) CIoGroup();
    if (pGroup == nullptr) {
        return nullptr;
    }
    pGroup->sWake = socket(AF_INET, SOCK_DGRAM, 0);
    int nAddrLen = sizeof(pGroup->addrWake);
    pGroup->addrWake.sin_family = AF_INET;
    pGroup->addrWake.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u_long ulNonBlocking = 1;
    bool bWake = pGroup->sWake != INVALID_SOCKET &&
                 bind(pGroup->sWake, reinterpret_cast<sockaddr*>(&pGroup->addrWake), sizeof(pGroup->addrWake)) == 0 &&
                 getsockname(pGroup->sWake, reinterpret_cast<sockaddr*>(&pGroup->addrWake), &nAddrLen) == 0 &&
                 ioctlsocket(pGroup->sWake, FIONBIO, &ulNonBlocking) == 0;
    // Each thread holds a reference to the module it runs in, so that a host
    // freeing the library right after Release never unmaps its code.
    if (!bWake || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                      reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(&GroupThread)), &pGroup->hModule)) {
        if (pGroup->sWake != INVALID_SOCKET) {
            closesocket(pGroup->sWake);
        }
        delete pGroup;
        return nullptr;
    }
    HANDLE hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, kGroupStackBytes, GroupThread, pGroup, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (hThread == nullptr) {
        FreeLibrary(pGroup->hModule);
        closesocket(pGroup->sWake);
        delete pGroup;
        return nullptr;
    }
    CloseHandle(hThread);
    pGroup->pNext = g_pGroups;
    g_pGroups = pGroup;
    return pGroup;
}

}  // namespace

bool IoStartAttempt(SOCKET_THREAD_PARAM* pParam)
{
    CSocketThreadState* pState = pParam->pSocketThread;
    auto* pAttempt = static_cast<CIoAttempt*>(calloc(1, sizeof(CIoAttempt)));
    if (pAttempt == nullptr) {
        return false;
    }
    pAttempt->pState = pState;
    pAttempt->pParam = pParam;
    pAttempt->hSocket = INVALID_SOCKET;
    pAttempt->nReserved = CSocketThreadState::QUEUE_RESERVED;
    // The group is chosen and counted first: it cannot end before the
    // attempt is in its incoming list.
    EnterCriticalSection(&g_csPool);
    // The newest thread with room takes it, so that a host's burst of
    // Connects wakes one thread, not many. (Measured under Wine: giving a
    // host's first hundred connections a thread each bought their streams
    // nothing, and cost 1 MB of memory each.)
    CIoGroup* pGroup = g_pGroups;
    while (pGroup != nullptr && pGroup->nAssigned >= kGroupSockets) {
        pGroup = pGroup->pNext;
    }
    if (pGroup == nullptr) {
        pGroup = NewGroupLocked();
    }
    if (pGroup != nullptr) {
        ++pGroup->nAssigned;
    }
    LeaveCriticalSection(&g_csPool);
    if (pGroup == nullptr) {
        free(pAttempt);
        return false;
    }
    pAttempt->pGroup = pGroup;
    EnterCriticalSection(&pState->csQueue);
    pAttempt->pNextOfState = pState->pAttempts;
    pState->pAttempts = pAttempt;
    LeaveCriticalSection(&pState->csQueue);
    EnterCriticalSection(&g_csPool);
    pAttempt->pNextIncoming = pGroup->pIncoming;
    pGroup->pIncoming = pAttempt;
    LeaveCriticalSection(&g_csPool);
    WakeGroup(pGroup);
    return true;
}

void IoWakeAttemptsLocked(CSocketThreadState* pState)
{
    for (CIoAttempt* pAttempt = pState->pAttempts; pAttempt != nullptr; pAttempt = pAttempt->pNextOfState) {
        WakeGroup(pAttempt->pGroup);
    }
}

void IoPoolAttach()
{
    InitializeCriticalSection(&g_csPool);
}

void IoPoolDetach()
{
    DeleteCriticalSection(&g_csPool);
}
