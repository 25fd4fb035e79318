#include "netclient/SocketThread.h"

#include <process.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "diag/DebugLog.h"
#include "module/NoThrow.h"
#include "host/HostServices.h"
#include "netclient/ClientRegistry.h"

namespace {

// "ERROR:『CSocketThread』 ThreaID=[0x%x], hSocket=[%u] %s"
const char kObjectFrame[] = "ERROR:\xA1\xBA" "CSocketThread\xA1\xBB ThreaID=[0x%x], hSocket=[%u] %s";
// "TRACE:『CSocketThread』 ThreaID=[0x%x], hSocket=[%u] %s"
const char kWorkerFrame[] = "TRACE:\xA1\xBA" "CSocketThread\xA1\xBB ThreaID=[0x%x], hSocket=[%u] %s";

void WorkerLine(SOCKET hSocket, const char* pszFormat, ...)
{
    if (!ReadDebugSwitch("TCPCLIENT", "ShowErrorInfo")) {
        return;
    }
    char szMessage[DEBUG_LINE_SIZE];
    va_list args;
    va_start(args, pszFormat);
    FormatDebugMessageV(szMessage, pszFormat, args);
    va_end(args);
    WriteDebugLine(kWorkerFrame, GetCurrentThreadId(), static_cast<unsigned>(hSocket), szMessage);
}

void* AllocBlock(unsigned int nBytes)
{
    IMemoryFactory* pMemory = GetMemoryFactory();
    return pMemory != nullptr ? pMemory->Alloc(nullptr, nBytes) : nullptr;
}

void FreeBlock(void* pBlock)
{
    IMemoryFactory* pMemory = GetMemoryFactory();
    if (pMemory != nullptr && pBlock != nullptr) {
        pMemory->Free(pBlock);
    }
}

SocketEventBlock* NewEventBlock()
{
    auto* pBlock = static_cast<SocketEventBlock*>(AllocBlock(sizeof(SocketEventBlock)));
    if (pBlock != nullptr) {
        memset(pBlock, 0, sizeof(*pBlock));
    }
    return pBlock;
}

// Posts one message to the owner's window. A post that fails while the
// window lives (a full message queue) is tried again after a short wait,
// for as long as the owner lives: an event is never dropped for it.
bool PostToOwner(CSocketThreadState* pState, HWND hWnd, UINT uMsg, bool bStateParam, LPARAM lParam = 0)
{
    for (DWORD dwWait = 1;; dwWait = dwWait < 32 ? dwWait * 2 : 50) {
        EnterCriticalSection(&pState->csOwner);
        CNetClient* pOwner = pState->pOwner.load();
        WPARAM wParam = bStateParam ? reinterpret_cast<WPARAM>(pState) : reinterpret_cast<WPARAM>(pOwner);
        bool bPosted = pOwner != nullptr && hWnd != nullptr && PostMessageA(hWnd, uMsg, wParam, lParam);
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

// Hands a block to the owner's queue, into a place set aside for it when
// bReserved; the first block of an empty queue also sends the window its
// drain message, which holds a reference. False when the block found no
// place (it is freed).
bool QueueEventBlock(CSocketThreadState* pState, HWND hWnd, SocketEventBlock* pBlock, bool bReserved)
{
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
        pState->AddRef();
        if (!PostToOwner(pState, hWnd, WM_SOCKET_EVENT_BLOCK, true)) {
            // Nobody will drain: what is queued goes with the state.
            pState->ReleaseRef();
        }
    }
    return true;
}

// Reports a connect that cannot be handed over (no block for its result) as
// a failed one, with a message that needs no block.
void PostConnectLost(CSocketThreadState* pState, HWND hWnd, int nError = 0)
{
    pState->AddRef();
    if (!PostToOwner(pState, hWnd, WM_SOCKET_START_FAILED, true, nError)) {
        pState->ReleaseRef();
    }
}

// Address space a worker leaves to the rest of the process: a thread that
// cannot get its stack, or a host that cannot get its own next one, ends
// the process; an attempt refused for want of it harms nothing else.
const SIZE_T kHeadroomBytes = 64u << 20;
// A worker's stack: its receive buffer, its lines and the system's calls
// fit well inside; the executable's default (1 or 2 MB) would use up the
// address space of a 32-bit process a few hundred clients sooner.
const unsigned kWorkerStackBytes = 256u << 10;

bool RoomForAnotherWorker()
{
    void* pProbe = VirtualAlloc(nullptr, kHeadroomBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (pProbe == nullptr) {
        return false;
    }
    VirtualFree(pProbe, 0, MEM_RELEASE);
    return true;
}

// Takes the worker's socket out of use. Under the lock, so that no Send is
// on it when it goes; closed outside it, since SO_LINGER may block.
void RetireSocket(CSocketThreadState* pState, SOCKET hSocket)
{
    EnterCriticalSection(&pState->csSocket);
    SOCKET hExpected = hSocket;
    pState->hSocket.compare_exchange_strong(hExpected, INVALID_SOCKET, std::memory_order_acq_rel);
    LeaveCriticalSection(&pState->csSocket);
    closesocket(hSocket);
}

// Copies one receive into a block of its own and queues it; the window
// procedure hands it to the host in pieces. False when no block can be
// had: the bytes cannot be handed over.
bool QueueReceived(CSocketThreadState* pState, HWND hWnd, const char* pData, int nLen)
{
    if (pState->bWindowGone.load() != 0) {
        return false;
    }
    SocketEventBlock* pBlock = NewEventBlock();
    if (pBlock != nullptr) {
        pBlock->pData = static_cast<char*>(AllocBlock(static_cast<unsigned>(nLen)));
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
    return QueueEventBlock(pState, hWnd, pBlock, false);
}

// Waits until one more receive fits the bound on bytes not yet delivered.
// False when the worker is to end instead.
bool WaitForRoom(CSocketThreadState* pState, int nBytes)
{
    for (;;) {
        EnterCriticalSection(&pState->csQueue);
        bool bRoom = pState->HasRoom(nBytes);
        pState->bWaitingRoom = !bRoom;
        LeaveCriticalSection(&pState->csQueue);
        if (bRoom) {
            return true;
        }
        if (pState->bExit.load() != 0 || pState->pOwner.load() == nullptr || pState->bWindowGone.load() != 0) {
            return false;
        }
        HANDLE ahWait[2] = {pState->hRoomEvent, pState->hStopEvent};
        if (ahWait[0] != nullptr && ahWait[1] != nullptr) {
            WaitForMultipleObjects(2, ahWait, FALSE, 1000);
        } else {
            Sleep(10);
        }
    }
}

enum ReceiveOutcome { RECEIVED, STOPPED, RECEIVE_FAILED };

// One receive, overlapped, so that the worker waits on its socket and on
// the stop event at once: Stop reaches a worker blocked for data at once,
// and while data keeps coming each receive completes without any wait.
// nReceived and nSockErr are those of recv: a count, or SOCKET_ERROR and
// the error.
ReceiveOutcome ReceiveOnce(CSocketThreadState* pState, HWND hWnd, SOCKET hSocket, HANDLE hDone, char* pBuffer, int nSize,
                           sockaddr_in* pFrom, int* pnReceived, int* pnSockErr)
{
    WSABUF buf;
    buf.len = static_cast<ULONG>(nSize);
    buf.buf = pBuffer;
    DWORD dwBytes = 0;
    DWORD dwFlags = 0;
    WSAOVERLAPPED ov;
    memset(&ov, 0, sizeof(ov));
    ov.hEvent = hDone;
    int nFromLen = sizeof(*pFrom);
    int nResult = pState->nMode == 1 ? WSARecv(hSocket, &buf, 1, &dwBytes, &dwFlags, &ov, nullptr)
                                     : WSARecvFrom(hSocket, &buf, 1, &dwBytes, &dwFlags, reinterpret_cast<sockaddr*>(pFrom),
                                                   &nFromLen, &ov, nullptr);
    if (nResult == 0) {
        *pnReceived = static_cast<int>(dwBytes);
        *pnSockErr = 0;
        return RECEIVED;
    }
    int nError = WSAGetLastError();
    if (nError != WSA_IO_PENDING) {
        *pnReceived = SOCKET_ERROR;
        *pnSockErr = nError;
        return nError == WSAENOTSOCK ? RECEIVE_FAILED : RECEIVED;
    }
    bool bStop = false;
    bool bFailed = false;
    while (!HasOverlappedIoCompleted(&ov)) {
        HANDLE ahWait[2] = {hDone, pState->hStopEvent};
        DWORD dwWait = WaitForMultipleObjects(ahWait[1] != nullptr ? 2 : 1, ahWait, FALSE, ahWait[1] != nullptr ? 1000 : 50);
        if (dwWait == WAIT_TIMEOUT && !IsWindow(hWnd)) {
            // The window went while the peer was silent: nothing could be
            // handed over any more.
            pState->bWindowGone.store(1);
        }
        if (dwWait == WAIT_OBJECT_0 + 1 || pState->bExit.load() != 0 || pState->bWindowGone.load() != 0) {
            bStop = true;
        } else if (dwWait == WAIT_FAILED) {
            bFailed = true;
        } else if (dwWait == WAIT_OBJECT_0 && !HasOverlappedIoCompleted(&ov)) {
            // A signal left from an earlier receive; the completion sets the
            // event again after its status is written.
            ResetEvent(hDone);
            continue;
        }
        if (bStop || bFailed) {
            CancelIo(reinterpret_cast<HANDLE>(hSocket));
            break;
        }
    }
    // The buffer and the overlapped record live here: never leave while
    // the receive may still write into them.
    BOOL bDone = WSAGetOverlappedResult(hSocket, &ov, &dwBytes, TRUE, &dwFlags);
    if (bStop) {
        return STOPPED;
    }
    if (bFailed) {
        return RECEIVE_FAILED;
    }
    if (bDone) {
        *pnReceived = static_cast<int>(dwBytes);
        *pnSockErr = 0;
    } else {
        *pnReceived = SOCKET_ERROR;
        *pnSockErr = WSAGetLastError();
    }
    return RECEIVED;
}

}  // namespace

CSocketThreadState::CSocketThreadState()
{
    InitializeCriticalSection(&csSocket);
    InitializeCriticalSection(&csOwner);
    InitializeCriticalSection(&csQueue);
    // Without these the worker polls: slower to stop, still correct.
    hStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    hRoomEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    aQueue = new (std::nothrow) SocketEventBlock*[QUEUE_SLOTS];
    nCapacity = aQueue != nullptr ? static_cast<unsigned>(QUEUE_SLOTS) : 0;
}

CSocketThreadState::~CSocketThreadState()
{
    while (SocketEventBlock* pBlock = Pop()) {
        FreeEventBlock(pBlock);
    }
    if (hRoomEvent != nullptr) {
        CloseHandle(hRoomEvent);
    }
    if (hStopEvent != nullptr) {
        CloseHandle(hStopEvent);
    }
    delete[] aQueue;
    DeleteCriticalSection(&csQueue);
    DeleteCriticalSection(&csOwner);
    DeleteCriticalSection(&csSocket);
}

bool CSocketThreadState::HasRoom(int nBytes) const
{
    if (nSending.load() != 0) {
        return true;
    }
    return nQueuedBytes + nBytes <= kQueueByteBound && nCount + nReserved + 1 <= static_cast<unsigned>(QUEUE_SLOTS);
}

bool CSocketThreadState::IsEmpty()
{
    EnterCriticalSection(&csQueue);
    bool bEmpty = nCount == 0;
    LeaveCriticalSection(&csQueue);
    return bEmpty;
}

bool CSocketThreadState::GrowLocked(unsigned nNeeded)
{
    if (nNeeded <= nCapacity) {
        return true;
    }
    unsigned nNew = nCapacity != 0 ? nCapacity : static_cast<unsigned>(QUEUE_SLOTS);
    while (nNew < nNeeded) {
        if (nNew > 0x10000000u) {
            return false;
        }
        nNew *= 2;
    }
    SocketEventBlock** aNew = new (std::nothrow) SocketEventBlock*[nNew];
    if (aNew == nullptr) {
        return false;
    }
    for (unsigned i = 0; i < nCount; ++i) {
        aNew[i] = aQueue[(nHead + i) % nCapacity];
    }
    delete[] aQueue;
    aQueue = aNew;
    nCapacity = nNew;
    nHead = 0;
    return true;
}

bool CSocketThreadState::Reserve(unsigned nSlots)
{
    EnterCriticalSection(&csQueue);
    bool bDone = GrowLocked(nCount + nReserved + nSlots);
    if (bDone) {
        nReserved += nSlots;
    }
    LeaveCriticalSection(&csQueue);
    return bDone;
}

void CSocketThreadState::Unreserve(unsigned nSlots)
{
    EnterCriticalSection(&csQueue);
    nReserved -= nSlots <= nReserved ? nSlots : nReserved;
    LeaveCriticalSection(&csQueue);
}

bool CSocketThreadState::Push(SocketEventBlock* pBlock, bool bReserved, bool* pbTell)
{
    EnterCriticalSection(&csQueue);
    if (bReserved && nReserved > 0) {
        --nReserved;
    } else if (!GrowLocked(nCount + nReserved + 1)) {
        LeaveCriticalSection(&csQueue);
        *pbTell = false;
        return false;
    }
    aQueue[(nHead + nCount) % nCapacity] = pBlock;
    ++nCount;
    nQueuedBytes += pBlock->nDataLen;
    // Right after the owner's thread stepped aside, its other messages go
    // first: the drain timer, or a push after the gap, wakes it.
    bool bTell = !bDrainPosted && (!bYielded || GetTickCount() - dwYieldTick >= kYieldGapMs);
    if (bTell) {
        bDrainPosted = true;
        bYielded = false;
    }
    LeaveCriticalSection(&csQueue);
    *pbTell = bTell;
    return true;
}

SocketEventBlock* CSocketThreadState::Pop()
{
    EnterCriticalSection(&csQueue);
    SocketEventBlock* pBlock = nullptr;
    if (nCount == 0) {
        bDrainPosted = false;
        bYielded = false;
    } else {
        pBlock = aQueue[nHead];
        nHead = (nHead + 1) % nCapacity;
        --nCount;
        nQueuedBytes -= pBlock->nDataLen;
        // Wake a worker held back by the bound only once half of it is free:
        // each wake-up is a round trip, and it buys several receives.
        if (bWaitingRoom && nQueuedBytes <= kQueueByteBound / 2 && nCount <= QUEUE_SLOTS / 2) {
            bWaitingRoom = false;
            if (hRoomEvent != nullptr) {
                SetEvent(hRoomEvent);
            }
        }
    }
    LeaveCriticalSection(&csQueue);
    return pBlock;
}

void CSocketThreadState::StepAside()
{
    EnterCriticalSection(&csQueue);
    bDrainPosted = false;
    bYielded = true;
    dwYieldTick = GetTickCount();
    LeaveCriticalSection(&csQueue);
}

CSocketThread::CSocketThread(int nMode)
    : m_pState(new (std::nothrow) CSocketThreadState), m_hThread(nullptr), m_pOwner(nullptr), m_hNotifyWnd(nullptr),
      m_bShowTrace(0), m_nMode(nMode)
{
    InitializeCriticalSection(&m_csThread);
    if (m_pState != nullptr) {
        m_pState->nMode = nMode;
    }
    m_bShowTrace = ReadDebugSwitch("TCPCLIENT", "ShowTraceInfo");
}

CSocketThread::~CSocketThread()
{
    if (m_pState != nullptr) {
        // A worker still running keeps the shared state alive; from now on
        // it frees its blocks instead of posting them to a window that is
        // going. The owner goes before Stop wakes the worker, or the end
        // block of the connection being stopped could still be posted.
        EnterCriticalSection(&m_pState->csOwner);
        m_pState->pOwner.store(nullptr);
        LeaveCriticalSection(&m_pState->csOwner);
    }
    Stop();
    if (m_pState != nullptr) {
        StopDrainTimer(m_hNotifyWnd, m_pState);
        // The window is the thread's, not this engine's: what waits in the
        // queue is freed now, not when the message for it comes.
        while (SocketEventBlock* pBlock = m_pState->Pop()) {
            FreeEventBlock(pBlock);
        }
        m_pState->ReleaseRef();
    }
    EnterCriticalSection(&m_csThread);
    if (m_hThread != nullptr) {
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    LeaveCriticalSection(&m_csThread);
    DeleteCriticalSection(&m_csThread);
}

void CSocketThread::ObjectLine(const char* pszFormat, ...)
{
    if (!m_bShowTrace) {
        return;
    }
    char szMessage[DEBUG_LINE_SIZE];
    va_list args;
    va_start(args, pszFormat);
    FormatDebugMessageV(szMessage, pszFormat, args);
    va_end(args);
    WriteDebugLine(kObjectFrame, GetCurrentThreadId(), static_cast<unsigned>(GetSocket()), szMessage);
}

void CSocketThread::SetOwner(CNetClient* pOwner, HWND hNotifyWnd)
{
    m_pOwner = pOwner;
    if (m_pState != nullptr) {
        m_pState->pOwner.store(pOwner);
    }
    m_hNotifyWnd = hNotifyWnd;
}

int CSocketThread::Start(ULONG ulHostIP, USHORT ushPort)
{
    if (ulHostIP == 0) {
        return 0;
    }
    auto* pParam = m_pState != nullptr ? static_cast<SOCKET_THREAD_PARAM*>(AllocBlock(sizeof(SOCKET_THREAD_PARAM))) : nullptr;
    HMODULE hModule = nullptr;
    HANDLE hThread = nullptr;
    bool bReserved = pParam != nullptr && m_pState->Reserve(CSocketThreadState::QUEUE_RESERVED);
    // What a worker needs beside memory: a thread, and the address space
    // for it. Without them this attempt is refused with its own code.
    bool bRoom = bReserved && RoomForAnotherWorker();
    if (bRoom &&
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(&CSocketThread::ConnAndRecvThread)), &hModule)) {
        pParam->pSocketThread = m_pState;
        pParam->hNotifyWnd = m_hNotifyWnd;
        pParam->ulHostIP = ulHostIP;
        pParam->nPort = ushPort;
        m_pState->hModule = hModule;
        m_pState->AddRef();
        ++m_pState->nRunning;
        hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, kWorkerStackBytes, ConnAndRecvThread, pParam,
                                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
        if (hThread == nullptr) {
            --m_pState->nRunning;
            m_pState->ReleaseRef();
            FreeLibrary(hModule);
        }
    }
    if (hThread == nullptr && bReserved) {
        m_pState->Unreserve(CSocketThreadState::QUEUE_RESERVED);
    }
    if (hThread == nullptr) {
        FreeBlock(pParam);
        // No worker will ever answer this attempt: say so through the window
        // as a failed connect, so the owner is not left waiting.
        if (m_hNotifyWnd != nullptr && m_pState != nullptr) {
            m_pState->AddRef();
            if (!PostMessageA(m_hNotifyWnd, WM_SOCKET_START_FAILED, reinterpret_cast<WPARAM>(m_pState),
                              bReserved ? WSAENOBUFS : 0)) {
                m_pState->ReleaseRef();
            }
        }
        return 1;
    }
    EnterCriticalSection(&m_csThread);
    if (m_hThread != nullptr) {
        // An earlier attempt's worker runs on regardless; nRunning counts it.
        CloseHandle(m_hThread);
    }
    m_hThread = hThread;
    LeaveCriticalSection(&m_csThread);
    return 1;
}

int CSocketThread::Send(const char* pData, int nLen)
{
    if (m_pState == nullptr) {
        return 0;
    }
    EnterCriticalSection(&m_pState->csSocket);
    SOCKET hSocket = m_pState->hSocket.load(std::memory_order_acquire);
    if (hSocket == INVALID_SOCKET || m_pState->bExit.load() == 1) {
        LeaveCriticalSection(&m_pState->csSocket);
        return 0;
    }
    int nSent;
    if (m_nMode == 1) {
        // The host cannot drain while it is in here: a worker held at the
        // bound would leave an answering peer unread, and this send with it.
        ++m_pState->nSending;
        // A worker that found no room before the count rose waits: wake it.
        // (One that looks after it finds room; no wake-up is lost.)
        EnterCriticalSection(&m_pState->csQueue);
        if (m_pState->bWaitingRoom && m_pState->hRoomEvent != nullptr) {
            m_pState->bWaitingRoom = false;
            SetEvent(m_pState->hRoomEvent);
        }
        LeaveCriticalSection(&m_pState->csQueue);
        nSent = send(hSocket, pData, nLen, 0);
        --m_pState->nSending;
    } else {
        nSent = sendto(hSocket, pData, nLen, 0, reinterpret_cast<const sockaddr*>(&m_pState->addrPeer), sizeof(sockaddr_in));
    }
    LeaveCriticalSection(&m_pState->csSocket);
    // "CSocketThread::Send 向 Sokcet = %d 发送数据 nSendLen =%d, 应发数据为 nLen =%d\n"
    ObjectLine("CSocketThread::Send \xCF\xF2 Sokcet = %d \xB7\xA2\xCB\xCD\xCA\xFD\xBE\xDD nSendLen =%d, "
               "\xD3\xA6\xB7\xA2\xCA\xFD\xBE\xDD\xCE\xAA nLen =%d\n",
               static_cast<int>(hSocket), nSent, nLen);
    return nSent == nLen ? 1 : 0;
}

void CSocketThread::Stop()
{
    if (m_pState == nullptr) {
        return;
    }
    m_pState->bExit.store(1);
    if (m_pState->hStopEvent != nullptr) {
        SetEvent(m_pState->hStopEvent);
    }
    WaitThreadExit();
}

void CSocketThread::WaitThreadExit()
{
    ObjectLine("CSocketThread begin to WaitThreadExit");
    IsThreadQuit();
    ObjectLine("CSocketThread WaitThreadExit end");
}

int CSocketThread::IsThreadQuit()
{
    ObjectLine("CSocketThread begin to IsThreadQuit");
    EnterCriticalSection(&m_csThread);
    bool bLatestEnded = m_hThread == nullptr;
    if (!bLatestEnded && WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0) {
        ObjectLine("CSocketThread  WaitForSingleObject ok, thread quit");
        CloseHandle(m_hThread);
        m_hThread = nullptr;
        bLatestEnded = true;
    }
    // Earlier attempts' workers count too: a host must not release and
    // unload while any of them runs.
    int nResult = bLatestEnded && (m_pState == nullptr || m_pState->nRunning.load() == 0) ? 1 : 0;
    LeaveCriticalSection(&m_csThread);
    ObjectLine("CSocketThread begin to IsThreadQuit");
    return nResult;
}

unsigned __stdcall CSocketThread::ConnAndRecvThread(void* pParam)
{
    SOCKET_THREAD_PARAM param = *static_cast<SOCKET_THREAD_PARAM*>(pParam);
    FreeBlock(pParam);
    CSocketThreadState* pState = param.pSocketThread;
    HMODULE hModule = pState->hModule;
    // The places set aside in Start for this worker's two blocks: what it
    // did not use goes back.
    unsigned nReserved = CSocketThreadState::QUEUE_RESERVED;
    NoThrowVoid([&] { RunWorker(param, &nReserved); });
    if (nReserved > 0) {
        pState->Unreserve(nReserved);
    }
    --pState->nRunning;
    pState->ReleaseRef();
    // The module's code may go once its reference does: the call that lets
    // go of it does not return here.
    if (hModule != nullptr) {
        FreeLibraryAndExitThread(hModule, 0);
    }
    return 0;
}

void CSocketThread::RunWorker(const SOCKET_THREAD_PARAM& param, unsigned* pnReserved)
{
    CSocketThreadState* pState = param.pSocketThread;
    const int nMode = pState->nMode;
    // The end of the connection must always reach the host: its block is
    // taken before anything else, so no later allocation failure can lose it.
    SocketEventBlock* pEndBlock = NewEventBlock();
    if (pEndBlock == nullptr) {
        if (pState->bExit.load() == 0) {
            PostConnectLost(pState, param.hNotifyWnd);
        }
        return;
    }

    SOCKET hSocket = socket(AF_INET, nMode, 0);
    if (hSocket == INVALID_SOCKET) {
        // Out of sockets (or of what one needs): this attempt is refused.
        FreeEventBlock(pEndBlock);
        if (pState->bExit.load() == 0) {
            PostConnectLost(pState, param.hNotifyWnd, WSAENOBUFS);
        }
        return;
    }
    sockaddr_in addrPeer{};
    addrPeer.sin_family = AF_INET;
    addrPeer.sin_port = htons(static_cast<USHORT>(param.nPort));
    addrPeer.sin_addr.s_addr = param.ulHostIP;
    in_addr startAddr;
    startAddr.s_addr = param.ulHostIP;
    char szStartIP[16];
    strncpy(szStartIP, inet_ntoa(startAddr), sizeof(szStartIP) - 1);
    szStartIP[sizeof(szStartIP) - 1] = '\0';

    if (pState->bExit.load()) {
        closesocket(hSocket);
        FreeEventBlock(pEndBlock);
        return;
    }
    WorkerLine(hSocket, "socketthread start connect ip %s!\n", szStartIP);

    int nResult = 1;
    if (nMode == 1) {
        if (connect(hSocket, reinterpret_cast<sockaddr*>(&addrPeer), sizeof(addrPeer)) == SOCKET_ERROR) {
            WorkerLine(hSocket, "socketthread connect ip %s failed!\n", szStartIP);
            nResult = 0;
        } else {
            WorkerLine(hSocket, "socketthread connect ip %s success!", szStartIP);
        }
    }
    if (pState->bExit.load()) {
        closesocket(hSocket);
        FreeEventBlock(pEndBlock);
        return;
    }

    EnterCriticalSection(&pState->csSocket);
    pState->addrPeer = addrPeer;
    pState->hSocket.store(nResult == 1 ? hSocket : INVALID_SOCKET, std::memory_order_release);
    LeaveCriticalSection(&pState->csSocket);
    if (nResult == 0) {
        closesocket(hSocket);
        hSocket = INVALID_SOCKET;
    }

    SocketEventBlock* pBlock = NewEventBlock();
    if (pBlock == nullptr) {
        if (hSocket != INVALID_SOCKET) {
            RetireSocket(pState, hSocket);
        }
        // Without this the owner would wait for a result that never comes.
        PostConnectLost(pState, param.hNotifyWnd);
        FreeEventBlock(pEndBlock);
        return;
    }
    pBlock->bConnected = nResult;
    --*pnReserved;
    QueueEventBlock(pState, param.hNotifyWnd, pBlock, true);
    if (nResult == 0) {
        FreeEventBlock(pEndBlock);
        return;
    }

    if (nMode == 1) {
        linger lingerOpt{1, 3};
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOpt), sizeof(lingerOpt));
    }

