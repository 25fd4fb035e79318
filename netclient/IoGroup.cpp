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

// One connect attempt of a CSocketThread on the I/O thread of its group, as
// a state machine that StepAttempt moves on after each select:
//   CONNECTING  the non-blocking TCP connect is under way;
//   RECEIVING   blocks go to the owner's queue;
//   CLOSING     the end is queued and the socket out of the host's hands:
//               what is left is handing the last blocks over (a full
//               message queue may refuse the post for a while) and the
//               socket's close, which waits for the peer after a Stop.
// Nothing of it ever blocks the thread: every wait is a phase.
struct CIoAttempt {
    enum Phase { CONNECTING, RECEIVING, CLOSING };

    // Holds a reference until the attempt has ended for its owner; null in
    // CLOSING once it has (the socket's close may still be under way).
    CSocketThreadState* pState;
    struct CIoGroup* pGroup;
    CIoAttempt* pNextOfState;  // under pState->csQueue
    CIoAttempt* pNextIncoming;  // under g_csPool, until the thread takes it up
    SOCKET_THREAD_PARAM* pParam;  // the start block, freed as it is taken up
    HWND hNotifyWnd;
    SOCKET hSocket;
    sockaddr_in addrPeer;   // for UDP, the last sender's
    sockaddr_in addrStart;  // the connect address
    char szStartIP[16];
    Phase nPhase;
    // Places still set aside for this attempt's connect result and end block.
    unsigned nReserved;
    // Taken before anything else: no later allocation failure can lose the end.
    SocketEventBlock* pEndBlock;
    // The last receive filled the buffer: more may wait, read on unasked.
    bool bMore;
    // Bytes received in the thread's last turn, and when bytes last came.
    unsigned nTurnBytes;
    DWORD dwLastBytes;
    unsigned nBusyTurns;
    // Blocks were queued and the window is not yet told: it is told at the
    // start of the next turn, so one drain message carries what a turn
    // brought from all sockets. It stays set while the window's queue
    // refuses the post, and the attempt receives nothing meanwhile.
    bool bTellPending;
    // The attempt could not be started or could not hand its result over:
    // the owner is yet to hear of it (WM_SOCKET_START_FAILED).
    bool bReportPending;
    // CLOSING with the socket open: its shutdown went out, and the socket is
    // closed on the peer's end or reset, or cut off at this tick.
    DWORD dwCloseDeadline;
    // Sends the host handed over (CSocketThreadState::pOut), taken by the
    // thread and being sent; after the socket retired, what the host sent
    // before its end, which goes before the shutdown.
    char* pFlush;
    unsigned nFlush;
    unsigned nFlushOff;
    unsigned nFlushCapacity;
    // The host's buffer, taken whole as the socket retired while part of
    // pFlush was still unsent: it goes after pFlush (no copy, so nothing
    // the host was told went can be lost for want of memory).
    char* pKept;
    unsigned nKept;
    unsigned nKeptCapacity;
    bool bFlushWaits;   // the socket took no more: sent on once writable
    bool bShutdownDue;  // CLOSING: the shutdown goes once they have gone
    bool bDatagram;
    // RECEIVING: the owner's thread reads the socket (pState->hReadHere);
    // the thread sends what was handed over and waits for the socket back.
    // Given back (a stream, a full queue, a Send that waits), it stays
    // here for kReadHereAgainMs from this tick.
    bool bReadHere;
    bool bGivenBack;
    DWORD dwGivenBack;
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
    // Attempts that streamed in the thread's last turn.
    std::atomic<LONG> nStreaming;
    // Made for busy attempts (MoveABusy): new attempts go elsewhere.
    bool bForBusy;
    HMODULE hModule;
    CIoAttempt* pIncoming;  // under g_csPool, newest first
    // Under g_csPool: attempts not yet over, incoming and closing ones too
    // (each holds a place of aActive).
    unsigned nAssigned;
    CIoGroup* pNext;  // under g_csPool
    // The thread's own.
    CIoAttempt* aActive[kGroupSockets];
    unsigned nActive;
    DWORD dwWindowCheck;
    char aBuffer[CSocketThreadState::STREAM_READ_SIZE];
};

namespace {

CRITICAL_SECTION g_csPool;
CIoGroup* g_pGroups = nullptr;  // under g_csPool
// Threads the streams spread over: one per core, at most 8.
unsigned g_nSpreadGroups = 1;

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

// What one select found, and how long the next may wait.
struct Ready {
    SocketSet rd;
    SocketSet wr;
    SocketSet ex;
};

// Receives per attempt and turn while data keeps coming: the group's other
// sockets get their turn in between.
const int kReadsPerTurn = 4;
// A TCP socket's receive buffer. The system's 128 KB empties at each read
// of a fast stream, and the next costs a wait for the sender: measured
// under Wine, one stream went from 0.6 to 1.0 times a plain 64 KB loop.
// Idle sockets hold none of it.
const int kStreamReceiveBuffer = 512 << 10;
// A TCP attempt that got this much in a turn streams: a thread with more
// than one such spreads them (MoveAStream).
const unsigned kStreamTurnBytes = 16384;
// Under Wine a select costs the server time for every socket in it, the
// idle ones too: a thread whose sockets all answer now and then selects
// again for each few that did, and 100 chatty clients on two threads of
// 50 got 0.3 of what 100 plain threads did (0.7 at 8 a thread). So a
// thread keeps at most this many busy attempts (bytes in the last
// kBusyMs): the others go to threads of few sockets, at most kBusyGroups
// of them; idle clients stay in the full threads. Busy: bytes in kBusyTurns
// turns or more, each within kBusyMs of the one before (one answer each
// to a burst of requests is not).
const unsigned kBusyGroupSockets = 8;
const unsigned kBusyGroups = 32;
const DWORD kBusyMs = 100;
const unsigned kBusyTurns = 4;
// A connection whose reading the host's thread gave back is read here for
// at least this long.
const DWORD kReadHereAgainMs = 1000;
// A thread with nothing to do waits without a time-out: wakes, data and
// deadlines move it. Only a window that went with its thread, unseen (no
// WM_NCDESTROY reaches a thread that ended), is looked for now and then,
// while the thread has attempts.
const DWORD kWindowCheckMs = 30000;
// How long a closing socket waits for the peer's end after its shutdown
// (the linger time): then it is cut off with a reset.
const DWORD kLingerMs = 3000;
// A post refused by a full queue is tried again after this, on the next
// turn; the thread serves its other sockets meanwhile.
const DWORD kPostRetryMs = 10;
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

void WakeGroup(CIoGroup* pGroup)
{
    if (pGroup->bWakePending.exchange(1) == 0 && pGroup->bAsleep.load() != 0) {
        char cByte = 0;
        sendto(pGroup->sWake, &cByte, 1, 0, reinterpret_cast<const sockaddr*>(&pGroup->addrWake), sizeof(pGroup->addrWake));
    }
}

// Hands an attempt to the group's thread, which takes it up on its next turn.
void PushIncoming(CIoGroup* pGroup, CIoAttempt* pAttempt)
{
    EnterCriticalSection(&g_csPool);
    pAttempt->pNextIncoming = pGroup->pIncoming;
    pGroup->pIncoming = pAttempt;
    LeaveCriticalSection(&g_csPool);
    WakeGroup(pGroup);
}

// Closes a socket without waiting (linger is off on every one), or at
// once with a reset when bAbort. A close that would still block
// (WSAEWOULDBLOCK, as Windows answers for a lingering non-blocking socket)
// is made abortive, which never waits: no socket is left behind.
void CloseNow(SOCKET hSocket, bool bAbort)
{
    linger cutOff{1, 0};
    if (bAbort) {
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&cutOff), sizeof(cutOff));
    }
    if (closesocket(hSocket) == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&cutOff), sizeof(cutOff));
        closesocket(hSocket);
    }
}

