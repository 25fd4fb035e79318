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

}  // namespace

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
        free(pWindow);
        LeaveCriticalSection(&g_csClientList);
        return nullptr;
    }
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
        // What is still queued for the window lets go of its engines' states
        // as the window goes (WM_NCDESTROY).
        if (pWindow->hWnd != nullptr && IsWindow(pWindow->hWnd)) {
            DestroyWindow(pWindow->hWnd);
        }
        UnregisterClassA(pWindow->szClass, nullptr);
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

void DispatchEventBlock(SocketEventBlock* pBlock, const CSocketThreadState* pState)
{
    // The client may release itself inside a call: nothing of it is touched
    // afterwards, and the block is ours, not the client's. Once its engine
    // is gone the rest of the block is not delivered, even should another
    // client have come to live at the same address.
    CNetClient* pClient = pBlock->pClient;
    auto stillThere = [&] { return pState->pOwner.load() != nullptr && IsRegistered(pClient); };
    if (stillThere()) {
        if (pBlock->bRecvEvent == 0) {
            pClient->OnConnect(pBlock->bConnected != 0 ? 0 : 1);
        } else if (pBlock->bClosed != 0) {
            pClient->OnClose(pBlock->bConnected);
        } else {
            // One receive, at most 10240 bytes per call, in stream order.
            for (int nOffset = 0; nOffset < pBlock->nDataLen; nOffset += CSocketThreadState::PIECE_SIZE) {
                if (nOffset > 0 && !stillThere()) {
                    break;
                }
                int nLeft = pBlock->nDataLen - nOffset;
                pClient->OnRead(pBlock->pData + nOffset, nLeft < CSocketThreadState::PIECE_SIZE ? nLeft : CSocketThreadState::PIECE_SIZE);
            }
        }
    }
    FreeEventBlock(pBlock);
}

namespace {

// Blocks delivered per drain message before the window lets the thread's
// other messages in; the rest follow with the message posted again. A
// slow host ends the batch sooner, after kDrainSliceMs.
const int kDrainBatch = 16;
const DWORD kDrainSliceMs = 10;
// Posted messages always come before input, painting and timers, and a
// PeekMessage loop ends only on an empty queue: when any of those waits,
// or after kBusyMs of blocks without a pause, the drain steps aside and
// comes back through its timer (or the next block after a short gap).
const DWORD kBusyMs = 50;
// Each engine's drain timer on its thread's window: the state's address
// is its id, so the clients sharing the window keep timers of their own.
UINT_PTR DrainTimerId(const CSocketThreadState* pState) { return reinterpret_cast<UINT_PTR>(pState); }
const UINT kDrainTimerMs = USER_TIMER_MINIMUM;

// Drain timers set, in the whole process: while any is, a waiting timer may
// be one of them, and only the kBusyMs rule makes room for the host's own.
std::atomic<LONG> g_nDrainTimers{0};

bool OthersWaiting()
{
    UINT uKinds = QS_INPUT | QS_PAINT | QS_HOTKEY | (g_nDrainTimers.load() == 0 ? QS_TIMER : 0);
    return HIWORD(GetQueueStatus(uKinds)) != 0;
}

void ForgetDrainTimer(HWND hWnd, CSocketThreadState* pState)
{
    KillTimer(hWnd, DrainTimerId(pState));
    if (pState->bTimerSet) {
        pState->bTimerSet = false;
        --g_nDrainTimers;
    }
}

}  // namespace

