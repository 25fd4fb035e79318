#include "udpclient/SocketBase.h"

#include <cstring>

#include "host/HostServices.h"
#include "module/NoThrow.h"

const char SOCKET_BASE_CLASS_NAME[] = "MARLIN_SOCKET_BASE_CLASS_NAME";

namespace {

const int SOCKET_TIMEOUT_MS = 2000;

// Deferred reads whose timer is set, in the whole process.
volatile LONG g_nDeferredReads = 0;

}  // namespace

CSocketBase::CSocketBase()
    : m_hSocket(INVALID_SOCKET), m_hWnd(nullptr), m_pEventHandler(nullptr), m_nRecvBufLen(1024),
      m_nSendBufLen(1024), m_pRecvBuf(nullptr), m_ushPort(0), m_nStatus(STATUS_IDLE),
      m_nMaxMsgSize(UDP_MAX_MSG_SIZE), m_bReadDeferred(false)
{
    memset(m_szHostIP, 0, sizeof(m_szHostIP));
    memset(m_szIPText, 0, sizeof(m_szIPText));
}

CSocketBase::~CSocketBase()
{
    // The derived destructor has cleaned up already: this run finds state 0
    // and only unregisters the class once more.
    Cleanup();
}

// The object must have been made with new, and the caller's pointer is dead once this returns.
void CSocketBase::Release()
{
    NoThrowVoid([&] { delete this; });
}

// Returns 1 only for a window made by this call. A call while the object still has its window
// gives 0, just like a failed creation.
int CSocketBase::CreateNotifyWindow()
{
    if (m_hWnd != nullptr) {
        return 0;
    }
    // Fails while another object's window of the class exists; then the
    // registration below fails too and the existing class serves.
    UnregisterClassA(SOCKET_BASE_CLASS_NAME, nullptr);
    RegisterWindowClass();
    m_hWnd = CreateWindowExA(0, SOCKET_BASE_CLASS_NAME, SOCKET_BASE_CLASS_NAME, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (m_hWnd == nullptr) {
        return 0;
    }
    // The user data is set before CreateSocket asks for events, so the first WM_ASYNC_SOCKET
    // already finds its handler.
    SetWindowLongA(m_hWnd, GWL_USERDATA, static_cast<LONG>(reinterpret_cast<LONG_PTR>(GetAsyncSocketHandler())));
    return 1;
}

int CSocketBase::RegisterWindowClass()
{
    WNDCLASSA wndClass;
    memset(&wndClass, 0, sizeof(wndClass));
    wndClass.lpfnWndProc = SocketBaseWndProc;
    wndClass.lpszClassName = SOCKET_BASE_CLASS_NAME;
    // Cleared first, so that an error left by an earlier call is not taken for one of this
    // registration in the check at the end.
    SetLastError(0);
    if (RegisterClassA(&wndClass) == 0) {
        return 0;
    }
    return GetLastError() == 0 ? 1 : 0;
}

// Each stage runs only if the ones before it succeeded. On failure the socket and buffer made so
// far stay in the members, and the caller has to run Cleanup. An existing socket is refused and
// left as it was.
int CSocketBase::CreateSocket(int nType)
{
    int ok = 1;
    if (m_hSocket != INVALID_SOCKET) {
        WriteLogLine(LOG_LEVEL_ERROR, "create socket when socket already exist");
        ok = 0;
    } else {
        m_hSocket = socket(AF_INET, nType, 0);
        if (m_hSocket == INVALID_SOCKET) {
            WriteLogLine(LOG_LEVEL_ERROR, "socket function error");
            ok = 0;
        }
    }

    if (ok) {
        u_long ulNonBlocking = 1;
        if (ioctlsocket(m_hSocket, FIONBIO, &ulNonBlocking) == SOCKET_ERROR) {
            WriteLogLine(LOG_LEVEL_ERROR, "ioctlsocket fail!");
            ok = 0;
        }
    }

    if (ok) {
        int nOptLen = sizeof(m_nRecvBufLen);
        if (getsockopt(m_hSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&m_nRecvBufLen), &nOptLen) ==
            SOCKET_ERROR) {
            WriteLogLine(LOG_LEVEL_ERROR, "getsockopt to get receive buf len fail!");
            m_nRecvBufLen = 1024;
        }
        WriteLogLine(LOG_LEVEL_TRACE, "getsockopt SO_RCVBUF:%d", m_nRecvBufLen);

        nOptLen = sizeof(m_nMaxMsgSize);
        // A size of zero or less counts as a failed query: Send caps its chunks with this value
        // and would make no progress with a cap of zero.
        if (getsockopt(m_hSocket, SOL_SOCKET, SO_MAX_MSG_SIZE, reinterpret_cast<char*>(&m_nMaxMsgSize), &nOptLen) ==
                SOCKET_ERROR ||
            m_nMaxMsgSize <= 0) {
            WriteLogLine(LOG_LEVEL_ERROR, "getsockopt to get max message size fail!");
            m_nMaxMsgSize = UDP_MAX_MSG_SIZE;
        }
        // A datagram larger than the buffer would be cut by the read: the
        // buffer holds the largest one, whatever SO_RCVBUF says.
        if (nType == SOCK_DGRAM && m_nRecvBufLen < m_nMaxMsgSize) {
            // With SO_RCVBUF at 8192 and a largest message of 65507, the buffer gets 65507 bytes.
            // OnRead offers m_nRecvBufLen to recvfrom, so the field must match the size allocated
            // below.
            m_nRecvBufLen = m_nMaxMsgSize;
        }

        IMemoryFactory* pFactory = GetMemoryFactory();
        if (pFactory != nullptr) {
            m_pRecvBuf = static_cast<char*>(pFactory->Alloc(this, static_cast<unsigned int>(m_nRecvBufLen)));
        }
        if (m_pRecvBuf == nullptr) {
            WriteLogLine(LOG_LEVEL_ERROR, "Alloc receive buffer fail");
            ok = 0;
        }
    }

    if (ok) {
        int nOptLen = sizeof(m_nSendBufLen);
        if (getsockopt(m_hSocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&m_nSendBufLen), &nOptLen) ==
            SOCKET_ERROR) {
            WriteLogLine(LOG_LEVEL_ERROR, "getsockopt to get send buf len fail!");
            m_nSendBufLen = 1024;
        }
        int nTimeout = SOCKET_TIMEOUT_MS;
        setsockopt(m_hSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&nTimeout), sizeof(nTimeout));
        setsockopt(m_hSocket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&nTimeout), sizeof(nTimeout));
        // Comes last, so that no event is requested before the receive buffer is there for OnRead
        // to fill.
        if (WSAAsyncSelect(m_hSocket, m_hWnd, WM_ASYNC_SOCKET, FD_READ | FD_CONNECT | FD_CLOSE) == SOCKET_ERROR) {
            WriteLogLine(LOG_LEVEL_ERROR, "WSAAsyncSelect function fail!");
            ok = 0;
        }
    }
    return ok;
}