// Tries once to post the owner's window the start failure of this attempt
// (the message carries the state and a reference). True when it went, or
// when nobody can hear it any more; false when a full queue refused it.
bool TryReport(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    HWND hWnd = pAttempt->hNotifyWnd;
    pState->AddRef();
    EnterCriticalSection(&pState->csOwner);
    CNetClient* pOwner = pState->pOwner.load();
    bool bPosted = pOwner != nullptr && hWnd != nullptr &&
                   PostMessageA(hWnd, WM_SOCKET_START_FAILED, reinterpret_cast<WPARAM>(pState), WSAENOBUFS);
    DWORD dwError = bPosted ? 0 : GetLastError();
    LeaveCriticalSection(&pState->csOwner);
    if (bPosted) {
        return true;
    }
    pState->ReleaseRef();
    // Without an owner the engine is gone and its window with it.
    if (pOwner == nullptr || hWnd == nullptr || dwError == ERROR_INVALID_WINDOW_HANDLE || !IsWindow(hWnd)) {
        if (pOwner != nullptr) {
            pState->bWindowGone.store(1);
        }
        return true;
    }
    return false;
}

// Tells the owner's window of the blocks queued since it was last told:
// the drain message is posted unless one is on its way. False when the
// window's queue refused it (full): the attempt stays pending and is tried
// again on a later turn; the thread never waits for one host.
bool TellWindow(CIoAttempt* pAttempt)
{
    if (!pAttempt->bTellPending) {
        return true;
    }
    CSocketThreadState* pState = pAttempt->pState;
    EnterCriticalSection(&pState->csOwner);
    bool bPost = pState->pOwner.load() != nullptr && pState->pWindow != nullptr && WantsDrainMessage(pState->pWindow);
    LeaveCriticalSection(&pState->csOwner);
    if (bPost && !PostMessageA(pAttempt->hNotifyWnd, WM_SOCKET_EVENT_BLOCK, 0, 0)) {
        if (GetLastError() != ERROR_INVALID_WINDOW_HANDLE && IsWindow(pAttempt->hNotifyWnd)) {
            EnterCriticalSection(&pState->csOwner);
            if (pState->pOwner.load() != nullptr && pState->pWindow != nullptr) {
                DrainMessageRefused(pState->pWindow);
            }
            LeaveCriticalSection(&pState->csOwner);
            return false;
        }
        pState->bWindowGone.store(1);
    }
    pAttempt->bTellPending = false;
    return true;
}

void TellWindows(CIoGroup* pGroup)
{
    for (unsigned i = 0; i < pGroup->nActive; ++i) {
        CIoAttempt* pAttempt = pGroup->aActive[i];
        if (pAttempt->pState != nullptr) {
            TellWindow(pAttempt);
        }
    }
}

// Hands a block to the owner's queue, into a place set aside for it when
// bReserved; the window is told at the start of the next turn. False when
// the block found no place (it is freed).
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

// Copies one receive into a block of its own and queues it; the window
// procedure hands it to the host in pieces. False when no block can be
// had: the bytes cannot be handed over.
bool QueueReceived(CIoAttempt* pAttempt, const char* pData, int nLen)
{
    if (pAttempt->pState->bWindowGone.load() != 0) {
        return false;
    }
    SocketEventBlock* pBlock = NewDataBlock(nLen);
    if (pBlock == nullptr) {
        return false;
    }
    memcpy(pBlock->pData, pData, static_cast<size_t>(nLen));
    pBlock->nDataLen = nLen;
    return QueueEventBlock(pAttempt, pBlock, false);
}

bool OwnsSocket(const CIoAttempt* pAttempt)
{
    return pAttempt->pState != nullptr && pAttempt->hSocket != INVALID_SOCKET &&
           pAttempt->pState->hSocket.load(std::memory_order_acquire) == pAttempt->hSocket;
}

// Whether sends the host handed over wait to go out on this socket.
bool HasOut(const CIoAttempt* pAttempt)
{
    return pAttempt->nFlushOff < pAttempt->nFlush || pAttempt->pKept != nullptr ||
           (OwnsSocket(pAttempt) && pAttempt->pState->nOutPending.load() > 0);
}

// A quiet connection (nothing left to read, nothing to send, not a stream)
// of a host thread with few clients is read on that thread from now on,
// as a plain socket: measured under Wine against a native echo, a 64-byte
// round trip took 1.13 times a plain blocking socket's time, against 1.7
// through this thread's select and a post. True when it went.
bool HandReadingToOwner(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    if (pState->nMode != 1 || pAttempt->bMore || pAttempt->bFlushWaits || pAttempt->nTurnBytes >= kStreamTurnBytes ||
        pState->nSending.load() != 0 || HasOut(pAttempt) || !OwnsSocket(pAttempt) ||
        (pAttempt->bGivenBack && GetTickCount() - pAttempt->dwGivenBack < kReadHereAgainMs)) {
        return false;
    }
    EnterCriticalSection(&pState->csOwner);
    bool bListed = pState->pOwner.load() != nullptr && pState->pWindow != nullptr &&
                   ListReadHere(pState->pWindow, pState, pAttempt->hSocket);
    if (bListed) {
        EnterCriticalSection(&pState->csRead);
        pState->bReadHereEnded = false;
        pState->hReadHere.store(pAttempt->hSocket);
        LeaveCriticalSection(&pState->csRead);
    }
    LeaveCriticalSection(&pState->csOwner);
    if (!bListed) {
        return false;
    }
    pAttempt->bReadHere = true;
    // Bytes already there are noticed at once.
    if (WSAAsyncSelect(pAttempt->hSocket, pAttempt->hNotifyWnd, WM_SOCKET_READABLE, FD_READ | FD_CLOSE) != 0) {
        EnterCriticalSection(&pState->csRead);
        if (pState->hReadHere.load() == pAttempt->hSocket) {
            pState->hReadHere.store(INVALID_SOCKET);
        }
        LeaveCriticalSection(&pState->csRead);
        pAttempt->bReadHere = false;
        return false;
    }
    return true;
}

