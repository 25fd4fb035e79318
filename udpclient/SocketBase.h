// Base of the asynchronous socket objects: a non-blocking socket whose
// network events Windows Sockets posts to a hidden window of the object.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "diag/LogSwitch.h"
#include "module/NetInterfaces.h"
#include "module/WinsockRef.h"

enum { WM_ASYNC_SOCKET = 0x3344 };

// Shared by every object; the class stays registered while any window of it lives.
extern const char SOCKET_BASE_CLASS_NAME[];

// The largest IPv4 datagram: used when the socket cannot tell its own.
enum { UDP_MAX_MSG_SIZE = 65507 };

// The window procedure's way into the derived class. No destructor slot.
class IAsyncSocketHandler {
public:
    virtual void OnRead(SOCKET s, int nError) = 0;     // slot 0
    virtual void OnClose(SOCKET s, int nError) = 0;    // slot 1
    virtual void OnConnect(SOCKET s, int nError) = 0;  // slot 2

protected:
    ~IAsyncSocketHandler() {}
};

class CSocketBase : public INetSocket, public CWinsockRef, public CLogSwitch {
public:
    CSocketBase();
    virtual ~CSocketBase();  // slot 9

    int Initialize() override { return 1; }
    unsigned int GetObjectType() override { return OBJTYPE_UDP_CLIENT; }
    void Release() override;

    int CreateNotifyWindow();
    int RegisterWindowClass();
    int CreateSocket(int nType);
    int CloseSocket();
    int DestroyNotifyWindow();
    void Cleanup();
    void FireOnConnectSuccess();

    // Read-only views for hosts and tests of the same build.
    int GetStatus() const { return m_nStatus; }
    HWND GetWindow() const { return m_hWnd; }
    SOCKET GetSocket() const { return m_hSocket; }
    const char* GetHostIP() const { return m_szHostIP; }
    USHORT GetPort() const { return m_ushPort; }
    int GetRecvBufLen() const { return m_nRecvBufLen; }
    int GetSendBufLen() const { return m_nSendBufLen; }
    int GetMaxMsgSize() const { return m_nMaxMsgSize; }
    const char* GetRecvBuf() const { return m_pRecvBuf; }

    static LRESULT CALLBACK SocketBaseWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    // A read put off so that the thread's other messages get through comes
    // back as a read notification, through a timer of the window whose id
    // is the socket (as wParam is for WSAAsyncSelect). False when no timer
    // could be had.
    bool DeferRead();
    // Whether a put-off read is on its way: its timer goes (the read is
    // being taken up now, or the window goes).
    bool ForgetDeferredRead();
    // Any object's deferred read waiting, in the whole process: an expired
    // timer of the thread may then be one of ours rather than the host's.
    static bool AnyDeferredRead();

protected:
    // The derived object's own handler, stored as the window's user data.
    virtual IAsyncSocketHandler* GetAsyncSocketHandler() = 0;

    SOCKET m_hSocket;
    HWND m_hWnd;
    INetEventHandler* m_pEventHandler;
    int m_nRecvBufLen;
    int m_nSendBufLen;
    char* m_pRecvBuf;
    char m_szHostIP[16];
    char m_szIPText[16];
    USHORT m_ushPort;
    int m_nStatus;
    // SO_MAX_MSG_SIZE: no datagram sent or received is larger.
    int m_nMaxMsgSize;

private:
    bool m_bReadDeferred;
};