void DrainEventBlocks(HWND hWnd, CSocketThreadState* pState)
{
    if (pState->bTimerSet) {
        // A drain message came first: the timer is not needed any more.
        ForgetDrainTimer(hWnd, pState);
    }
    DWORD dwStart = GetTickCount();
    if (!pState->bBusy) {
        pState->bBusy = true;
        pState->dwBusySince = dwStart;
    }
    for (int nDelivered = 0;; ++nDelivered) {
        // Once the engine is gone (the client released, perhaps inside the
        // call just made) the rest is freed here, undelivered, at once.
        if ((nDelivered == kDrainBatch || (nDelivered > 0 && GetTickCount() - dwStart >= kDrainSliceMs)) &&
            pState->pOwner.load() != nullptr && !pState->IsEmpty()) {
            if (GetTickCount() - pState->dwBusySince >= kBusyMs || OthersWaiting()) {
                if (SetTimer(hWnd, DrainTimerId(pState), kDrainTimerMs, nullptr) != 0) {
                    pState->bTimerSet = true;
                    ++g_nDrainTimers;
                    pState->bBusy = false;
                    pState->StepAside();
                    break;
                }
            } else if (PostMessageA(hWnd, WM_SOCKET_EVENT_BLOCK, reinterpret_cast<WPARAM>(pState), 0)) {
                return;  // the reference goes with the new message
            }
        }
        SocketEventBlock* pBlock = pState->Pop();
        if (pBlock == nullptr) {
            pState->bBusy = false;
            break;
        }
        EnterCriticalSection(&g_csClientList);
        DispatchEventBlock(pBlock, pState);
        LeaveCriticalSection(&g_csClientList);
    }
    pState->ReleaseRef();
}

void StopDrainTimer(HWND hWnd, CSocketThreadState* pState)
{
    if (pState != nullptr && pState->bTimerSet) {
        ForgetDrainTimer(hWnd, pState);
    }
}

namespace {

// The engine of a registered client of this window whose state is pState
// (given as a number that may name a state long gone), or null.
CSocketThreadState* LiveStateOf(HWND hWnd, UINT_PTR pState)
{
    for (CNetClient* pClient : g_ClientList) {
        CSocketThreadState* pLive = pClient->EngineState();
        if (pLive != nullptr && DrainTimerId(pLive) == pState && pClient->GetWindow() == hWnd) {
            return pLive;
        }
    }
    return nullptr;
}

}  // namespace

LRESULT CALLBACK NetClientWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_SOCKET_EVENT_BLOCK) {
        DrainEventBlocks(hWnd, reinterpret_cast<CSocketThreadState*>(wParam));
    } else if (uMsg == WM_TIMER) {
        // A drain stepped aside: the client's engine, if it is still there,
        // holds the state for as long as this takes.
        KillTimer(hWnd, wParam);
        EnterCriticalSection(&g_csClientList);
        CSocketThreadState* pState = LiveStateOf(hWnd, wParam);
        if (pState != nullptr && pState->bTimerSet) {
            ForgetDrainTimer(hWnd, pState);
            pState->AddRef();
            EnterCriticalSection(&pState->csQueue);
            pState->bDrainPosted = true;
            pState->bYielded = false;
            LeaveCriticalSection(&pState->csQueue);
            LeaveCriticalSection(&g_csClientList);
            DrainEventBlocks(hWnd, pState);
        } else {
            LeaveCriticalSection(&g_csClientList);
        }
        return 0;
    } else if (uMsg == WM_NCDESTROY) {
        // The window goes before its clients (a host may destroy it): no
        // drain will come, so the messages on their way let go of their
        // states, and the attempts learn that nobody takes their blocks any
        // more. A later client of the thread gets a new window.
        EnterCriticalSection(&g_csClientList);
        for (ThreadWindow* p = g_pThreadWindows; p != nullptr; p = p->pNext) {
            if (p->hWnd == hWnd) {
                p->hWnd = nullptr;
            }
        }
        for (CNetClient* pClient : g_ClientList) {
            CSocketThreadState* pState = pClient->GetWindow() == hWnd ? pClient->EngineState() : nullptr;
            if (pState != nullptr) {
                pState->bWindowGone.store(1);
                pState->WakeAttempts();
                StopDrainTimer(hWnd, pState);
            }
        }
        LeaveCriticalSection(&g_csClientList);
        MSG msg;
        while (PeekMessageA(&msg, hWnd, WM_SOCKET_EVENT_BLOCK, WM_SOCKET_START_FAILED, PM_REMOVE)) {
            reinterpret_cast<CSocketThreadState*>(msg.wParam)->ReleaseRef();
        }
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
