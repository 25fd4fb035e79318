// The threaded TCP/UDP client: socket work on a CSocketThread worker,
// events delivered on the creating thread through a hidden window.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "host/HostLookup.h"
#include "module/NetInterfaces.h"
#include "module/WinsockRef.h"

class CSocketThread;
struct CSocketThreadState;
struct ThreadWindow;

class CNetClient : public INetSocket, public CHostLookup, public CWinsockRef {
public:
    enum { MODE_TCP = 1, MODE_UDP = 2 };

    explicit CNetClient(int nMode);
    ~CNetClient() override;

    // INetSocket
    int Initialize() override { return 1; }
    unsigned int GetObjectType() override;
    void Release() override;
    int Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler) override;
    int Connect(ULONG ulHostIP, USHORT ushPort) override;
    int Connect(LPCTSTR lpszHost, USHORT ushPort) override;
    int Disconnect() override;
    int Send(const char* pData, int nLen) override;
    int IsThreadQuit() override;
    // Behind the destructor's two entries (GCC gives a virtual destructor a
    // complete and a deleting one, slots 9 and 10).
    virtual int AttachSocketThread();  // slot 11
    virtual int CloseSocket();         // slot 12

    // IHostLookupHandler (on the resolver's thread)
    int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) override;
    int OnHostLookupFail(int nError) override;

    // From the event window's dispatch, on the client's thread.
    void OnConnect(int nError);
    void OnRead(const char* pData, int nLen);
    // nError: 0 when the peer closed in order, else the error that ended
    // the connection (WSAENOBUFS: received bytes could not be handed over).
    void OnClose(int nError);

    int GetStatus() const { return m_nStatus; }
    // The last connection ended with bytes of the peer lost here: what the
    // peer said last never reached the handler.
    bool LostReceivedBytes() const { return m_bBytesLost; }
    HWND GetWindow() const { return m_hWnd; }
    // The engine's shared state, null without an engine.
    CSocketThreadState* EngineState() const;

private:
    int CreateEventWindow();
    void FireOnConnectFail(int nError);
    void FireOnDisconnect(int nReason);
    void Cleanup();
    void TraceLine(const char* pszFormat, ...);
    void ErrorLine(const char* pszFormat, ...);

    INetEventHandler* m_pEventHandler;
    int m_bShowTrace;
    int m_bShowError;
    int m_nStatus;
    ULONG m_ulHostIP;
    USHORT m_ushPort;
    HWND m_hWnd;
    CSocketThread* m_pSocketThread;
    int m_nMode;
    bool m_bBytesLost;
    // The hidden window of the creating thread, shared with the thread's
    // other clients; null without one.
    ThreadWindow* m_pWindow;
};
