#include "udpclient/UDPClient.h"

#include <cstring>

#include "module/NoThrow.h"

namespace {

// Counts zero results in a row: five are tolerated, and the sixth ends the Send.
const int MAX_ZERO_SENDS = 5;
const unsigned int ADDRESS_TEXT_LIMIT = 16;
const unsigned int NUMERIC_TEXT_LIMIT = 32;

// A read more than this long after the last one ends left the thread free
// in between: a new flood.
const DWORD READ_GAP_MS = 2;
// Posted messages always go before input, painting and timers: after this
// long of reads one after another, or sooner when one of those waits, the
// client steps aside and its next read comes through a timer.
const DWORD TURN_MS = 50;

// "『  Strand.dll』" in GBK
const char UDP_CLIENT_MODULE_TEXT[] = "\xA1\xBA  Strand.dll\xA1\xBB";

}  // namespace

CUDPClient::CUDPClient()
    : m_bReading(false), m_dwLastReadEnd(0), m_dwTurnSince(0), m_dwLastLook(0), m_dwFloodSince(0), m_nFloodReads(0),
      m_nFloodSteps(0), m_nFloodFull(0), m_nFloodDropped(0), m_nSocketRecvBuf(0), m_pbGone(nullptr)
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
    if (m_pbGone != nullptr) {
        *m_pbGone = true;
    }
}

// Accepted only in the idle state, so an object that was merely disconnected is refused until
// Cleanup has run. A null handler is logged but allowed; the object then works without reporting
// events.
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
        // The order matters: CreateSocket passes m_hWnd to WSAAsyncSelect, so the window must
        // exist by then.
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

// Only the destination and the state change. The socket and window stay, so a later Connect needs
// no new Create, and no event is fired.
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

// Returns 1 only if all bytes were handed to the socket. After a 0, earlier chunks may already
// have gone out, so repeating the call with the same data can send them twice.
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
            // Each chunk is a datagram of its own, so data above the limit loses its boundaries.
            // With a limit of 65507, 150000 bytes go out as 65507, 65507 and 18986.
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
                // The socket is non-blocking: a full send buffer also ends up here as an error,
                // and the loop stops instead of waiting.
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
        // Until this socket is read, no further notification comes: a read
        // put off loses nothing.
        if (StepAside(GetTickCount())) {
            return;
        }
        // FIONREAD may count one queued datagram or all of them; either way the
        // whole buffer is offered, so a datagram is read whole and never past
        // the buffer's end (one read takes one datagram).
        int nPending = GetPendingDataLen();
        sockaddr_in from;
        memset(&from, 0, sizeof(from));
        int nFromLen = sizeof(from);
        int nCount = recvfrom(m_hSocket, m_pRecvBuf, m_nRecvBufLen, 0, reinterpret_cast<sockaddr*>(&from), &nFromLen);
        if (nCount == SOCKET_ERROR) {
            // Too large for the buffer: the datagram is gone with the read.
            if (WSAGetLastError() == WSAEMSGSIZE) {
                ++m_nFloodDropped;
            }
            WriteLogLine(LOG_LEVEL_ERROR, "recv function fail");
            m_dwLastReadEnd = GetTickCount();
            return;
        }
        ++m_nFloodReads;
        // Where FIONREAD counts every queued byte (Windows), a datagram
        // more of this size would not have fit.
        if (m_nSocketRecvBuf > 0 && nPending > m_nSocketRecvBuf - nCount) {
            ++m_nFloodFull;
        }
        if (nCount > 0 && m_pEventHandler != nullptr) {
            bool bGone = false;
            bool* pbOuter = m_pbGone;
            m_pbGone = &bGone;
            m_pEventHandler->OnReceived(m_pRecvBuf, nCount);
            if (bGone) {
                // Released inside the call: nothing of it may be touched.
                if (pbOuter != nullptr) {
                    *pbOuter = true;
                }
                return;
            }
            m_pbGone = pbOuter;
        }
        m_dwLastReadEnd = GetTickCount();
    });
}

