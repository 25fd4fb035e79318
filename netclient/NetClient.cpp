#include "netclient/NetClient.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "diag/DebugLog.h"
#include "module/NoThrow.h"
#include "netclient/ClientRegistry.h"
#include "netclient/SocketThread.h"

CNetClient::CNetClient(int nMode)
    : m_pEventHandler(nullptr), m_bShowTrace(0), m_bShowError(0), m_nStatus(STATUS_IDLE), m_ulHostIP(0),
      m_ushPort(0), m_hWnd(nullptr), m_pSocketThread(nullptr), m_nMode(nMode), m_bBytesLost(false), m_pWindow(nullptr)
{
    // Made inside CreateObject and a tunnel's Create: nothing may leave here
    // as an exception. A part that cannot be had is missing afterwards: a
    // client left out of the registry could never be told anything, so it
    // gets no engine either, and Create answers 0 as for a missing engine.
    bool bRegistered = NoThrow(false, [&] { return RegistryAdd(this); });
    // Both switches are read before the window is made, because a failing CreateEventWindow
    // reports through ErrorLine, which tests them.
    m_bShowTrace = ReadDebugSwitch("TCPCLIENT", "ShowTraceInfo");
    m_bShowError = ReadDebugSwitch("TCPCLIENT", "ShowErrorInfo");
    // A failure is not final here: m_hWnd stays null, and Create and Connect refuse on that.
    CreateEventWindow();
    srand(static_cast<unsigned>(time(nullptr)));
    if (bRegistered) {
        m_pSocketThread = NoThrow<CSocketThread*>(nullptr, [&] { return new (std::nothrow) CSocketThread(nMode); });
        // An engine without its shared state could never report an attempt.
        if (m_pSocketThread != nullptr && m_pSocketThread->State() == nullptr) {
            delete m_pSocketThread;
            m_pSocketThread = nullptr;
        }
    }
}

CNetClient::~CNetClient()
{
    // The resolver goes first: a lookup answering on its thread must not
    // find the client half destroyed.
    ReleaseResolver();
    // The engine clears its owner before it stops its attempts, so none of them posts for this
    // client any more.
    delete m_pSocketThread;
    // Cleanup still calls CloseSocket and perhaps Disconnect; with the pointer null both return at
    // once.
    m_pSocketThread = nullptr;
    RegistryRemove(this);
    Cleanup();
}

void CNetClient::TraceLine(const char* pszFormat, ...)
{
    if (!m_bShowTrace) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    WriteFramedLineV("TRACE:NetClient %s", pszFormat, args);
    va_end(args);
}

// The trace switch brings the error lines too; the error switch alone leaves trace lines out.
void CNetClient::ErrorLine(const char* pszFormat, ...)
{
    if (!m_bShowError && !m_bShowTrace) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    WriteFramedLineV("ERROR:NetClient %s", pszFormat, args);
    va_end(args);
}

// Takes a share of the calling thread's window, so events arrive on the thread that constructs the
// client. Cleanup gives the share back.
int CNetClient::CreateEventWindow()
{
    m_pWindow = AcquireThreadWindow();
    if (m_pWindow == nullptr) {
        GetLastError();
        ErrorLine("createwindow fail!\n");
        return 0;
    }
    m_hWnd = m_pWindow->hWnd;
    return 1;
}

unsigned int CNetClient::GetObjectType()
{
    return m_nMode == MODE_UDP ? OBJTYPE_THREAD_UDP_CLIENT : OBJTYPE_TCP_CLIENT;
}

// Does not wait for running attempts: they hold their own reference to the engine's shared state.
// A host that must know they have ended asks IsThreadQuit first.
void CNetClient::Release()
{
    NoThrowVoid([&] {
        delete this;
    });
}

// Must come before Start, which copies the engine's window handle into each attempt.
int CNetClient::AttachSocketThread()
{
    return NoThrow(0, [&] {
        if (m_pSocketThread == nullptr) {
            return 0;
        }
        m_pSocketThread->SetOwner(this, m_pWindow, m_hWnd);
        return 1;
    });
}

// Answers 0 in either case, so the result tells nothing. Stop only raises the exit flag and wakes
// the attempts; status and handler stay as they are.
int CNetClient::CloseSocket()
{
    return NoThrow(0, [&] {
        if (m_pSocketThread == nullptr) {
            return 0;
        }
        TraceLine("CloseSocket is invoked\n");
        m_pSocketThread->Stop();
        return 0;
    });
}

