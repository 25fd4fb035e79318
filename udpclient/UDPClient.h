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
    // Whether this read should wait for the thread's other messages first.
    bool StepAside(DWORD dwNow);
    void StartFlood(DWORD dwNow);

    // A flood: reads one after another, the thread never free in between
    // but when this client stepped aside. A turn: its reads since the
    // thread was last free.
    bool m_bReading;
    DWORD m_dwLastReadEnd;
    DWORD m_dwTurnSince;
    DWORD m_dwLastLook;
    DWORD m_dwFloodSince;
    int m_nFloodReads;
    int m_nFloodSteps;
    // Reads that found the receive buffer full (the system drops what
    // arrives then), and datagrams taken off the socket that could not be
    // delivered, in this flood.
    int m_nFloodFull;
    int m_nFloodDropped;
    // SO_RCVBUF as the socket has it, read once a flood (0: not yet, -1:
    // could not be read).
    int m_nSocketRecvBuf;
    // Set while a callback runs: the host may release the client inside it.
    bool* m_pbGone;
};
