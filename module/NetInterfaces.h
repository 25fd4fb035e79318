// The object interfaces a host sees: their slot order is the contract
// with hosts built separately, so never reorder, insert or overload here.
#pragma once

#include <windows.h>

struct PROXYINFO;

enum : unsigned int {
    OBJTYPE_TCP_CLIENT = 0x3000001,
    OBJTYPE_UDP_CLIENT = 0x3000002,
    OBJTYPE_SOCK5_PROXY = 0x3000003,
    OBJTYPE_HTTP_PROXY = 0x3000005,
    OBJTYPE_THREAD_UDP_CLIENT = 0x3000006,
};

// Connection states shared by CNetClient and CSocketBase.
enum {
    STATUS_IDLE = 0,
    STATUS_CREATED = 1,
    STATUS_CONNECTING = 2,
    STATUS_CONNECTED = 3,
    STATUS_CLOSED = 4,
};

class INetEventHandler {
public:
    virtual int Initialize() = 0;                               // slot 0
    virtual int OnConnectSuccess() = 0;                         // slot 1
    virtual int OnConnectFail(int nError) = 0;                  // slot 2
    virtual int OnReceived(const char* pData, int nLen) = 0;    // slot 3
    virtual int OnClosed(int nReason) = 0;                      // slot 4
};

class INetObject {
public:
    virtual int Initialize() = 0;                               // slot 0
    virtual unsigned int GetObjectType() = 0;                   // slot 1
    virtual void Release() = 0;                                 // slot 2
};

class INetSocket : public INetObject {
public:
    virtual int Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler) = 0;  // slot 3
    virtual int Connect(ULONG ulHostIP, USHORT ushPort) = 0;                         // slot 4
    virtual int Connect(LPTSTR lpszHost, USHORT ushPort) = 0;                        // slot 5
    virtual int Disconnect() = 0;                                                    // slot 6
    virtual int Send(const char* pData, int nLen) = 0;                               // slot 7
    virtual int IsThreadQuit() = 0;                                                  // slot 8
};

extern "C" {
INetSocket* __cdecl CreateObject(unsigned int nType);
void* __cdecl CreateTestObject();
}
