#include "netclient/ClientRegistry.h"

#include <algorithm>

#include "host/HostServices.h"
#include "netclient/NetClient.h"
#include "netclient/SocketThread.h"

std::vector<CNetClient*> g_ClientList;
CRITICAL_SECTION g_csClientList;
LONG g_nWindowIndex = 1;

namespace {

bool IsRegistered(CNetClient* pClient)
{
    return std::find(g_ClientList.begin(), g_ClientList.end(), pClient) != g_ClientList.end();
}

}  // namespace

void RegistryAdd(CNetClient* pClient)
{
    EnterCriticalSection(&g_csClientList);
    g_ClientList.push_back(pClient);
    LeaveCriticalSection(&g_csClientList);
}

void RegistryRemove(CNetClient* pClient)
{
    EnterCriticalSection(&g_csClientList);
    auto it = std::find(g_ClientList.begin(), g_ClientList.end(), pClient);
    if (it != g_ClientList.end()) {
        g_ClientList.erase(it);
    }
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

void DispatchEventBlock(SocketEventBlock* pBlock)
{
    // The client may release itself inside the call: nothing of it is
    // touched afterwards, and the block is ours, not the client's.
    CNetClient* pClient = pBlock->pClient;
    if (IsRegistered(pClient)) {
        if (pBlock->bRecvEvent == 0) {
            pClient->OnConnect(pBlock->bConnected != 0 ? 0 : 1);
        } else if (pBlock->bClosed != 0) {
            pClient->OnClose();
        } else {
            pClient->OnRead(pBlock->pData, pBlock->nDataLen);
        }
    }
    FreeEventBlock(pBlock);
}

namespace {

// Pieces delivered per drain message before the window lets the thread's
// other messages in; the rest follow with the message posted again.
const int kDrainBatch = 64;

}  // namespace

void DrainEventBlocks(HWND hWnd, CSocketThreadState* pState)
{
    for (int nDelivered = 0;; ++nDelivered) {
        // Once the engine is gone (released, perhaps inside the call just
        // made) its blocks are freed undelivered, even should another
        // client have come to live at the same address.
        bool bOwned = pState->pOwner.load() != nullptr;
        if (bOwned && nDelivered == kDrainBatch) {
            EnterCriticalSection(&pState->csQueue);
            bool bMore = pState->nCount != 0;
            LeaveCriticalSection(&pState->csQueue);
            if (bMore && PostMessageA(hWnd, WM_SOCKET_EVENT_BLOCK, reinterpret_cast<WPARAM>(pState), 0)) {
                return;  // the reference goes with the new message
            }
        }
        SocketEventBlock* pBlock = pState->Pop();
        if (pBlock == nullptr) {
            break;
        }
        if (bOwned) {
            EnterCriticalSection(&g_csClientList);
            DispatchEventBlock(pBlock);
            LeaveCriticalSection(&g_csClientList);
        } else {
            FreeEventBlock(pBlock);
        }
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