// The socket's reading comes back to this thread (if the owner's thread
// has not given it back already). True when the owner's thread's last read
// ended the connection: *pnResult and *pnError say what it got.
bool TakeReadingBack(CIoAttempt* pAttempt, int* pnResult, int* pnError)
{
    CSocketThreadState* pState = pAttempt->pState;
    pAttempt->bReadHere = false;
    EnterCriticalSection(&pState->csRead);
    if (pState->hReadHere.load() == pAttempt->hSocket) {
        pState->hReadHere.store(INVALID_SOCKET);
    }
    // Also when the owner's thread gave it back before this thread's own
    // WSAAsyncSelect went through.
    WSAAsyncSelect(pAttempt->hSocket, pAttempt->hNotifyWnd, 0, 0);
    const bool bEnded = pState->bReadHereEnded;
    pState->bReadHereEnded = false;
    *pnResult = pState->nReadHereResult;
    *pnError = pState->nReadHereError;
    LeaveCriticalSection(&pState->csRead);
    return bEnded;
}

// Takes what the host handed over since the last time, in one swap: the
// host's next sends go to the buffer the attempt has done with.
void TakeOut(CSocketThreadState* pState, CIoAttempt* pAttempt)
{
    EnterCriticalSection(&pState->csOut);
    char* pEmpty = pAttempt->pFlush;
    unsigned nEmptyCapacity = pAttempt->nFlushCapacity;
    pAttempt->pFlush = pState->pOut;
    pAttempt->nFlushCapacity = pState->nOutCapacity;
    pAttempt->nFlush = pState->nOut;
    pAttempt->nFlushOff = 0;
    pState->pOut = pEmpty;
    pState->nOutCapacity = nEmptyCapacity;
    pState->nOut = 0;
    LeaveCriticalSection(&pState->csOut);
}

// Sends what the host handed over until the socket takes no more. 0, or
// the Winsock error that ends a TCP connection; a datagram the system
// refuses is dropped with a line, as a datagram lost on its way would be.
int FlushOut(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    const bool bOwner = OwnsSocket(pAttempt);
    for (;;) {
        if (pAttempt->nFlushOff >= pAttempt->nFlush && pAttempt->pKept != nullptr) {
            free(pAttempt->pFlush);
            pAttempt->pFlush = pAttempt->pKept;
            pAttempt->nFlush = pAttempt->nKept;
            pAttempt->nFlushCapacity = pAttempt->nKeptCapacity;
            pAttempt->nFlushOff = 0;
            pAttempt->pKept = nullptr;
        }
        if (pAttempt->nFlushOff >= pAttempt->nFlush) {
            pAttempt->nFlush = pAttempt->nFlushOff = 0;
            if (!bOwner || pState->nOutPending.load() == 0) {
                return 0;
            }
            TakeOut(pState, pAttempt);
            if (pAttempt->nFlush == 0) {
                return 0;
            }
        }
        const char* pAt = pAttempt->pFlush + pAttempt->nFlushOff;
        unsigned nRecord = 0;
        int nDone;
        int nDatagram = 0;
        if (pAttempt->bDatagram) {
            memcpy(&nDatagram, pAt, sizeof(nDatagram));
            nRecord = sizeof(nDatagram) + static_cast<unsigned>(nDatagram);
            nDone = sendto(pAttempt->hSocket, pAt + sizeof(nDatagram), nDatagram, 0,
                           reinterpret_cast<const sockaddr*>(&pAttempt->addrStart), sizeof(pAttempt->addrStart));
        } else {
            nDone = send(pAttempt->hSocket, pAt, static_cast<int>(pAttempt->nFlush - pAttempt->nFlushOff), 0);
            nRecord = nDone > 0 ? static_cast<unsigned>(nDone) : 0;
        }
        if (nDone == SOCKET_ERROR) {
            const int nError = WSAGetLastError();
            if (nError == WSAEWOULDBLOCK) {
                pAttempt->bFlushWaits = true;
                return 0;
            }
            if (!pAttempt->bDatagram) {
                return nError;
            }
            WorkerLine(pAttempt->hSocket, "socketthread datagram of %d bytes to %s not sent, error %d\n", nDatagram,
                       pAttempt->szStartIP, nError);
        }
        pAttempt->nFlushOff += nRecord;
        if (bOwner) {
            pState->nOutPending -= static_cast<LONG>(nRecord);
        }
    }
}

// The socket leaves the host's hands: what the host handed over for it
// and the thread has not yet taken becomes the attempt's own.
void KeepOut(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    EnterCriticalSection(&pState->csOut);
    if (pState->nOut > 0) {
        if (pAttempt->nFlushOff >= pAttempt->nFlush) {
            TakeOut(pState, pAttempt);
        } else {
            // The state starts a buffer of its own with its next send.
            pAttempt->pKept = pState->pOut;
            pAttempt->nKept = pState->nOut;
            pAttempt->nKeptCapacity = pState->nOutCapacity;
            pState->pOut = nullptr;
            pState->nOut = 0;
            pState->nOutCapacity = 0;
        }
    }
    pState->nOutPending.store(0);
    LeaveCriticalSection(&pState->csOut);
}

// The attempt has ended for its owner: what it did not use of its places
// goes back, its state lets go of it, and the owner may see it ended
// (IsThreadQuit). Its socket, if still closing, is no longer the state's.
void ReleaseState(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    if (pAttempt->nReserved > 0) {
        pState->Unreserve(pAttempt->nReserved);
    }
    if (pAttempt->pEndBlock != nullptr) {
        FreeEventBlock(pAttempt->pEndBlock);
        pAttempt->pEndBlock = nullptr;
    }
    EnterCriticalSection(&pState->csQueue);
    for (CIoAttempt** pp = &pState->pAttempts; *pp != nullptr; pp = &(*pp)->pNextOfState) {
        if (*pp == pAttempt) {
            *pp = pAttempt->pNextOfState;
            break;
        }
    }
    LeaveCriticalSection(&pState->csQueue);
    pAttempt->pState = nullptr;
    --pState->nRunning;
    pState->ReleaseRef();
}

// The attempt is over on its thread: its place goes back.
void FreeAttempt(CIoAttempt* pAttempt)
{
    CIoGroup* pGroup = pAttempt->pGroup;
    free(pAttempt->pFlush);
    free(pAttempt->pKept);
    free(pAttempt);
    EnterCriticalSection(&g_csPool);
    --pGroup->nAssigned;
    LeaveCriticalSection(&g_csPool);
}