int CNetClient::Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    return NoThrow(0, [&] {
        TraceLine("create is invoked\n");
        // A refused Create leaves the status IDLE, so it may be tried again; after a successful
        // one this test turns further calls away.
        if (m_nStatus != STATUS_IDLE) {
            ErrorLine("please don't create twice!\n");
            return 0;
        }
        m_pEventHandler = pEventHandler;
        if (pEventHandler == nullptr) {
            ErrorLine("create with null eventhandler\n");
        }
        // Without its window the client could never tell the host anything
        // (a busy host may have used up its window handles): refused.
        if (m_hWnd == nullptr) {
            ErrorLine("create without a window\n");
            return 0;
        }
        if (AttachSocketThread() == 1) {
            m_nStatus = STATUS_CREATED;
            return 1;
        }
        return 0;
    });
}

int CNetClient::Connect(LPCTSTR lpszHost, USHORT ushPort)
{
    return NoThrow(0, [&] {
        TraceLine("connect with string host %s:%u\n", lpszHost != nullptr ? lpszHost : "(null)", ushPort);
        if (lpszHost == nullptr || m_nStatus != STATUS_CREATED) {
            ErrorLine("status error to connect %d\n", m_nStatus);
            return 0;
        }
        // Neither names a peer (an empty text would reach 0.0.0.0, which is
        // loopback): refused before anything starts.
        if (lpszHost[0] == '\0' || ushPort == 0) {
            ErrorLine("connect without a host or port\n");
            return 0;
        }
        char szHost[260];
        strncpy(szHost, lpszHost, sizeof(szHost) - 1);
        szHost[sizeof(szHost) - 1] = '\0';
        ULONG ulHostIP = inet_addr(szHost);
        if (ulHostIP != INADDR_NONE) {
            return Connect(ulHostIP, ushPort);
        }
        m_ushPort = ushPort;
        LookupHost(lpszHost);
        return 1;
    });
}

int CNetClient::Connect(ULONG ulHostIP, USHORT ushPort)
{
    return NoThrow(0, [&] {
        // No window: a worker could hand nothing over, so none starts.
        if (m_pSocketThread == nullptr || m_hWnd == nullptr) {
            return 0;
        }
        if (ushPort == 0) {
            ErrorLine("connect without a host or port\n");
            return 0;
        }
        TraceLine("Connect with ulHostIP %u:%u\n", static_cast<unsigned>(ulHostIP), ushPort);
        m_ulHostIP = ulHostIP;
        m_ushPort = ushPort;
        m_nStatus = STATUS_CONNECTING;
        return m_pSocketThread->Start(ulHostIP, ushPort);
    });
}

int CNetClient::OnHostLookupSuccess(const ULONG* pIPs, int nIPNum)
{
    return NoThrow(0, [&] {
        if (nIPNum <= 0 || pIPs == nullptr) {
            // A name with no IPv4 address ends the attempt as a failed
            // lookup does: the host hears one ending, now.
            ErrorLine("OnHostLookupSuccess nIPNum=%d\n", nIPNum);
            FireOnConnectFail(WSAHOST_NOT_FOUND);
            return 0;
        }
        ULONG ulIP = pIPs[rand() % nIPNum];
        TraceLine("OnHostLookupSuccess ulIP=[%u]\n", static_cast<unsigned>(ulIP));
        Connect(ulIP, m_ushPort);
        return 1;
    });
}

// The status is still CREATED here, as a lookup does not change it, so the host may call Connect
// again.
int CNetClient::OnHostLookupFail(int nError)
{
    return NoThrow(0, [&] {
        TraceLine("OnHostLookupFail error=[%d]\n", nError);
        FireOnConnectFail(nError);
        return 1;
    });
}

void CNetClient::FireOnConnectFail(int nError)
{
    TraceLine("FireOnConnectFail\n");
    if (m_pEventHandler != nullptr) {
        m_pEventHandler->OnConnectFail(nError);
    }
}

void CNetClient::FireOnDisconnect(int nReason)
{
    TraceLine("FireOnDisconnect\n");
    if (m_pEventHandler != nullptr) {
        m_pEventHandler->OnClosed(nReason);
    }
}

void CNetClient::OnConnect(int nError)
{
    NoThrowVoid([&] {
        TraceLine("OnConnect %d\n", nError);
        if (m_nStatus != STATUS_CONNECTING) {
            ErrorLine("status error to onconnect : %d", m_nStatus);
        }
        if (nError == 0) {
            m_nStatus = STATUS_CONNECTED;
            if (m_pEventHandler != nullptr) {
                in_addr addr;
                // No byte swap: m_ulHostIP is in network order already, as inet_addr delivers it.
                addr.s_addr = m_ulHostIP;
                TraceLine("CNetClient::OnConnect OnConnect %s success!\n", inet_ntoa(addr));
                m_pEventHandler->OnConnectSuccess();
            }
            return;
        }
        // Set before the handler hears of the failure, so that a new Connect from inside
        // OnConnectFail passes the status test.
        m_nStatus = STATUS_CREATED;
        char* pszText = nullptr;
        // The system allocates the text, hence the LocalFree below. Inserts are ignored because no
        // arguments are passed for them.
        DWORD nChars = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(nError), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      reinterpret_cast<LPSTR>(&pszText), 0, nullptr);
        if (nChars != 0 && pszText != nullptr) {
            // The text goes in as an argument, so a percent sign in it is not read as a format.
            ErrorLine("%s", pszText);
        } else {
            ErrorLine("system error %d\n", nError);
        }
        if (pszText != nullptr) {
            LocalFree(pszText);
        }
        FireOnConnectFail(nError);
    });
}

