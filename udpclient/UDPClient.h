// The asynchronous UDP client: no thread of its own, datagrams announced
// by window messages on the host's thread.
#pragma once

#include "host/HostLookup.h"
#include "udpclient/SocketBase.h"

class CUDPClient : public CSocketBase, public CHostLookup, public IAsyncSocketHandler {
public:
    CUDPClient();
    ~CUDPClient() override;

    // INetSocket
    int Initialize() override { return 1; }
    int Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler) override;
    int Connect(ULONG ulHostIP, USHORT ushPort) override;
    int Connect(LPCTSTR lpszHost, USHORT ushPort) override;
    int Disconnect() override;
    int Send(const char* pData, int nLen) override;
    int IsThreadQuit() override { return 1; }

    // IHostLookupHandler (on the resolver's thread)
    int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) override;
    int OnHostLookupFail(int nError) override;

    // IAsyncSocketHandler (from the window procedure)
    void OnRead(SOCKET s, int nError) override;
    void OnClose(SOCKET s, int nError) override;
    void OnConnect(SOCKET s, int nError) override;

protected:
    IAsyncSocketHandler* GetAsyncSocketHandler() override { return this; }

    int GetPendingDataLen();
    const char* IPToText(ULONG ulIP);
    int SetHostIP(const char* pszIP);

private:
    void FireOnConnectFail(int nError);
};
