#include "netclient/ClientRegistry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/HostServices.h"
#include "netclient/NetClient.h"
#include "netclient/SocketThread.h"

CClientList g_ClientList;
CRITICAL_SECTION g_csClientList;
LONG g_nWindowIndex = 1;

namespace {

bool IsRegistered(CNetClient* pClient)
{
    return std::find(g_ClientList.begin(), g_ClientList.end(), pClient) != g_ClientList.end();
}

}  // namespace

bool CClientList::Add(CNetClient* pClient)
{
    if (m_nCount == m_nCapacity) {
        size_t nCapacity = m_nCapacity != 0 ? m_nCapacity * 2 : 16;
        void* pGrown = realloc(m_ppItems, nCapacity * sizeof(CNetClient*));
        if (pGrown == nullptr) {
            return false;
        }
        m_ppItems = static_cast<CNetClient**>(pGrown);
        m_nCapacity = nCapacity;
    }
    m_ppItems[m_nCount++] = pClient;
    return true;
}

void CClientList::Remove(CNetClient* pClient)
{
    CNetClient** ppFound = std::find(m_ppItems, m_ppItems + m_nCount, pClient);
    if (ppFound != m_ppItems + m_nCount) {
        std::copy(ppFound + 1, m_ppItems + m_nCount, ppFound);
        --m_nCount;
    }
}

namespace {

// Every thread's window, under g_csClientList.
ThreadWindow* g_pThreadWindows = nullptr;

std::atomic<ThreadWindowHook> g_pfnWindowHook{nullptr};
std::atomic<UINT> g_uHookFirst{0};
std::atomic<UINT> g_uHookLast{0};

}  // namespace

void SetThreadWindowHook(UINT uFirst, UINT uLast, ThreadWindowHook pfnHook)
{
    g_uHookFirst.store(uFirst);
    g_uHookLast.store(uLast);
    g_pfnWindowHook.store(pfnHook);
}

