#include "netclient/ClientRegistry.h"

#include <algorithm>

#include "host/HostServices.h"
#include "netclient/NetClient.h"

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

LRESULT CALLBACK NetClientWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_SOCKET_EVENT_BLOCK) {
        EnterCriticalSection(&g_csClientList);
        DispatchEventBlock(reinterpret_cast<SocketEventBlock*>(wParam));
        LeaveCriticalSection(&g_csClientList);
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