// Takes the socket out of the host's hands. Under the lock, so that no Send
// is on it when it goes; a Send waiting for room in the socket sees it
// retiring and gives up, so the I/O thread waits for a moment at most.
void RetireSocket(CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    pState->hRetiring.store(pAttempt->hSocket);
    EnterCriticalSection(&pState->csSocket);
    SOCKET hExpected = pAttempt->hSocket;
    if (pState->hSocket.compare_exchange_strong(hExpected, INVALID_SOCKET, std::memory_order_acq_rel)) {
        KeepOut(pAttempt);
    }
    pState->hRetiring.store(INVALID_SOCKET);
    LeaveCriticalSection(&pState->csSocket);
}

// One step of a closing attempt: the last blocks handed over (then the
// attempt has ended for its owner), and the socket's close moved on. False
// once both are done.
bool CloseStep(CIoGroup* pGroup, CIoAttempt* pAttempt, bool bReadable)
{
    if (pAttempt->pState != nullptr) {
        bool bHandedOver = (!pAttempt->bReportPending || TryReport(pAttempt)) && TellWindow(pAttempt);
        pAttempt->bReportPending = pAttempt->bReportPending && !bHandedOver;
        if (bHandedOver) {
            ReleaseState(pAttempt);
        }
    }
    if (pAttempt->hSocket != INVALID_SOCKET && pAttempt->bShutdownDue && !pAttempt->bFlushWaits) {
        if (FlushOut(pAttempt) != 0) {
            CloseNow(pAttempt->hSocket, true);
            pAttempt->hSocket = INVALID_SOCKET;
        } else if (!HasOut(pAttempt)) {
            shutdown(pAttempt->hSocket, SD_SEND);
            pAttempt->bShutdownDue = false;
        }
    }
    if (pAttempt->hSocket != INVALID_SOCKET) {
        bool bEnded = false;
        if (bReadable) {
            // What the peer still sends has nobody to go to; its end or
            // reset is what the close waits for.
            for (int nRead = 0; nRead < kReadsPerTurn; ++nRead) {
                int nReceived = recv(pAttempt->hSocket, pGroup->aBuffer, sizeof(pGroup->aBuffer), 0);
                if (nReceived > 0) {
                    continue;
                }
                bEnded = nReceived == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
                break;
            }
        }
        bool bLate = static_cast<LONG>(GetTickCount() - pAttempt->dwCloseDeadline) >= 0;
        if (bEnded || bLate) {
            // Past the linger time what is still unsent is dropped.
            CloseNow(pAttempt->hSocket, !bEnded);
            pAttempt->hSocket = INVALID_SOCKET;
        }
    }
    if (pAttempt->pState == nullptr && pAttempt->hSocket == INVALID_SOCKET) {
        FreeAttempt(pAttempt);
        return false;
    }
    return true;
}

// The attempt goes to CLOSING: its socket (if still open) lingers when
// bLinger, else is closed at once. The result is CloseStep's.
bool BeginClosing(CIoGroup* pGroup, CIoAttempt* pAttempt, bool bLinger)
{
    pAttempt->nPhase = CIoAttempt::CLOSING;
    pAttempt->bMore = false;
    if (pAttempt->hSocket != INVALID_SOCKET) {
        if (bLinger) {
            // The peer gets every byte still unsent, then the end; the close
            // waits for its answer, up to the linger time. What the host
            // handed over goes first.
            pAttempt->bShutdownDue = HasOut(pAttempt);
            if (!pAttempt->bShutdownDue) {
                shutdown(pAttempt->hSocket, SD_SEND);
            }
            pAttempt->dwCloseDeadline = GetTickCount() + kLingerMs;
        } else {
            CloseNow(pAttempt->hSocket, false);
            pAttempt->hSocket = INVALID_SOCKET;
        }
    }
    return CloseStep(pGroup, pAttempt, false);
}

// An attempt ending before it could hand anything over: its socket closed,
// nothing posted but the start failure when bReport.
bool DropAttempt(CIoGroup* pGroup, CIoAttempt* pAttempt, bool bReport)
{
    pAttempt->bReportPending = bReport;
    return BeginClosing(pGroup, pAttempt, false);
}

bool StopRequested(const CIoAttempt* pAttempt)
{
    const CSocketThreadState* pState = pAttempt->pState;
    return pState->bExit.load() != 0 || pState->pOwner.load() == nullptr || pState->bWindowGone.load() != 0;
}

// The end of a connection that was handed over: its lines, its end block,
// its socket out of the host's hands. What the attempt still does goes on
// in CLOSING; the result is CloseStep's.
bool FinishConnection(CIoGroup* pGroup, CIoAttempt* pAttempt, int bExit, int nReceived, int nSockErr, int nCloseError)
{
    if (pAttempt->bReadHere) {
        int nResult = 0;
        int nError = 0;
        TakeReadingBack(pAttempt, &nResult, &nError);
    }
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
    // Ended by its own side, a TCP socket may still hold bytes the host
    // sent: it lingers for them. After the peer's end or an error there is
    // nobody left to wait for.
    const bool bLinger = pAttempt->pState->nMode == 1 && bExit != 0;
    if (bExit != 0 && !bLinger && HasOut(pAttempt) && !pAttempt->bFlushWaits) {
        // The last datagrams the host sent before its Stop go, as far as
        // the socket takes them without waiting.
        FlushOut(pAttempt);
    }
    return BeginClosing(pGroup, pAttempt, bLinger);
}

// The connect attempt's outcome (nResult 1 connected, 0 failed) handed
// over. False when the attempt is over with it.
bool ConnectDone(CIoGroup* pGroup, CIoAttempt* pAttempt, int nResult)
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
        return DropAttempt(pGroup, pAttempt, false);
    }
    EnterCriticalSection(&pState->csSocket);
    pState->addrPeer = pAttempt->addrPeer;
    pState->hSocket.store(nResult == 1 ? hSocket : INVALID_SOCKET, std::memory_order_release);
    LeaveCriticalSection(&pState->csSocket);
    if (nResult == 0) {
        CloseNow(hSocket, false);
        pAttempt->hSocket = INVALID_SOCKET;
    }
    SocketEventBlock* pBlock = NewEventBlock();
    if (pBlock == nullptr) {
        if (pAttempt->hSocket != INVALID_SOCKET) {
            RetireSocket(pAttempt);
        }
        // Without this the owner would wait for a result that never comes.
        return DropAttempt(pGroup, pAttempt, true);
    }
    pBlock->bConnected = nResult;
    QueueEventBlock(pAttempt, pBlock, true);
    if (nResult == 0) {
        return BeginClosing(pGroup, pAttempt, false);
    }
    if (pState->nMode == 1) {
        // No linger: a close never waits on this thread (CLOSING waits for
        // the peer instead). Said here, on the I/O thread, it also spares
        // the host's first Send on the socket a slow path under Wine: a
        // round of one 16 KB Send on each of 5,000 clients took 1.5 s
        // without it and 0.8 s with it.
        linger noLinger{0, 0};
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&noLinger), sizeof(noLinger));
    }
    pAttempt->nPhase = CIoAttempt::RECEIVING;
    pAttempt->bMore = false;
    return true;
}

