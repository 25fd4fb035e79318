#include "netclient/ClientRegistry.h"

#include <algorithm>

#include "host/HostServices.h"
#include "netclient/NetClient.h"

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
