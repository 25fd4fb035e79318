#include "netclient/ClientRegistry.h"

#include <algorithm>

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
            pClient->OnClose(pBlock->bClosed == BLOCK_CLOSED_BYTES_LOST);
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
// other messages in; the rest follow with the message posted again.
const int kDrainBatch = 16;

}  // namespace

void DrainEventBlocks(HWND hWnd, CSocketThreadState* pState)
{
    for (int nDelivered = 0;; ++nDelivered) {
        // Once the engine is gone (the client released, perhaps inside the
        // call just made) the rest is freed here, undelivered, at once.
        if (nDelivered == kDrainBatch && pState->pOwner.load() != nullptr && !pState->IsEmpty() &&
            PostMessageA(hWnd, WM_SOCKET_EVENT_BLOCK, reinterpret_cast<WPARAM>(pState), 0)) {
            return;  // the reference goes with the new message
        }
        SocketEventBlock* pBlock = pState->Pop();
        if (pBlock == nullptr) {
            break;
        }
        EnterCriticalSection(&g_csClientList);
        DispatchEventBlock(pBlock, pState);
        LeaveCriticalSection(&g_csClientList);
    }
    pState->ReleaseRef();
}

LRESULT CALLBACK NetClientWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_SOCKET_EVENT_BLOCK) {
        DrainEventBlocks(hWnd, reinterpret_cast<CSocketThreadState*>(wParam));
    } else if (uMsg == WM_SOCKET_START_FAILED) {
        EnterCriticalSection(&g_csClientList);
        CNetClient* pClient = reinterpret_cast<CNetClient*>(wParam);
        if (IsRegistered(pClient)) {
            pClient->OnConnect(1);
        }
        LeaveCriticalSection(&g_csClientList);
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}