// Takes up a new attempt: its start block goes, its end block and socket
// come, and a TCP connect starts. False when the attempt is over already.
bool BeginAttempt(CIoGroup* pGroup, CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    SOCKET_THREAD_PARAM param = *pAttempt->pParam;
    EngineFree(pAttempt->pParam);
    pAttempt->pParam = nullptr;
    pAttempt->hNotifyWnd = param.hNotifyWnd;
    const int nMode = pState->nMode;
    pAttempt->pEndBlock = NewEventBlock();
    if (pAttempt->pEndBlock == nullptr) {
        return DropAttempt(pGroup, pAttempt, pState->bExit.load() == 0);
    }
    pAttempt->hSocket = socket(AF_INET, nMode, 0);
    if (pAttempt->hSocket == INVALID_SOCKET) {
        // Out of sockets (or of what one needs): this attempt is refused.
        return DropAttempt(pGroup, pAttempt, pState->bExit.load() == 0);
    }
    u_long ulNonBlocking = 1;
    ioctlsocket(pAttempt->hSocket, FIONBIO, &ulNonBlocking);
    pAttempt->bDatagram = nMode != 1;
    if (nMode == 1) {
        int nBuffer = kStreamReceiveBuffer;
        setsockopt(pAttempt->hSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nBuffer), sizeof(nBuffer));
    }
    pAttempt->addrPeer.sin_family = AF_INET;
    pAttempt->addrPeer.sin_port = htons(static_cast<USHORT>(param.nPort));
    pAttempt->addrPeer.sin_addr.s_addr = param.ulHostIP;
    pAttempt->addrStart = pAttempt->addrPeer;
    in_addr startAddr;
    startAddr.s_addr = param.ulHostIP;
    strncpy(pAttempt->szStartIP, inet_ntoa(startAddr), sizeof(pAttempt->szStartIP) - 1);
    pAttempt->szStartIP[sizeof(pAttempt->szStartIP) - 1] = '\0';
    if (pState->bExit.load() != 0) {
        return DropAttempt(pGroup, pAttempt, false);
    }
    WorkerLine(pAttempt->hSocket, "socketthread start connect ip %s!\n", pAttempt->szStartIP);
    if (nMode != 1) {
        // Bound at once: Windows refuses select and recvfrom on a datagram
        // socket that has not yet sent anything.
        sockaddr_in anyAddr{};
        anyAddr.sin_family = AF_INET;
        bind(pAttempt->hSocket, reinterpret_cast<sockaddr*>(&anyAddr), sizeof(anyAddr));
        return ConnectDone(pGroup, pAttempt, 1);
    }
    if (connect(pAttempt->hSocket, reinterpret_cast<sockaddr*>(&pAttempt->addrPeer), sizeof(pAttempt->addrPeer)) == 0) {
        return ConnectDone(pGroup, pAttempt, 1);
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
        return ConnectDone(pGroup, pAttempt, 0);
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

int ReadSize(const CIoAttempt* pAttempt)
{
    // A TCP receive takes what has come, up to 64 KB, one block that the
    // host gets in pieces; a datagram stays one receive of at most one piece.
    return pAttempt->pState->nMode == 1 ? CSocketThreadState::STREAM_READ_SIZE : CSocketThreadState::PIECE_SIZE;
}

bool FromStartAddress(const CIoAttempt* pAttempt)
{
    return pAttempt->addrPeer.sin_addr.s_addr == pAttempt->addrStart.sin_addr.s_addr &&
           pAttempt->addrPeer.sin_port == pAttempt->addrStart.sin_port;
}

// The end a TCP read found (nReceived 0, or SOCKET_ERROR and its error),
// or bytes read that could not be handed over (nSockErr WSAENOBUFS).
// The result is FinishConnection's.
bool EndAfterRead(CIoGroup* pGroup, CIoAttempt* pAttempt, int nReceived, int nSockErr)
{
    if (nReceived == SOCKET_ERROR && nSockErr == WSAENOTSOCK) {
        WorkerLine(pAttempt->hSocket, "select error");
        return FinishConnection(pGroup, pAttempt, 0, 0, 0, nSockErr);
    }
    if (pAttempt->pState->bExit.load() != 0) {
        // What was just received is not delivered.
        WorkerLine(pAttempt->hSocket, "socketthread connect ip %s notify exit!", pAttempt->szStartIP);
        return FinishConnection(pGroup, pAttempt, 1, nReceived, nSockErr, 0);
    }
    if (nReceived > 0) {
        // Dropping the bytes would corrupt the stream: end the
        // connection instead, as a failed receive.
        return FinishConnection(pGroup, pAttempt, 0, nReceived, WSAENOBUFS, WSAENOBUFS);
    }
    // 0 is the peer's orderly close; anything else is its error.
    int nCloseError = nReceived == 0 ? 0 : nSockErr != 0 ? nSockErr : WSAECONNABORTED;
    return FinishConnection(pGroup, pAttempt, 0, nReceived, nReceived == 0 ? 0 : nSockErr, nCloseError);
}

// Receives what has come, a few times while more keeps coming. False when
// the attempt is over.
bool ReceiveTurn(CIoGroup* pGroup, CIoAttempt* pAttempt)
{
    CSocketThreadState* pState = pAttempt->pState;
    const bool bStream = pState->nMode == 1;
    const int nReadSize = ReadSize(pAttempt);
    for (int nTurn = 0; nTurn < kReadsPerTurn; ++nTurn) {
        if (StopRequested(pAttempt)) {
            return FinishConnection(pGroup, pAttempt, 1, 0, 0, 0);
        }
        if (!RoomForReceive(pAttempt, nReadSize)) {
            return true;
        }
        int nFromLen = sizeof(pAttempt->addrPeer);
        int nReceived = bStream ? recv(pAttempt->hSocket, pGroup->aBuffer, nReadSize, 0)
                                : recvfrom(pAttempt->hSocket, pGroup->aBuffer, nReadSize, 0,
                                           reinterpret_cast<sockaddr*>(&pAttempt->addrPeer), &nFromLen);
        int nSockErr = nReceived == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (nReceived == SOCKET_ERROR && (nSockErr == WSAEWOULDBLOCK || nSockErr == WSAETIMEDOUT)) {
            pAttempt->bMore = false;
            return true;
        }
        if (nReceived == SOCKET_ERROR && nSockErr == WSAENOTSOCK) {
            return EndAfterRead(pGroup, pAttempt, nReceived, nSockErr);
        }
        if (!bStream && nReceived == SOCKET_ERROR && (nSockErr == WSAECONNRESET || nSockErr == WSAENETRESET)) {
            // An earlier datagram found no listener (or outlived its
            // route): the socket itself is fine.
            continue;
        }
        if (!bStream && nReceived == SOCKET_ERROR && nSockErr == WSAEMSGSIZE) {
            // The buffer holds the datagram's first bytes; the rest is gone.
            WorkerLine(pAttempt->hSocket, "ConnAndRecvThread datagram from %s:%d cut to %d bytes\n",
                       inet_ntoa(pAttempt->addrPeer.sin_addr), ntohs(pAttempt->addrPeer.sin_port), nReadSize);
            nReceived = nReadSize;
            nSockErr = 0;
        }
        if (!bStream && nReceived == 0 && !FromStartAddress(pAttempt)) {
            // An empty datagram ends the client only from its peer.
            continue;
        }
        if (pState->bExit.load() != 0 || nReceived <= 0) {
            return EndAfterRead(pGroup, pAttempt, nReceived, nSockErr);
        }
        if (pAttempt->nTurnBytes == 0) {
            // Turns with bytes, each within kBusyMs of the one before.
            const DWORD dwNow = GetTickCount();
            const bool bRecent = pAttempt->nBusyTurns != 0 && dwNow - pAttempt->dwLastBytes < kBusyMs;
            pAttempt->nBusyTurns = bRecent ? (pAttempt->nBusyTurns < 255 ? pAttempt->nBusyTurns + 1 : 255) : 1;
            pAttempt->dwLastBytes = dwNow;
        }
        pAttempt->nTurnBytes += static_cast<unsigned>(nReceived);
        if (!QueueReceived(pAttempt, pGroup->aBuffer, nReceived)) {
            return EndAfterRead(pGroup, pAttempt, nReceived, WSAENOBUFS);
        }
        // A full buffer says more may wait; a datagram socket may hold more.
        pAttempt->bMore = !bStream || nReceived == nReadSize;
        if (!pAttempt->bMore) {
            return true;
        }
    }
    return true;
}

// The outcome of a TCP connect the select reported. False when the attempt
// is over with it.
bool ConnectTurn(CIoGroup* pGroup, CIoAttempt* pAttempt, bool bWritable, bool bFailed)
{
    if (StopRequested(pAttempt)) {
        return DropAttempt(pGroup, pAttempt, false);
    }
    if (bFailed) {
        return ConnectDone(pGroup, pAttempt, 0);
    }
    return bWritable ? ConnectDone(pGroup, pAttempt, 1) : true;
}

// Whether a receiving attempt waits in the select now: not while its
// window has not taken its last tell (a full queue), nor while its blocks
// fill the bound (the host's drain wakes the thread when room comes).
bool ReceiveWaits(CIoAttempt* pAttempt)
{
    return !pAttempt->bTellPending && RoomForReceive(pAttempt, ReadSize(pAttempt));
}

// One step of an attempt after the select, by its phase. False once it is over.
bool StepAttempt(CIoGroup* pGroup, CIoAttempt* pAttempt, const Ready& ready)
{
    pAttempt->nTurnBytes = 0;
    if (pAttempt->bFlushWaits && pAttempt->nPhase != CIoAttempt::CONNECTING && pAttempt->hSocket != INVALID_SOCKET &&
        ready.wr.Has(pAttempt->hSocket)) {
        pAttempt->bFlushWaits = false;
    }
    switch (pAttempt->nPhase) {
    case CIoAttempt::CONNECTING:
        return ConnectTurn(pGroup, pAttempt, ready.wr.Has(pAttempt->hSocket), ready.ex.Has(pAttempt->hSocket));
    case CIoAttempt::RECEIVING:
        if (pAttempt->bReadHere &&
            (StopRequested(pAttempt) || pAttempt->pState->hReadHere.load() != pAttempt->hSocket)) {
            int nResult = 0;
            int nError = 0;
            if (TakeReadingBack(pAttempt, &nResult, &nError)) {
                return EndAfterRead(pGroup, pAttempt, nResult, nError);
            }
            // Given back with bytes waiting, most likely: read at once, and
            // here for a while, so that a stream does not go to and fro.
            pAttempt->bMore = true;
            pAttempt->bGivenBack = true;
            pAttempt->dwGivenBack = GetTickCount();
        }
        if (StopRequested(pAttempt)) {
            return ReceiveTurn(pGroup, pAttempt);
        }
        // Sends go whatever the host's queue holds: a peer waiting for
        // them may be what the host waits for.
        if (!pAttempt->bFlushWaits && HasOut(pAttempt)) {
            if (int nError = FlushOut(pAttempt)) {
                WorkerLine(pAttempt->hSocket, "socketthread send to %s failed, error %d\n", pAttempt->szStartIP, nError);
                return FinishConnection(pGroup, pAttempt, 0, SOCKET_ERROR, nError, nError);
            }
        }
        if (pAttempt->bReadHere || pAttempt->bTellPending) {
            return true;  // read on the host's thread, or its queue is full
        }
        if (pAttempt->bMore || ready.rd.Has(pAttempt->hSocket)) {
            return ReceiveTurn(pGroup, pAttempt);
        }
        return true;
    case CIoAttempt::CLOSING:
        return CloseStep(pGroup, pAttempt, pAttempt->hSocket != INVALID_SOCKET && ready.rd.Has(pAttempt->hSocket));
    }
    return true;
}

// What an attempt waits for in the next select, by its phase, and the
// longest the select may wait for its sake (INFINITE: as long as it takes).
DWORD WaitFor(CIoAttempt* pAttempt, Ready* pReady)
{
    switch (pAttempt->nPhase) {
    case CIoAttempt::CONNECTING:
        if (StopRequested(pAttempt)) {
            return 0;
        }
        pReady->wr.Add(pAttempt->hSocket);
        pReady->ex.Add(pAttempt->hSocket);
        return INFINITE;
    case CIoAttempt::RECEIVING: {
        if (StopRequested(pAttempt)) {
            return 0;
        }
        // Sends handed over since the last turn go now; the rest once the
        // socket takes more.
        DWORD dwOut = INFINITE;
        if (HasOut(pAttempt)) {
            if (pAttempt->bFlushWaits) {
                pReady->wr.Add(pAttempt->hSocket);
            } else {
                dwOut = 0;
            }
        }
        if (pAttempt->bReadHere) {
            // Given back: taken up at once.
            return pAttempt->pState->hReadHere.load() != pAttempt->hSocket ? 0 : dwOut;
        }
        if (pAttempt->bTellPending) {
            return dwOut < kPostRetryMs ? dwOut : kPostRetryMs;
        }
        if (!ReceiveWaits(pAttempt)) {
            return dwOut;
        }
        if (pAttempt->bMore) {
            return 0;
        }
        if (HandReadingToOwner(pAttempt)) {
            return dwOut;
        }
        pReady->rd.Add(pAttempt->hSocket);
        return dwOut;
    }
    case CIoAttempt::CLOSING: {
        DWORD dwWait = INFINITE;
        if (pAttempt->pState != nullptr) {
            dwWait = kPostRetryMs;  // its last blocks wait for room in the host's queue
        }
        if (pAttempt->hSocket != INVALID_SOCKET && pAttempt->bShutdownDue) {
            if (pAttempt->bFlushWaits) {
                pReady->wr.Add(pAttempt->hSocket);
            } else {
                dwWait = 0;
            }
        }
        if (pAttempt->hSocket != INVALID_SOCKET) {
            pReady->rd.Add(pAttempt->hSocket);
            LONG lLeft = static_cast<LONG>(pAttempt->dwCloseDeadline - GetTickCount());
            DWORD dwLeft = lLeft > 0 ? static_cast<DWORD>(lLeft) : 0;
            dwWait = dwLeft < dwWait ? dwLeft : dwWait;
        }
        return dwWait;
    }
    }
    return INFINITE;
}

// The windows posted to are looked at now and then: a window that went
// with its thread while its peers were silent ends their attempts.
// Returns how long until the next look.
DWORD CheckWindows(CIoGroup* pGroup)
{
    DWORD dwNow = GetTickCount();
    DWORD dwSince = dwNow - pGroup->dwWindowCheck;
    if (dwSince < kWindowCheckMs) {
        return kWindowCheckMs - dwSince;
    }
    pGroup->dwWindowCheck = dwNow;
    HWND hChecked = nullptr;
    bool bGone = false;
    for (unsigned i = 0; i < pGroup->nActive; ++i) {
        CIoAttempt* pAttempt = pGroup->aActive[i];
        if (pAttempt->pState == nullptr || pAttempt->hNotifyWnd == hChecked) {
            continue;
        }
        if (!IsWindow(pAttempt->hNotifyWnd)) {
            pAttempt->pState->bWindowGone.store(1);
            bGone = true;
            continue;
        }
        hChecked = pAttempt->hNotifyWnd;
    }
    return bGone ? 0 : kWindowCheckMs;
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
        // One moved here from another thread goes on receiving.
        if (pOrdered->pParam == nullptr || BeginAttempt(pGroup, pOrdered)) {
            pGroup->aActive[pGroup->nActive++] = pOrdered;
        }
        pOrdered = pNext;
    }
    return true;
}