bool CUDPClient::StepAside(DWORD dwNow)
{
    if (ForgetDeferredRead()) {
        // Back from stepping aside: the thread's other messages had their go.
        m_dwTurnSince = dwNow;
        return false;
    }
    if (!m_bReading || dwNow - m_dwLastReadEnd > READ_GAP_MS) {
        StartFlood(dwNow);
        return false;
    }
    if (m_nSocketRecvBuf == 0) {
        // Only a flood can fill the buffer: single reads never ask.
        int nOptLen = sizeof(m_nSocketRecvBuf);
        if (getsockopt(m_hSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&m_nSocketRecvBuf), &nOptLen) ==
            SOCKET_ERROR) {
            m_nSocketRecvBuf = -1;
        }
    }
    bool bStep = dwNow - m_dwTurnSince >= TURN_MS;
    if (!bStep && dwNow != m_dwLastLook) {
        // At most once a tick. While any client's read is deferred, an
        // expired timer may be that one's: then only the turn's length
        // makes room for the host's own.
        m_dwLastLook = dwNow;
        UINT uKinds = QS_INPUT | QS_PAINT | QS_HOTKEY | (AnyDeferredRead() ? 0 : QS_TIMER);
        bStep = HIWORD(GetQueueStatus(uKinds)) != 0;
    }
    if (!bStep || !DeferRead()) {
        // Without a timer the reads go on: the thread's other messages
        // wait, and nothing is lost.
        return false;
    }
    ++m_nFloodSteps;
    WriteLogLine(LOG_LEVEL_TRACE,
                 "UDP flood: %d datagrams in %u ms, stepped aside %d times; receive buffer full at %d reads, %d "
                 "datagrams dropped",
                 m_nFloodReads, static_cast<unsigned>(dwNow - m_dwFloodSince), m_nFloodSteps, m_nFloodFull,
                 m_nFloodDropped);
    return true;
}

void CUDPClient::StartFlood(DWORD dwNow)
{
    m_bReading = true;
    m_dwTurnSince = m_dwFloodSince = dwNow;
    m_nFloodReads = m_nFloodSteps = m_nFloodFull = m_nFloodDropped = 0;
    m_nSocketRecvBuf = 0;
}

// The base asks for FD_CLOSE and FD_CONNECT whatever the socket type, but this class never
// connects its datagram socket. Both handlers therefore just log and leave the state alone.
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
        // The tick count spreads the load over the addresses: tick 100003 with 4 addresses picks
        // index 3. The check above rules out a division by zero, and the unsigned cast keeps the
        // index from going negative.
        unsigned int nIndex = static_cast<unsigned int>(GetTickCount()) % static_cast<unsigned int>(nIPNum);
        ULONG ulIP = pIPs[nIndex];
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::OnHostLookupSuccess() ulhostIP=[%u]\n", static_cast<unsigned>(ulIP));
        SetHostIP(IPToText(ulIP));
        m_nStatus = STATUS_CONNECTED;
        // Here the event comes from the thread that delivers the answer, not from inside the
        // host's Connect call.
        FireOnConnectSuccess();
        return 1;
    });
}

int CUDPClient::OnHostLookupFail(int nError)
{
    return NoThrow(0, [&] {
        WriteLogLine(LOG_LEVEL_TRACE, "CUDPClient::OnHostLookupFail()");
        // The resolver's error goes to the host as it is, whereas failures detected by this class
        // itself are reported as 0.
        FireOnConnectFail(nError);
        return 1;
    });
}

// A failed query gives 0 as well, so the result cannot tell it from an empty queue.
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

// Returns the object's own buffer, never null: it is empty if the conversion fails, and the next
// call overwrites it.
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

// Refused text returns 0 and leaves the previous address in place.
int CUDPClient::SetHostIP(const char* pszIP)
{
    if (pszIP == nullptr || StringCheck(pszIP, ADDRESS_TEXT_LIMIT) != 1) {
        return 0;
    }
    strncpy(m_szHostIP, pszIP, sizeof(m_szHostIP) - 1);
    // strncpy writes no terminator when the source fills the whole count, so the last byte is set
    // explicitly.
    m_szHostIP[sizeof(m_szHostIP) - 1] = '\0';
    return 1;
}

// Only informs the host; setting m_nStatus is left to the callers.
void CUDPClient::FireOnConnectFail(int nError)
{
    if (m_pEventHandler != nullptr) {
        m_pEventHandler->OnConnectFail(nError);
    }
}
