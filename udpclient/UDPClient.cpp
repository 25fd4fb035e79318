#include "udpclient/UDPClient.h"

#include <cstring>

#include "module/NoThrow.h"

namespace {

const int MAX_ZERO_SENDS = 5;
const unsigned int ADDRESS_TEXT_LIMIT = 16;
const unsigned int NUMERIC_TEXT_LIMIT = 32;

// "『  Strand.dll』" in GBK
const char UDP_CLIENT_MODULE_TEXT[] = "\xA1\xBA  Strand.dll\xA1\xBB";

}  // namespace

CUDPClient::CUDPClient()
{
    RegisterSwitch("UDPClient");
    SetModuleText(UDP_CLIENT_MODULE_TEXT);
}

CUDPClient::~CUDPClient()
{
    // The resolver goes first: its release waits for an answer in progress,
    // and no answer may reach an object whose handler slots are being torn
    // down.
    ReleaseResolver();
    Cleanup();
}

int CUDPClient::Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    return NoThrow(0, [&] {
        if (m_nStatus != STATUS_IDLE) {
            WriteLogLine(LOG_LEVEL_ERROR, "please don't create twice!");
            return 0;
        }
        m_pEventHandler = pEventHandler;
        if (pEventHandler == nullptr) {
            WriteLogLine(LOG_LEVEL_ERROR, "create with null eventhandler");
        }
        if (CreateNotifyWindow() == 1 && CreateSocket(SOCK_DGRAM) == 1) {
            m_nStatus = STATUS_CREATED;
            return 1;
        }
        // Undo the partial work at once, so that a later Create starts afresh
        // instead of failing on the window left behind.
        Cleanup();
        return 0;
    });
}

int CUDPClient::Connect(LPCTSTR lpszHost, USHORT ushPort)
{
    return NoThrow(0, [&] {
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::Connect(LPTSTR lpszHost=[%s], USHORT ushPort=[%u]) enter",
                     lpszHost != nullptr ? lpszHost : "(null)", static_cast<unsigned>(ushPort));
        int nResult = 0;
        // An empty text names no peer (inet_addr would make it 0.0.0.0): a
        // bad argument, as null is.
        if (lpszHost == nullptr || lpszHost[0] == '\0' || ushPort == 0) {
            m_nStatus = STATUS_CREATED;
            FireOnConnectFail(0);
        } else {
            nResult = 1;
            ULONG ulIP = inet_addr(lpszHost);
            if (ulIP == INADDR_NONE) {
                // Not a dotted address (the broadcast text reads as none too):
                // the resolver answers later, on its own thread.
                m_ushPort = ushPort;
                // What Lookup answers says nothing here: once the resolver has
                // the name, its answer comes through the callbacks.
                LookupHost(lpszHost);
                if (!HasResolver()) {
                    // No resolver at all: no answer will come, so the host
                    // hears of the failure now.
                    WriteLogLine(LOG_LEVEL_ERROR, "host lookup not started: no resolver");
                    nResult = 0;
                    m_nStatus = STATUS_CREATED;
                    FireOnConnectFail(0);
                }
            } else {
                m_ushPort = ushPort;
                nResult = SetHostIP(IPToText(ulIP));
                if (nResult == 1) {
                    m_nStatus = STATUS_CONNECTED;
                    FireOnConnectSuccess();  // inside the host's Connect call
                } else {
                    m_nStatus = STATUS_CREATED;
                    FireOnConnectFail(0);
                }
            }
        }
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::Connect(LPTSTR lpszHost, USHORT ushPort) exit");
        return nResult;
    });
}

int CUDPClient::Connect(ULONG ulHostIP, USHORT ushPort)
{
    return NoThrow(0, [&] {
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::Connect(ULONG ulHostIP, USHORT ushPort)");
        if (ulHostIP == 0 || ushPort == 0) {
            return 0;
        }
        char szHost[NUMERIC_TEXT_LIMIT];
        memset(szHost, 0, sizeof(szHost));
        in_addr addr;
        addr.s_addr = ulHostIP;
        const char* pszText = inet_ntoa(addr);
        if (StringCheck(pszText, NUMERIC_TEXT_LIMIT) == 1) {
            strncpy(szHost, pszText, sizeof(szHost) - 1);
        }
        INetSocket* pSocket = this;
        return pSocket->Connect(szHost, ushPort);
    });
}

int CUDPClient::Disconnect()
{
    return NoThrow(0, [&] {
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::Disconnect()");
        SetHostIP("");
        m_ushPort = 0;
        m_nStatus = STATUS_CLOSED;
        return 1;
    });
}

int CUDPClient::Send(const char* pData, int nLen)
{
    return NoThrow(0, [&] {
        if (pData == nullptr || nLen < 1 || m_nStatus != STATUS_CONNECTED) {
            WriteLogLine(LOG_LEVEL_ERROR, "CUDPClient::Send() error");
            return 0;
        }
        // SO_SNDBUF can exceed the largest datagram the socket sends; a chunk
        // above it would fail whole with WSAEMSGSIZE.
        int nChunkLimit = m_nSendBufLen < m_nMaxMsgSize ? m_nSendBufLen : m_nMaxMsgSize;
        int nSent = 0;
        int nZeros = 0;
        while (nSent < nLen) {
            int nChunk = nLen - nSent < nChunkLimit ? nLen - nSent : nChunkLimit;
            sockaddr_in dest;
            memset(&dest, 0, sizeof(dest));
            dest.sin_family = AF_INET;
            dest.sin_addr.s_addr = inet_addr(m_szHostIP);
            dest.sin_port = htons(m_ushPort);
            int r = sendto(m_hSocket, pData + nSent, nChunk, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof(dest));
            if (r > 0) {
                nSent += r;
                nZeros = 0;
            } else if (r == 0) {
                ++nZeros;
                if (nZeros > MAX_ZERO_SENDS) {
                    WriteLogLine(LOG_LEVEL_ERROR, "send return 0 more than %d times", MAX_ZERO_SENDS);
                    break;
                }
            } else {
                WriteLogLine(LOG_LEVEL_ERROR, "send function fail");
                break;
            }
        }
        return nSent == nLen ? 1 : 0;
    });
}