// One socket the select refused fails the whole select: each socket is
// then asked alone, and one refused alone counts as failed (a receive, or
// the connect's end, says what is wrong).
void ProbeEach(CIoGroup* pGroup, Ready* pReady)
{
    Ready asked = *pReady;
    pReady->rd.fd_count = pReady->wr.fd_count = pReady->ex.fd_count = 0;
    for (unsigned i = 0; i < pGroup->nActive; ++i) {
        const CIoAttempt* pAttempt = pGroup->aActive[i];
        const SOCKET hSocket = pAttempt->hSocket;
        const bool bConnecting = pAttempt->nPhase == CIoAttempt::CONNECTING;
        if (hSocket == INVALID_SOCKET || !(bConnecting ? asked.wr.Has(hSocket) : asked.rd.Has(hSocket))) {
            continue;
        }
        SocketSet one;
        SocketSet oneEx;
        one.fd_count = oneEx.fd_count = 0;
        one.Add(hSocket);
        oneEx.Add(hSocket);
        timeval tvNow{0, 0};
        int nReady = bConnecting ? select(0, nullptr, one.Get(), oneEx.Get(), &tvNow) : select(0, one.Get(), nullptr, nullptr, &tvNow);
        if (nReady == SOCKET_ERROR) {
            (bConnecting ? pReady->ex : pReady->rd).Add(hSocket);
        } else if (nReady > 0) {
            if (one.fd_count != 0) {
                (bConnecting ? pReady->wr : pReady->rd).Add(hSocket);
            }
            if (bConnecting && oneEx.fd_count != 0) {
                pReady->ex.Add(hSocket);
            }
        }
    }
}