    // A TCP receive takes what has come, up to 64 KB, one block that the
    // host gets in pieces; a datagram stays one receive of at most one piece.
    const int nReadSize = nMode == 1 ? CSocketThreadState::STREAM_READ_SIZE : CSocketThreadState::PIECE_SIZE;
    HANDLE hReceived = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char szBuffer[CSocketThreadState::STREAM_READ_SIZE];
    int bExit = 0;
    // What the host's OnClosed says: 0 for the peer's orderly close (and a
    // Stop, which nobody hears), else the error that ended the connection.
    int nCloseError = 0;
    int nReceived = 0;
    int nSockErr = 0;
    for (;;) {
        nReceived = 0;
        nSockErr = 0;
        if (pState->bExit.load() != 0 || !WaitForRoom(pState, nReadSize)) {
            bExit = 1;
            break;
        }
        ReceiveOutcome outcome = hReceived != nullptr ? ReceiveOnce(pState, param.hNotifyWnd, hSocket, hReceived, szBuffer,
                                                                    nReadSize, &addrPeer, &nReceived, &nSockErr)
                                                      : RECEIVE_FAILED;
        if (outcome == STOPPED) {
            // What the stopped receive may have brought is not delivered.
            nReceived = 0;
            nSockErr = 0;
            bExit = 1;
            break;
        }
        if (outcome == RECEIVE_FAILED) {
            WorkerLine(hSocket, "select error");
            // The host hears why, though the lines report a closed connection.
            nCloseError = hReceived == nullptr ? WSAENOBUFS : nSockErr != 0 ? nSockErr : static_cast<int>(GetLastError());
            if (nCloseError == 0) {
                nCloseError = WSAENOTSOCK;
            }
            nReceived = 0;
            nSockErr = 0;
            break;
        }
        if (pState->bExit.load()) {
            WorkerLine(hSocket, "socketthread connect ip %s notify exit!", szStartIP);
            bExit = 1;
            break;
        }
        if (nReceived == SOCKET_ERROR && nSockErr == WSAETIMEDOUT) {
            continue;
        }
        if (nReceived <= 0) {
            // 0 is the peer's orderly close; anything else is its error.
            nCloseError = nReceived == 0 ? 0 : nSockErr != 0 ? nSockErr : WSAECONNABORTED;
            break;
        }
        if (!QueueReceived(pState, param.hNotifyWnd, szBuffer, nReceived)) {
            // Dropping the bytes would corrupt the stream: end the
            // connection instead, as a failed receive.
            nSockErr = WSAENOBUFS;
            nCloseError = WSAENOBUFS;
            break;
        }
    }
    if (hReceived != nullptr) {
        CloseHandle(hReceived);
    }
    pBlock = pEndBlock;