void CUDPClient::OnRead(SOCKET s, int nError)
{
    NoThrowVoid([&] {
        if (m_nStatus != STATUS_CONNECTED && m_nStatus != STATUS_CLOSED) {
            WriteLogLine(LOG_LEVEL_ERROR, "error to onread : %d", m_nStatus);
        }
        if (nError != 0 || s != m_hSocket || m_pRecvBuf == nullptr) {
            return;
        }
        // FIONREAD may count one queued datagram or all of them; either way the
        // whole buffer is offered, so a datagram is read whole and never past
        // the buffer's end (one read takes one datagram).
        GetPendingDataLen();
        sockaddr_in from;
        memset(&from, 0, sizeof(from));
        int nFromLen = sizeof(from);
        int nCount = recvfrom(m_hSocket, m_pRecvBuf, m_nRecvBufLen, 0, reinterpret_cast<sockaddr*>(&from), &nFromLen);
        if (nCount == SOCKET_ERROR) {
            WriteLogLine(LOG_LEVEL_ERROR, "recv function fail");
            return;
        }
        if (nCount > 0 && m_pEventHandler != nullptr) {
            m_pEventHandler->OnReceived(m_pRecvBuf, nCount);
        }
    });
}

void CUDPClient::OnClose(SOCKET s, int nError)
{
    NoThrowVoid([&] {
        WriteLogLine(LOG_LEVEL_ERROR, "CUDPClient::OnClose() never be invoked, it`s error,socket:%d,error code=%d",
                     static_cast<int>(s), nError);
    });
}

void CUDPClient::OnConnect(SOCKET s, int nError)
{
    NoThrowVoid([&] {
        WriteLogLine(LOG_LEVEL_ERROR, "CUDPClient::OnConnect() never be invoked, it`s error,socket:%d,error code=%d",
                     static_cast<int>(s), nError);
    });
}

int CUDPClient::OnHostLookupSuccess(const ULONG* pIPs, int nIPNum)
{
    return NoThrow(0, [&] {
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::OnHostLookupSuccess()");
        if (nIPNum <= 0 || pIPs == nullptr) {
            m_nStatus = STATUS_CREATED;
            FireOnConnectFail(0);
            WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::OnHostLookupSuccess() nIPNum=%d, error\n", nIPNum);
            return 1;
        }
        unsigned int nIndex = static_cast<unsigned int>(GetTickCount()) % static_cast<unsigned int>(nIPNum);
        ULONG ulIP = pIPs[nIndex];
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::OnHostLookupSuccess() ulhostIP=[%u]\n", static_cast<unsigned>(ulIP));
        SetHostIP(IPToText(ulIP));
        m_nStatus = STATUS_CONNECTED;
        FireOnConnectSuccess();
        return 1;
    });
}

int CUDPClient::OnHostLookupFail(int nError)
{
    return NoThrow(0, [&] {
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::OnHostLookupFail()");
        FireOnConnectFail(nError);
        return 1;
    });
}

int CUDPClient::GetPendingDataLen()
{
    u_long ulPending = 0;
    if (ioctlsocket(m_hSocket, FIONREAD, &ulPending) == SOCKET_ERROR) {
        WriteLogLine(LOG_LEVEL_ERROR, "ioctlsocket FIONREAD fail!");
        ulPending = 0;
    }
    int nPending = static_cast<int>(ulPending);
    WriteLogLine(LOG_LEVEL_TRACE, "GetPendingDataLen:%d", nPending);
    return nPending;
}

const char* CUDPClient::IPToText(ULONG ulIP)
{
    memset(m_szIPText, 0, sizeof(m_szIPText));
    in_addr addr;
    addr.s_addr = ulIP;
    const char* pszText = inet_ntoa(addr);
    if (pszText != nullptr && strlen(pszText) < sizeof(m_szIPText) && StringCheck(pszText, ADDRESS_TEXT_LIMIT) == 1) {
        strncpy(m_szIPText, pszText, sizeof(m_szIPText) - 1);
    }
    return m_szIPText;
}

int CUDPClient::SetHostIP(const char* pszIP)
{
    if (pszIP == nullptr || StringCheck(pszIP, ADDRESS_TEXT_LIMIT) != 1) {
        return 0;
    }
    strncpy(m_szHostIP, pszIP, sizeof(m_szHostIP) - 1);
    m_szHostIP[sizeof(m_szHostIP) - 1] = '\0';
    return 1;
}

void CUDPClient::FireOnConnectFail(int nError)
{
    if (m_pEventHandler != nullptr) {
        m_pEventHandler->OnConnectFail(nError);
    }
}