CIoGroup* NewGroupLocked();

bool IsStreaming(const CIoAttempt* pAttempt)
{
    return pAttempt->nPhase == CIoAttempt::RECEIVING && pAttempt->pState != nullptr && pAttempt->pState->nMode == 1 &&
           pAttempt->nTurnBytes >= kStreamTurnBytes;
}

bool IsBusy(const CIoAttempt* pAttempt, DWORD dwNow)
{
    return pAttempt->nPhase == CIoAttempt::RECEIVING && pAttempt->pState != nullptr && !pAttempt->bReadHere &&
           pAttempt->nBusyTurns >= kBusyTurns && dwNow - pAttempt->dwLastBytes < kBusyMs;
}

// The attempt goes to pTarget's incoming list (g_csPool held, and left).
// False, with nothing moved, when there is no target.
bool HandOverLocked(CIoGroup* pGroup, CIoAttempt* pAttempt, CIoGroup* pTarget)
{
    if (pTarget == nullptr) {
        LeaveCriticalSection(&g_csPool);
        return false;
    }
    --pGroup->nAssigned;
    ++pTarget->nAssigned;
    LeaveCriticalSection(&g_csPool);
    // The host's wake-ups (Send, room in the queue) go to the new thread.
    EnterCriticalSection(&pAttempt->pState->csQueue);
    pAttempt->pGroup = pTarget;
    LeaveCriticalSection(&pAttempt->pState->csQueue);
    PushIncoming(pTarget, pAttempt);
    return true;
}

// A thread with more than kBusyGroupSockets busy attempts hands one to a
// thread of few sockets with room for another busy one (a new one while
// fewer than kBusyGroups are). True when the attempt went.
bool MoveABusy(CIoGroup* pGroup, CIoAttempt* pAttempt)
{
    EnterCriticalSection(&g_csPool);
    CIoGroup* pTarget = nullptr;
    unsigned nForBusy = 0;
    for (CIoGroup* p = g_pGroups; p != nullptr; p = p->pNext) {
        if (!p->bForBusy) {
            continue;
        }
        ++nForBusy;
        if (p != pGroup && p->nAssigned < kBusyGroupSockets && (pTarget == nullptr || p->nAssigned < pTarget->nAssigned)) {
            pTarget = p;
        }
    }
    if (pTarget == nullptr && nForBusy < kBusyGroups) {
        pTarget = NewGroupLocked();
        if (pTarget != nullptr) {
            pTarget->bForBusy = true;
        }
    }
    return HandOverLocked(pGroup, pAttempt, pTarget);
}

