// The hidden event window of each CNetClient and the registry of live
// clients that decides whether a posted block is still deliverable.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <vector>

class CNetClient;

enum : UINT {
    WM_SOCKET_EVENT_BLOCK = 0x5D3,
    // A connect attempt whose worker could not be started; wParam is the client.
    WM_SOCKET_START_FAILED = 0x5D4,
};

// What a worker posts: six 32-bit fields, 24 bytes.
struct SocketEventBlock {
    CNetClient* pClient;
    int bConnected;
    int bRecvEvent;
    int bClosed;
    char* pData;
    int nDataLen;
};
static_assert(sizeof(SocketEventBlock) == 24, "SocketEventBlock is six 32-bit fields");

// The live clients in the order of their construction. Its growth reports
// a failure instead of throwing: a client is made inside CreateObject, which
// must give null, not an exception, when memory runs out.
class CClientList {
public:
    ~CClientList() { free(m_ppItems); }
    bool Add(CNetClient* pClient);
    void Remove(CNetClient* pClient);  // the first entry equal to pClient
    CNetClient* const* begin() const { return m_ppItems; }
    CNetClient* const* end() const { return m_ppItems + m_nCount; }

private:
    CNetClient** m_ppItems = nullptr;
    size_t m_nCount = 0;
    size_t m_nCapacity = 0;
};

extern CClientList g_ClientList;
extern CRITICAL_SECTION g_csClientList;
extern LONG g_nWindowIndex;

bool RegistryAdd(CNetClient* pClient);  // false when the list could not grow
void RegistryRemove(CNetClient* pClient);

LRESULT CALLBACK NetClientWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Delivers one block to its client if it is still registered, then frees it.
void DispatchEventBlock(SocketEventBlock* pBlock);
// Frees a block and its data through the MemoryFactory.
void FreeEventBlock(SocketEventBlock* pBlock);