void CNetClient::OnRead(const char* pData, int nLen)
{
    NoThrowVoid([&] {
        TraceLine("OnRead %d\n", nLen);
        // CLOSED is accepted as well, since blocks queued before the close may be delivered after
        // it. Any other status is logged, yet the bytes are still passed on.
        if (m_nStatus != STATUS_CONNECTED && m_nStatus != STATUS_CLOSED) {
            ErrorLine("status error to onread : %d\n", m_nStatus);
        }
        if (m_pEventHandler != nullptr) {
            m_pEventHandler->OnReceived(pData, nLen);
        }
    });
}

CSocketThreadState* CNetClient::EngineState() const
{
    return m_pSocketThread != nullptr ? m_pSocketThread->State() : nullptr;
}

void CNetClient::OnClose(int nError)
{
    NoThrowVoid([&] {
        TraceLine("onclose is invoked\n");
        // Recorded before the status test, so the loss is noted even when Disconnect has already
        // set CLOSED.
        m_bBytesLost = nError == WSAENOBUFS;
        if (m_nStatus != STATUS_CONNECTING && m_nStatus != STATUS_CONNECTED) {
            ErrorLine("status error to disconnect : %d", m_nStatus);
            return;
        }
        // Status and engine are settled before the handler is told, so a call back from OnClosed
        // finds the client closed.
        m_nStatus = STATUS_CLOSED;
        CloseSocket();
        FireOnDisconnect(nError);
    });
}

int CNetClient::Disconnect()
{
    return NoThrow(0, [&] {
        if (m_pSocketThread == nullptr) {
            return 0;
        }
        TraceLine("disconnect is invoked\n");
        // Dropped before the status test: even a refused Disconnect ends the events, and the host
        // gets no OnClosed for its own call.
        m_pEventHandler = nullptr;
        if (m_nStatus != STATUS_CONNECTING && m_nStatus != STATUS_CONNECTED) {
            ErrorLine("status error to disconnect : %d", m_nStatus);
            return 0;
        }
        m_nStatus = STATUS_CLOSED;
        m_pSocketThread->Stop();
        return 1;
    });
}

int CNetClient::Send(const char* pData, int nLen)
{
    return NoThrow(0, [&] {
        if (m_pSocketThread == nullptr) {
            return 0;
        }
        // For TCP this stays until all bytes are taken or an error stops it; 1 means that all nLen
        // bytes went, not that the peer has them.
        return m_pSocketThread->Send(pData, nLen);
    });
}

int CNetClient::IsThreadQuit()
{
    return NoThrow(0, [&] {
        if (m_pSocketThread == nullptr) {
            // No engine, so no worker: a host (or a tunnel) that waits for 1
            // before Release must get it, or it waits for ever.
            return 1;
        }
        // Merely asking silences the client, so a host should ask only once it is done with
        // events.
        m_pEventHandler = nullptr;
        // Earlier attempts count too: 1 comes only when none is running.
        return m_pSocketThread->IsThreadQuit();
    });
}

void CNetClient::Cleanup()
{
    TraceLine("cleanup is invoked\n");
    if (m_nStatus == STATUS_CONNECTING || m_nStatus == STATUS_CONNECTED) {
        Disconnect();
        ErrorLine("connection is alive when clan up!");
    }
    CloseSocket();
    m_nStatus = STATUS_IDLE;
    if (IsWindow(m_hWnd)) {
        // The window is the thread's: messages still on their way for this
        // client find its engine gone and free what they carry. The last
        // client of the thread ends the window and its class.
    } else {
        // "窗口句柄没有了，可能会造成内存泄漏!"
        ErrorLine("\xB4\xB0\xBF\xDA\xBE\xE4\xB1\xFA\xC3\xBB\xD3\xD0\xC1\xCB\xA3\xAC\xBF\xC9\xC4\xDC\xBB\xE1\xD4\xEC\xB3\xC9\xC4\xDA\xB4\xE6\xD0\xB9\xC2\xA9!");
    }
    // Comes after the last use of m_hWnd, since the last client's release destroys the window.
    ReleaseThreadWindow(m_pWindow);
    m_pWindow = nullptr;
    m_hWnd = nullptr;
}