// One thread tops out near 370 MiB/s under Wine (its requests go one after
// another), so streams do not stay crowded on one: a thread with more than
// one hands one of them to the thread with the fewest (a new one while
// fewer than g_nSpreadGroups hold streams), one a turn, until none has two
// more than another. Idle and slow clients stay where they are, so a
// process still needs a thread per kGroupSockets of them. True when the
// attempt went (it is then the other thread's).
bool MoveAStream(CIoGroup* pGroup, CIoAttempt* pAttempt, LONG nStreams)
{
    EnterCriticalSection(&g_csPool);
    CIoGroup* pTarget = nullptr;
    unsigned nWithStreams = 0;
    for (CIoGroup* p = g_pGroups; p != nullptr; p = p->pNext) {
        const LONG nHeld = p->nStreaming.load();
        nWithStreams += nHeld > 0 ? 1 : 0;
        if (p != pGroup && p->nAssigned < kGroupSockets && nHeld + 1 < nStreams &&
            (pTarget == nullptr || nHeld < pTarget->nStreaming.load())) {
            pTarget = p;
        }
    }
    if ((pTarget == nullptr || pTarget->nStreaming.load() > 0) && nWithStreams < g_nSpreadGroups) {
        CIoGroup* pNew = NewGroupLocked();
        pTarget = pNew != nullptr ? pNew : pTarget;
    }
    if (pTarget != nullptr) {
        // Counted there at once, so that the next move sees it.
        pTarget->nStreaming.fetch_add(1);
        pGroup->nStreaming.fetch_sub(1);
    }
    return HandOverLocked(pGroup, pAttempt, pTarget);
}

void RunGroup(CIoGroup* pGroup)
{
    pGroup->dwWindowCheck = GetTickCount();
    for (;;) {
        // Cleared before the incoming list is read: an attempt handed over
        // from now on finds the flag down and wakes the select, or is seen
        // by this turn. None is left waiting for another reason to wake.
        pGroup->bWakePending.store(0);
        if (!TakeIncoming(pGroup)) {
            break;
        }
        // What the last turn queued (or a full queue refused) reaches the
        // windows before the thread waits.
        TellWindows(pGroup);
        Ready ready;
        ready.rd.fd_count = ready.wr.fd_count = ready.ex.fd_count = 0;
        ready.rd.Add(pGroup->sWake);
        DWORD dwWait = pGroup->nActive != 0 ? CheckWindows(pGroup) : INFINITE;
        for (unsigned i = 0; i < pGroup->nActive; ++i) {
            DWORD dwFor = WaitFor(pGroup->aActive[i], &ready);
            dwWait = dwFor < dwWait ? dwFor : dwWait;
        }
        // A wake that came while the thread was at work is seen here; one
        // that comes from now on sends the datagram.
        pGroup->bAsleep.store(1);
        if (pGroup->bWakePending.load() != 0) {
            dwWait = 0;
        }
        timeval tv{static_cast<long>(dwWait / 1000), static_cast<long>((dwWait % 1000) * 1000)};
        int nReady = select(0, ready.rd.Get(), ready.wr.fd_count != 0 ? ready.wr.Get() : nullptr,
                            ready.ex.fd_count != 0 ? ready.ex.Get() : nullptr, dwWait == INFINITE ? nullptr : &tv);
        pGroup->bAsleep.store(0);
        if (nReady == SOCKET_ERROR) {
            ProbeEach(pGroup, &ready);
        } else if (nReady == 0) {
            ready.rd.fd_count = ready.wr.fd_count = ready.ex.fd_count = 0;
        }
        if (ready.rd.Has(pGroup->sWake)) {
            char aDrain[16];
            while (recv(pGroup->sWake, aDrain, sizeof(aDrain), 0) > 0) {
            }
        }
        unsigned nKept = 0;
        LONG nStreams = 0;
        LONG nBusy = 0;
        for (unsigned i = 0; i < pGroup->nActive; ++i) {
            CIoAttempt* pAttempt = pGroup->aActive[i];
            if (StepAttempt(pGroup, pAttempt, ready)) {
                pGroup->aActive[nKept++] = pAttempt;
                nStreams += IsStreaming(pAttempt) ? 1 : 0;
            }
        }
        pGroup->nActive = nKept;
        // Read after the steps, which may have taken a while.
        const DWORD dwNow = GetTickCount();
        for (unsigned i = 0; i < nKept; ++i) {
            nBusy += IsBusy(pGroup->aActive[i], dwNow) ? 1 : 0;
        }
        pGroup->nStreaming.store(nStreams);
        // At most one move a turn: streams first, then busy attempts.
        bool bStreamMove = nStreams > 1;
        bool bBusyMove = !bStreamMove && nBusy > static_cast<LONG>(kBusyGroupSockets);
        for (unsigned i = nKept; (bStreamMove || bBusyMove) && i-- > 0;) {
            CIoAttempt* pAttempt = pGroup->aActive[i];
            if (bStreamMove ? !IsStreaming(pAttempt) : !IsBusy(pAttempt, dwNow)) {
                continue;
            }
            if (bStreamMove ? MoveAStream(pGroup, pAttempt, nStreams) : MoveABusy(pGroup, pAttempt)) {
                memmove(&pGroup->aActive[i], &pGroup->aActive[i + 1], (pGroup->nActive - i - 1) * sizeof(pGroup->aActive[0]));
                --pGroup->nActive;
            }
            break;
        }
    }
}

unsigned __stdcall GroupThread(void* pParam)
{
    auto* pGroup = static_cast<CIoGroup*>(pParam);
    HMODULE hModule = pGroup->hModule;
    NoThrowVoid([&] { RunGroup(pGroup); });
    CloseNow(pGroup->sWake, false);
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
            CloseNow(pGroup->sWake, false);
        }
        delete pGroup;
        return nullptr;
    }
    HANDLE hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, kGroupStackBytes, GroupThread, pGroup, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (hThread == nullptr) {
        FreeLibrary(pGroup->hModule);
        CloseNow(pGroup->sWake, false);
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
    // Connects wakes one thread, not many; streams spread later, as they
    // stream (MoveAStream). (Measured under Wine: giving a host's first
    // hundred connections a thread each bought their streams nothing, and
    // cost 1 MB of memory each.)
    // Threads kept for busy attempts take new ones only when no other has room.
    CIoGroup* pGroup = g_pGroups;
    while (pGroup != nullptr && (pGroup->nAssigned >= kGroupSockets || pGroup->bForBusy)) {
        pGroup = pGroup->pNext;
    }
    if (pGroup == nullptr) {
        pGroup = NewGroupLocked();
    }
    for (CIoGroup* p = g_pGroups; pGroup == nullptr && p != nullptr; p = p->pNext) {
        pGroup = p->nAssigned < kGroupSockets ? p : nullptr;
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
    PushIncoming(pGroup, pAttempt);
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
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    g_nSpreadGroups = info.dwNumberOfProcessors < 8 ? info.dwNumberOfProcessors : 8;
    g_nSpreadGroups = g_nSpreadGroups != 0 ? g_nSpreadGroups : 1;
}

void IoPoolDetach()
{
    DeleteCriticalSection(&g_csPool);
}