int CSocketBase::CloseSocket()
{
    // Its timer is named after the socket.
    ForgetDeferredRead();
    if (m_hSocket != INVALID_SOCKET) {
        if (closesocket(m_hSocket) == SOCKET_ERROR) {
            WriteLogLine(LOG_LEVEL_ERROR, "closesocket function fail!");
        }
    }
    m_hSocket = INVALID_SOCKET;
    return 1;
}

bool CSocketBase::DeferRead()
{
    if (m_hWnd == nullptr || m_hSocket == INVALID_SOCKET ||
        SetTimer(m_hWnd, static_cast<UINT_PTR>(m_hSocket), USER_TIMER_MINIMUM, nullptr) == 0) {
        return false;
    }
    if (!m_bReadDeferred) {
        m_bReadDeferred = true;
        InterlockedIncrement(&g_nDeferredReads);
    }
    return true;
}

bool CSocketBase::ForgetDeferredRead()
{
    if (!m_bReadDeferred) {
        return false;
    }
    if (m_hWnd != nullptr && m_hSocket != INVALID_SOCKET) {
        KillTimer(m_hWnd, static_cast<UINT_PTR>(m_hSocket));
    }
    m_bReadDeferred = false;
    InterlockedDecrement(&g_nDeferredReads);
    return true;
}

bool CSocketBase::AnyDeferredRead() { return g_nDeferredReads > 0; }

int CSocketBase::DestroyNotifyWindow()
{
    // The timer of a deferred read goes with the window.
    ForgetDeferredRead();
    if (IsWindow(m_hWnd)) {
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    return m_hWnd == nullptr ? 1 : 0;
}

// Can be repeated: each step checks for, or tolerates, something already gone. The buffer goes
// back to the factory it came from, and the socket is closed before its buffer and window
// disappear.
void CSocketBase::Cleanup()
{
    if (m_nStatus == STATUS_CONNECTING || m_nStatus == STATUS_CONNECTED) {
        Disconnect();
        WriteLogLine(LOG_LEVEL_ERROR, "connection is alive when clan up!");
    }
    CloseSocket();
    if (m_pRecvBuf != nullptr) {
        IMemoryFactory* pFactory = GetMemoryFactory();
        if (pFactory != nullptr) {
            pFactory->Free(m_pRecvBuf);
        } else {
            WriteLogLine(LOG_LEVEL_ERROR, "MemoryFactory is null");
        }
        m_pRecvBuf = nullptr;
    }
    // Disconnect leaves the state at closed; only idle lets Create run again.
    m_nStatus = STATUS_IDLE;
    DestroyNotifyWindow();
    // Fails harmlessly while another object's window of the class lives.
    UnregisterClassA(SOCKET_BASE_CLASS_NAME, nullptr);
}

void CSocketBase::FireOnConnectSuccess()
{
    if (m_pEventHandler != nullptr) {
        m_pEventHandler->OnConnectSuccess();
    }
}

LRESULT CALLBACK CSocketBase::SocketBaseWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_ASYNC_SOCKET) {
        NoThrowVoid([&] {
            IAsyncSocketHandler* pHandler =
                reinterpret_cast<IAsyncSocketHandler*>(static_cast<LONG_PTR>(GetWindowLongA(hWnd, GWL_USERDATA)));
            if (pHandler == nullptr) {
                return;
            }
            SOCKET s = static_cast<SOCKET>(wParam);
            int nError = WSAGETSELECTERROR(lParam);
            switch (WSAGETSELECTEVENT(lParam)) {
            case FD_READ:
                pHandler->OnRead(s, nError);
                break;
            case FD_CONNECT:
                pHandler->OnConnect(s, nError);
                break;
            case FD_CLOSE:
                pHandler->OnClose(s, nError);
                break;
            default:
                break;
            }
        });
    } else if (uMsg == WM_TIMER) {
        // A deferred read comes back (the window has no other timer).
        NoThrowVoid([&] {
            KillTimer(hWnd, wParam);
            IAsyncSocketHandler* pHandler =
                reinterpret_cast<IAsyncSocketHandler*>(static_cast<LONG_PTR>(GetWindowLongA(hWnd, GWL_USERDATA)));
            if (pHandler != nullptr) {
                pHandler->OnRead(static_cast<SOCKET>(wParam), 0);
            }
        });
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}