ThreadWindow* AcquireThreadWindow()
{
    const DWORD dwThreadId = GetCurrentThreadId();
    EnterCriticalSection(&g_csClientList);
    for (ThreadWindow* p = g_pThreadWindows; p != nullptr; p = p->pNext) {
        // A thread that ended took its windows with it; its id may be reused.
        if (p->dwThreadId == dwThreadId && p->hWnd != nullptr && IsWindow(p->hWnd)) {
            ++p->nClients;
            LeaveCriticalSection(&g_csClientList);
            return p;
        }
    }
    auto* pWindow = static_cast<ThreadWindow*>(calloc(1, sizeof(ThreadWindow)));
    if (pWindow == nullptr) {
        LeaveCriticalSection(&g_csClientList);
        return nullptr;
    }
    InitWindowList(pWindow);
    LONG nIndex = g_nWindowIndex++;
    snprintf(pWindow->szClass, sizeof(pWindow->szClass), "StrandWindow_%d_%u_%u", static_cast<int>(nIndex),
             static_cast<unsigned>(dwThreadId), static_cast<unsigned>(GetTickCount()));
    UnregisterClassA(pWindow->szClass, nullptr);
    WNDCLASSA wndClass;
    memset(&wndClass, 0, sizeof(wndClass));
    wndClass.lpfnWndProc = NetClientWndProc;
    wndClass.lpszClassName = pWindow->szClass;
    RegisterClassA(&wndClass);
    pWindow->hWnd = CreateWindowExA(0, pWindow->szClass, pWindow->szClass, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                    CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (pWindow->hWnd == nullptr) {
        // A class left behind for every failure would use up the process's
        // class names (some sixteen thousand) for good.
        UnregisterClassA(pWindow->szClass, nullptr);
        EndWindowList(pWindow);
        free(pWindow);
        LeaveCriticalSection(&g_csClientList);
        return nullptr;
    }
    SetWindowLongPtrA(pWindow->hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
    pWindow->dwThreadId = dwThreadId;
    pWindow->nClients = 1;
    pWindow->pNext = g_pThreadWindows;
    g_pThreadWindows = pWindow;
    LeaveCriticalSection(&g_csClientList);
    return pWindow;
}

void ReleaseThreadWindow(ThreadWindow* pWindow)
{
    if (pWindow == nullptr) {
        return;
    }
    EnterCriticalSection(&g_csClientList);
    if (--pWindow->nClients == 0) {
        for (ThreadWindow** pp = &g_pThreadWindows; *pp != nullptr; pp = &(*pp)->pNext) {
            if (*pp == pWindow) {
                *pp = pWindow->pNext;
                break;
            }
        }
        // What is still listed for the window lets go of its engines' states
        // as the list ends. A window that outlives this (released on another
        // thread, where DestroyWindow fails) no longer reaches the list.
        if (pWindow->hWnd != nullptr && IsWindow(pWindow->hWnd)) {
            SetWindowLongPtrA(pWindow->hWnd, GWLP_USERDATA, 0);
            DestroyWindow(pWindow->hWnd);
        }
        UnregisterClassA(pWindow->szClass, nullptr);
        EndWindowList(pWindow);
        free(pWindow);
    }
    LeaveCriticalSection(&g_csClientList);
}

bool RegistryAdd(CNetClient* pClient)
{
    EnterCriticalSection(&g_csClientList);
    bool bAdded = g_ClientList.Add(pClient);
    LeaveCriticalSection(&g_csClientList);
    return bAdded;
}

void RegistryRemove(CNetClient* pClient)
{
    EnterCriticalSection(&g_csClientList);
    g_ClientList.Remove(pClient);
    LeaveCriticalSection(&g_csClientList);
}

void FreeEventBlock(SocketEventBlock* pBlock)
{
    IMemoryFactory* pMemory = GetMemoryFactory();
    if (pMemory == nullptr) {
        return;
    }
    if (pBlock->pData != nullptr) {
        pMemory->Free(pBlock->pData);
    }
    pMemory->Free(pBlock);
}

SocketEventBlock* NewEventBlock()
{
    auto* pBlock = static_cast<SocketEventBlock*>(EngineAlloc(sizeof(SocketEventBlock)));
    if (pBlock != nullptr) {
        memset(pBlock, 0, sizeof(*pBlock));
    }
    return pBlock;
}

SocketEventBlock* NewDataBlock(int nBytes)
{
    SocketEventBlock* pBlock = NewEventBlock();
    if (pBlock != nullptr) {
        pBlock->pData = static_cast<char*>(EngineAlloc(static_cast<unsigned>(nBytes)));
        if (pBlock->pData == nullptr) {
            FreeEventBlock(pBlock);
            return nullptr;
        }
        pBlock->bRecvEvent = 1;
    }
    return pBlock;
}

bool DeliverNext(CSocketThreadState* pState)
{
    SocketEventBlock* pBlock = pState->pDelivering;
    if (pBlock == nullptr) {
        pBlock = pState->Pop();
        if (pBlock == nullptr) {
            return false;
        }
        pState->pDelivering = pBlock;
        pState->nDelivered = 0;
    }
    // The client may release itself inside the call: nothing of it is
    // touched afterwards, and the block is the state's, not the client's.
    // Once its engine is gone the rest of the block is not delivered, even
    // should another client have come to live at the same address.
    EnterCriticalSection(&g_csClientList);
    CNetClient* pClient = pBlock->pClient;
    bool bDone = true;
    if (pState->pOwner.load() != nullptr && IsRegistered(pClient)) {
        if (pBlock->bRecvEvent == 0) {
            pClient->OnConnect(pBlock->bConnected != 0 ? 0 : 1);
        } else if (pBlock->bClosed != 0) {
            pClient->OnClose(pBlock->bConnected);
        } else {
            // One receive, at most 10240 bytes per call, in stream order.
            const int nOffset = pState->nDelivered;
            const int nLeft = pBlock->nDataLen - nOffset;
            const int nPiece = nLeft < CSocketThreadState::PIECE_SIZE ? nLeft : CSocketThreadState::PIECE_SIZE;
            pState->nDelivered = nOffset + nPiece;
            bDone = pState->nDelivered >= pBlock->nDataLen;
            pClient->OnRead(pBlock->pData + nOffset, nPiece);
        }
    }
    LeaveCriticalSection(&g_csClientList);
    if (bDone) {
        pState->pDelivering = nullptr;
        FreeEventBlock(pBlock);
        return pState->StillQueued();
    }
    return true;
}

namespace {

// A drain message hands the listed clients one event each in turn (a piece
// of at most 10240 bytes, a connect result or an end), so a slow client
// takes only its own share; the clock is read after every call, and past
// kDrainSliceMs the message ends and the rest follows with the next one.
const DWORD kDrainSliceMs = 10;
// Posted messages always come before input, painting and timers, and a
// PeekMessage loop ends only on an empty queue: when any of those waits,
// or after kBusyMs of blocks without a pause, the drain steps aside and
// comes back through its timer, or through a block queued after kYieldGapMs.
const DWORD kBusyMs = 50;
const DWORD kYieldGapMs = 2;
const UINT_PTR kDrainTimerId = 1;
const UINT kDrainTimerMs = USER_TIMER_MINIMUM;
const DWORD kOutWaitMs = 2;
// A socket read on the host's thread gets its notices as posted messages,
// which come before timers, painting and input: a host slower than its
// peer's small messages would find one queued after every read. So this
// often the thread looks whether those wait; if they do, the socket goes
// back to its I/O thread, whose drain steps aside for them.
const DWORD kReadHereLookMs = 10;

// Drain timers set, in the whole process: while any is, a waiting timer may
// be one of them, and only the kBusyMs rule makes room for the host's own.
std::atomic<LONG> g_nDrainTimers{0};

bool OthersWaiting()
{
    UINT uKinds = QS_INPUT | QS_PAINT | QS_HOTKEY | (g_nDrainTimers.load() == 0 ? QS_TIMER : 0);
    return HIWORD(GetQueueStatus(uKinds)) != 0;
}

void ForgetDrainTimer(ThreadWindow* pWindow)
{
    if (pWindow->bTimerSet) {
        if (pWindow->hWnd != nullptr) {
            KillTimer(pWindow->hWnd, kDrainTimerId);
        }
        pWindow->bTimerSet = false;
        --g_nDrainTimers;
    }
}

void ListLocked(ThreadWindow* pWindow, CSocketThreadState* pState)
{
    pState->pNextReady = nullptr;
    if (pWindow->pReadyTail != nullptr) {
        pWindow->pReadyTail->pNextReady = pState;
    } else {
        pWindow->pReadyHead = pState;
    }
    pWindow->pReadyTail = pState;
}

// Posts the drain message unless one is on its way; false when it could
// not be posted (nothing is then on its way).
bool PostDrain(ThreadWindow* pWindow, HWND hWnd)
{
    EnterCriticalSection(&pWindow->csReady);
    bool bPost = !pWindow->bPosted;
    pWindow->bPosted = true;
    LeaveCriticalSection(&pWindow->csReady);
    if (!bPost) {
        return true;
    }
    if (PostMessageA(hWnd, WM_SOCKET_EVENT_BLOCK, 0, 0)) {
        return true;
    }
    EnterCriticalSection(&pWindow->csReady);
    pWindow->bPosted = false;
    LeaveCriticalSection(&pWindow->csReady);
    return false;
}

bool AnyListed(ThreadWindow* pWindow)
{
    EnterCriticalSection(&pWindow->csReady);
    bool bAny = pWindow->pReadyHead != nullptr;
    LeaveCriticalSection(&pWindow->csReady);
    return bAny;
}

// Wakes the I/O threads of the sends handed over since the last time.
void WakeQueuedSends(ThreadWindow* pWindow)
{
    while (CSocketThreadState* pState = pWindow->pOutHead) {
        pWindow->pOutHead = pState->pNextOut;
        pState->pNextOut = nullptr;
        pState->bOutListed = false;
        pState->WakeAttempts();
        pState->ReleaseRef();
    }
}

// Delivers what the listed engines queued, one event of each in turn, in
// the order they were listed and oldest first within each; what is left
// waits for the next message or the drain timer.
void DrainWindow(ThreadWindow* pWindow, HWND hWnd)
{
    // A client may release itself, the thread's last one, inside a call
    // made from here: the window stays until this drain is done with it.
    EnterCriticalSection(&g_csClientList);
    ++pWindow->nClients;
    LeaveCriticalSection(&g_csClientList);
    // Blocks queued from now on post the next message, so a host that
    // pumps inside a handler still gets the other clients' events.
    EnterCriticalSection(&pWindow->csReady);
    pWindow->bPosted = false;
    pWindow->bYielded = false;
    LeaveCriticalSection(&pWindow->csReady);
    ForgetDrainTimer(pWindow);
    DWORD dwStart = GetTickCount();
    if (!pWindow->bBusy) {
        pWindow->bBusy = true;
        pWindow->dwBusySince = dwStart;
    }
    ++pWindow->nDraining;
    for (bool bAny = false;; bAny = true) {
        // Sends handed over wait for the end of the message, or for a
        // millisecond or two of handlers at most.
        if (pWindow->pOutHead != nullptr && GetTickCount() - pWindow->dwOutSince >= kOutWaitMs) {
            WakeQueuedSends(pWindow);
        }
        if (bAny && GetTickCount() - dwStart >= kDrainSliceMs && AnyListed(pWindow)) {
            if ((GetTickCount() - pWindow->dwBusySince >= kBusyMs || OthersWaiting()) &&
                SetTimer(hWnd, kDrainTimerId, kDrainTimerMs, nullptr) != 0) {
                if (!pWindow->bTimerSet) {
                    pWindow->bTimerSet = true;
                    ++g_nDrainTimers;
                }
                pWindow->bBusy = false;
                EnterCriticalSection(&pWindow->csReady);
                pWindow->bYielded = true;
                pWindow->dwYieldTick = GetTickCount();
                LeaveCriticalSection(&pWindow->csReady);
                break;
            }
            if (PostDrain(pWindow, hWnd)) {
                break;
            }
        }
        CSocketThreadState* pState = TakeListedState(pWindow);
        if (pState == nullptr) {
            pWindow->bBusy = false;
            break;
        }
        // Once an engine is gone (its client released, perhaps inside the
        // call just made) the rest of its blocks is freed undelivered.
        if (DeliverNext(pState)) {
            // Still listed: its place goes to the end of the line.
            EnterCriticalSection(&pWindow->csReady);
            ListLocked(pWindow, pState);
            LeaveCriticalSection(&pWindow->csReady);
        } else {
            pState->ReleaseRef();
        }
    }
    --pWindow->nDraining;
    WakeQueuedSends(pWindow);
    ReleaseThreadWindow(pWindow);
}

// csReady held: entries whose engine reads their socket no longer go,
// with their references.
void PruneReadHereLocked(ThreadWindow* pWindow)
{
    for (ReadHereEntry& entry : pWindow->aReadHere) {
        if (entry.pState != nullptr && entry.pState->hReadHere.load() != entry.hSocket) {
            entry.pState->ReleaseRef();
            entry.pState = nullptr;
            entry.hSocket = INVALID_SOCKET;
        }
    }
}

// The engine whose socket hSocket is read on this thread, with a
// reference for the caller; null when none is.
CSocketThreadState* FindReadHere(ThreadWindow* pWindow, SOCKET hSocket)
{
    CSocketThreadState* pFound = nullptr;
    EnterCriticalSection(&pWindow->csReady);
    PruneReadHereLocked(pWindow);
    for (ReadHereEntry& entry : pWindow->aReadHere) {
        if (entry.pState != nullptr && entry.hSocket == hSocket) {
            pFound = entry.pState;
            pFound->AddRef();
            break;
        }
    }
    LeaveCriticalSection(&pWindow->csReady);
    return pFound;
}

// csRead held: the socket goes back to its I/O thread, which ends the
// connection with what the last read here said.
void GiveBackEnded(CSocketThreadState* pState, HWND hWnd, int nResult, int nError)
{
    pState->bReadHereEnded = true;
    pState->nReadHereResult = nResult;
    pState->nReadHereError = nError;
    pState->GiveReadingBackLocked(hWnd);
}

// What has come on a socket read on this thread, one piece of at most
// 10240 bytes into the engine's queue, as its I/O thread would queue it.
// The socket goes back to its I/O thread when the connection is to end,
// when the piece filled up (a stream: the I/O thread reads it in bigger
// receives), when the bound is reached or memory is short. csRead held.
// True when a block was queued.
bool ReadHereLocked(CSocketThreadState* pState, HWND hWnd, SOCKET hSocket, bool bCloseNotice, bool* pbTell)
{
    CNetClient* pOwner = pState->pOwner.load();
    EnterCriticalSection(&pState->csQueue);
    bool bRoom = pState->HasRoom(CSocketThreadState::PIECE_SIZE);
    LeaveCriticalSection(&pState->csQueue);
    SocketEventBlock* pBlock = nullptr;
    if (pOwner != nullptr && pState->bExit.load() == 0 && pState->bWindowGone.load() == 0 && bRoom) {
        pBlock = NewDataBlock(CSocketThreadState::PIECE_SIZE);
    }
    if (pBlock == nullptr) {
        pState->GiveReadingBackLocked(hWnd);
        return false;
    }
    const int nReceived = recv(hSocket, pBlock->pData, CSocketThreadState::PIECE_SIZE, 0);
    const int nError = nReceived == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (nReceived == SOCKET_ERROR && nError == WSAEWOULDBLOCK) {
        FreeEventBlock(pBlock);
        return false;
    }
    if (nReceived <= 0) {
        FreeEventBlock(pBlock);
        GiveBackEnded(pState, hWnd, nReceived, nError);
        return false;
    }
    pBlock->pClient = pOwner;
    pBlock->nDataLen = nReceived;
    if (!pState->Push(pBlock, false, pbTell)) {
        // Dropping the bytes would corrupt the stream: the connection ends
        // as after a receive whose bytes could not be handed over.
        FreeEventBlock(pBlock);
        GiveBackEnded(pState, hWnd, nReceived, WSAENOBUFS);
        return false;
    }
    // After the close notice (which comes once) the end is still to be
    // read: its I/O thread reads on until it finds it.
    if (nReceived == CSocketThreadState::PIECE_SIZE || bCloseNotice) {
        pState->GiveReadingBackLocked(hWnd);
    }
    return true;
}

void ReadHere(ThreadWindow* pWindow, HWND hWnd, SOCKET hSocket, LPARAM lNotice)
{
    CSocketThreadState* pState = FindReadHere(pWindow, hSocket);
    if (pState == nullptr) {
        return;
    }
    bool bStepAside = false;
    const DWORD dwNow = GetTickCount();
    if (dwNow - pWindow->dwReadHereLook >= kReadHereLookMs) {
        pWindow->dwReadHereLook = dwNow;
        bStepAside = OthersWaiting();
    }
    bool bTell = false;
    bool bQueued = false;
    EnterCriticalSection(&pState->csRead);
    if (pState->hReadHere.load() == hSocket) {
        if (bStepAside) {
            pState->GiveReadingBackLocked(hWnd);
        } else {
            bQueued = ReadHereLocked(pState, hWnd, hSocket, WSAGETSELECTEVENT(lNotice) == FD_CLOSE, &bTell);
        }
    }
    const bool bGivenBack = pState->hReadHere.load() != hSocket;
    LeaveCriticalSection(&pState->csRead);
    if (bTell) {
        ListForDrain(pWindow, pState);
    }
    if (bGivenBack) {
        pState->WakeAttempts();
    }
    pState->ReleaseRef();
    if (!bQueued) {
        return;
    }
    // Delivered now, as the drain message would (one at a time on its way
    // stays true); after a step aside the drain's timer comes first, and
    // inside a handler that pumps, the next drain message takes it.
    if (pWindow->bTimerSet) {
        return;
    }
    EnterCriticalSection(&pWindow->csReady);
    const bool bPosted = pWindow->bPosted;
    LeaveCriticalSection(&pWindow->csReady);
    if (pWindow->nDraining == 0 && !bPosted) {
        DrainWindow(pWindow, hWnd);
    } else {
        PostDrain(pWindow, hWnd);
    }
}

}  // namespace

bool ListReadHere(ThreadWindow* pWindow, CSocketThreadState* pState, SOCKET hSocket)
{
    // A list that no client holds is not a client thread's window.
    const unsigned nClients = pWindow->nClients.load();
    if (nClients == 0 || nClients > kReadHereSockets) {
        return false;
    }
    bool bListed = false;
    EnterCriticalSection(&pWindow->csReady);
    PruneReadHereLocked(pWindow);
    for (ReadHereEntry& entry : pWindow->aReadHere) {
        if (entry.pState == nullptr) {
            pState->AddRef();
            entry.pState = pState;
            entry.hSocket = hSocket;
            bListed = true;
            break;
        }
    }
    LeaveCriticalSection(&pWindow->csReady);
    return bListed;
}

bool MayQueueSend(ThreadWindow* pWindow)
{
    return pWindow != nullptr && pWindow->nDraining != 0 && pWindow->dwThreadId == GetCurrentThreadId() &&
           AnyListed(pWindow);
}

void ListQueuedSend(ThreadWindow* pWindow, CSocketThreadState* pState)
{
    if (pWindow == nullptr || pWindow->nDraining == 0 || pWindow->dwThreadId != GetCurrentThreadId()) {
        pState->WakeAttempts();
        return;
    }
    if (!pState->bOutListed) {
        if (pWindow->pOutHead == nullptr) {
            pWindow->dwOutSince = GetTickCount();
        }
        pState->bOutListed = true;
        pState->AddRef();
        pState->pNextOut = pWindow->pOutHead;
        pWindow->pOutHead = pState;
    }
}

void InitWindowList(ThreadWindow* pWindow)
{
    InitializeCriticalSection(&pWindow->csReady);
    pWindow->pReadyHead = pWindow->pReadyTail = nullptr;
    pWindow->bPosted = pWindow->bYielded = pWindow->bBusy = pWindow->bTimerSet = false;
    for (ReadHereEntry& entry : pWindow->aReadHere) {
        entry.hSocket = INVALID_SOCKET;
        entry.pState = nullptr;
    }
}

namespace {

// The window's drain is over for good: its timer goes, and the listed
// engines let go of their references, their blocks still queued.
void UnlistAll(ThreadWindow* pWindow)
{
    ForgetDrainTimer(pWindow);
    WakeQueuedSends(pWindow);
    // Sockets read here go back to their I/O threads, which end them: the
    // window's clients hear nothing more.
    EnterCriticalSection(&pWindow->csReady);
    ReadHereEntry aEntries[kReadHereSockets];
    memcpy(aEntries, pWindow->aReadHere, sizeof(aEntries));
    for (ReadHereEntry& entry : pWindow->aReadHere) {
        entry.hSocket = INVALID_SOCKET;
        entry.pState = nullptr;
    }
    LeaveCriticalSection(&pWindow->csReady);
    for (ReadHereEntry& entry : aEntries) {
        if (entry.pState != nullptr) {
            EnterCriticalSection(&entry.pState->csRead);
            if (entry.pState->hReadHere.load() == entry.hSocket) {
                entry.pState->GiveReadingBackLocked(pWindow->hWnd);
            }
            LeaveCriticalSection(&entry.pState->csRead);
            entry.pState->WakeAttempts();
            entry.pState->ReleaseRef();
        }
    }
    while (CSocketThreadState* pState = TakeListedState(pWindow)) {
        EnterCriticalSection(&pState->csQueue);
        pState->bListed = false;
        LeaveCriticalSection(&pState->csQueue);
        pState->ReleaseRef();
    }
}

}  // namespace

void EndWindowList(ThreadWindow* pWindow)
{
    UnlistAll(pWindow);
    DeleteCriticalSection(&pWindow->csReady);
}

CSocketThreadState* TakeListedState(ThreadWindow* pWindow)
{
    EnterCriticalSection(&pWindow->csReady);
    CSocketThreadState* pState = pWindow->pReadyHead;
    if (pState != nullptr) {
        pWindow->pReadyHead = pState->pNextReady;
        if (pWindow->pReadyHead == nullptr) {
            pWindow->pReadyTail = nullptr;
        }
        pState->pNextReady = nullptr;
    }
    LeaveCriticalSection(&pWindow->csReady);
    return pState;
}

void ListForDrain(ThreadWindow* pWindow, CSocketThreadState* pState)
{
    pState->AddRef();
    EnterCriticalSection(&pWindow->csReady);
    ListLocked(pWindow, pState);
    LeaveCriticalSection(&pWindow->csReady);
}

void DrainMessageRefused(ThreadWindow* pWindow)
{
    EnterCriticalSection(&pWindow->csReady);
    pWindow->bPosted = false;
    LeaveCriticalSection(&pWindow->csReady);
}

bool WantsDrainMessage(ThreadWindow* pWindow)
{
    EnterCriticalSection(&pWindow->csReady);
    // Right after the drain stepped aside the thread's other messages go
    // first: its timer, or a block queued after the gap, brings it back.
    bool bPost = !pWindow->bPosted && pWindow->pReadyHead != nullptr &&
                 (!pWindow->bYielded || GetTickCount() - pWindow->dwYieldTick >= kYieldGapMs);
    if (bPost) {
        pWindow->bPosted = true;
    }
    LeaveCriticalSection(&pWindow->csReady);
    return bPost;
}

LRESULT CALLBACK NetClientWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pWindow = reinterpret_cast<ThreadWindow*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    if (uMsg == WM_SOCKET_EVENT_BLOCK) {
        if (pWindow == nullptr) {
            return 0;
        }
        // A message posted before the drain stepped aside is not taken up
        // within the gap: the thread's other messages go first.
        EnterCriticalSection(&pWindow->csReady);
        bool bEarly = pWindow->bYielded && GetTickCount() - pWindow->dwYieldTick < kYieldGapMs;
        if (bEarly) {
            pWindow->bPosted = false;
        }
        LeaveCriticalSection(&pWindow->csReady);
        if (!bEarly) {
            DrainWindow(pWindow, hWnd);
        }
        return 0;
    } else if (uMsg == WM_SOCKET_READABLE) {
        if (pWindow != nullptr) {
            ReadHere(pWindow, hWnd, static_cast<SOCKET>(wParam), lParam);
        }
        return 0;
    } else if (uMsg == WM_TIMER && wParam == kDrainTimerId) {
        // The drain stepped aside and comes back.
        KillTimer(hWnd, wParam);
        if (pWindow != nullptr && pWindow->bTimerSet) {
            DrainWindow(pWindow, hWnd);
        }
        return 0;
    } else if (uMsg == WM_NCDESTROY) {
        // The window goes before its clients (a host may destroy it): no
        // drain will come, so the messages on their way let go of their
        // states, and the attempts learn that nobody takes their blocks any
        // more. A later client of the thread gets a new window.
        EnterCriticalSection(&g_csClientList);
        for (CNetClient* pClient : g_ClientList) {
            CSocketThreadState* pState = pClient->GetWindow() == hWnd ? pClient->EngineState() : nullptr;
            if (pState != nullptr) {
                pState->bWindowGone.store(1);
                pState->WakeAttempts();
            }
        }
        if (pWindow != nullptr) {
            UnlistAll(pWindow);
            EnterCriticalSection(&pWindow->csReady);
            pWindow->bPosted = true;  // no drain ever comes again
            LeaveCriticalSection(&pWindow->csReady);
            pWindow->hWnd = nullptr;
            SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
        }
        LeaveCriticalSection(&g_csClientList);
        MSG msg;
        while (PeekMessageA(&msg, hWnd, WM_SOCKET_EVENT_BLOCK, WM_SOCKET_READABLE, PM_REMOVE)) {
            if (msg.message == WM_SOCKET_START_FAILED) {
                reinterpret_cast<CSocketThreadState*>(msg.wParam)->ReleaseRef();
            }
        }
    } else if (uMsg >= g_uHookFirst.load() && uMsg <= g_uHookLast.load() && g_pfnWindowHook.load() != nullptr) {
        g_pfnWindowHook.load()(uMsg, wParam, lParam);
        return 0;
    } else if (uMsg == WM_SOCKET_START_FAILED) {
        EnterCriticalSection(&g_csClientList);
        auto* pState = reinterpret_cast<CSocketThreadState*>(wParam);
        CNetClient* pClient = pState->pOwner.load();
        if (pClient != nullptr && IsRegistered(pClient) && pClient->EngineState() == pState) {
            // lParam: why, when the process could not give the attempt
            // what it needs; else a failed connect as any other.
            pClient->OnConnect(lParam != 0 ? static_cast<int>(lParam) : 1);
        }
        LeaveCriticalSection(&g_csClientList);
        pState->ReleaseRef();
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}