    in_addr lastAddr = addrPeer.sin_addr;
    if (nReceived == 0) {
        // "ConnAndRecvThread 从 %s的 %d端口 接收数据时 服务器关闭连接!\n"
        WorkerLine(hSocket, "ConnAndRecvThread \xB4\xD3 %s\xB5\xC4 %d\xB6\xCB\xBF\xDA "
                            "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xB1 \xB7\xFE\xCE\xF1\xC6\xF7\xB9\xD8\xB1\xD5\xC1\xAC\xBD\xD3!\n",
                   inet_ntoa(lastAddr), ntohs(addrPeer.sin_port));
    } else {
        // "ConnAndRecvThread 从 %s的 %d端口 接收数据失败! 错误代码 %d\n"
        WorkerLine(hSocket, "ConnAndRecvThread \xB4\xD3 %s\xB5\xC4 %d\xB6\xCB\xBF\xDA "
                            "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC! \xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB %d\n",
                   inet_ntoa(lastAddr), ntohs(addrPeer.sin_port), nSockErr);
    }
    pBlock->bRecvEvent = 1;
    pBlock->bClosed = BLOCK_CLOSED;
    pBlock->bConnected = bExit != 0 ? 0 : nCloseError;
    --*pnReserved;
    QueueEventBlock(pState, param.hNotifyWnd, pBlock, true);
    // "ConnAndRecvThread ip = %s退出线程循环 bExit = %d,  nSockErr = %d\n"
    WorkerLine(hSocket, "ConnAndRecvThread ip = %s\xCD\xCB\xB3\xF6\xCF\xDF\xB3\xCC\xD1\xAD\xBB\xB7 bExit = %d,  nSockErr = %d\n",
               szStartIP, bExit, nSockErr);
    RetireSocket(pState, hSocket);
    return;
}
