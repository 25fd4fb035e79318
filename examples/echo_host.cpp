// echo-host: a small Strand host in plain Win32 C++.
//
// It sends a block of bytes to an echo server and checks that exactly the
// same bytes come back, first over a direct TCP connection (Connect by
// address), then, when a proxy is given, through a tunnel (Connect by text):
//
//   echo-host [--http HOST:PORT | --https HOST:PORT | --socks HOST:PORT | --proxy SOURCE]
//             [--user NAME --password TEXT] [--bytes N] ECHO_ADDRESS ECHO_PORT
//
// (--https: an HTTP proxy reached over TLS; its certificate must chain to a
// root of the Windows Root stores and name HOST. --proxy: the tunnel finds
// its proxy: "auto" for the system settings, a PAC script's URL, or a list
// such as "PROXY h:p; SOCKS5 h:p; DIRECT".)
//
// What it shows:
// - Strand's events arrive on the thread that created the object, from its
//   message loop: this program has no window, only GetMessage/DispatchMessage.
// - Objhost.dll and Sundry.dll (the host kit) are loaded before any object
//   is made: Strand takes its memory blocks and its name resolver from them.
// - An object may be released inside its own callback, as long as nothing
//   touches it afterwards.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "strand/Strand.h"

namespace {

const int kChunk = 16384;     // bytes per Send
const int kWindow = 262144;   // bytes sent and not yet echoed, at most
const UINT kTimeoutMs = 60000;

// Byte N of the stream: no period short enough to hide a lost or repeated chunk.
unsigned char PatternByte(int nOffset)
{
    unsigned int n = static_cast<unsigned int>(nOffset);
    return static_cast<unsigned char>((n * 131u + n / 251u) & 0xFFu);
}

// What an OnConnectFail code means, by kind (the codes are Strand.h's).
const char* FailText(unsigned int nType, int nError)
{
    if (nType == OBJTYPE_AUTO_PROXY) {
        // Its own two codes; any other is the last entry's, of that entry's kind.
        if (nError == AUTOPROXY_FAIL_PAC) return "the PAC script could not be fetched or run";
        if (nError == AUTOPROXY_FAIL_NO_ENTRY) return "the proxy list had no entry this tunnel can use";
        return "the list's last entry failed (the tunnel report names it)";
    }
    if (nType == OBJTYPE_HTTP_PROXY || nType == OBJTYPE_HTTPS_PROXY) {
        switch (nError) {
        case HTTPPROXY_FAIL_REFUSED: return "the proxy refused every request (credentials or its policy)";
        case HTTPPROXY_FAIL_NO_PROXY: return "the proxy could not be reached, or its name not resolved";
        case HTTPSPROXY_FAIL_CERTIFICATE: return "the proxy's certificate was refused";
        case HTTPPROXY_FAIL_TIMEOUT: return "the proxy did not finish the handshake in time";
        case HTTPPROXY_FAIL_NO_CREDENTIALS: return "the security package gave no credentials for the proxy";
        case HTTPSPROXY_FAIL_TLS: return "the TLS handshake with the proxy failed";
        }
        return "unknown code";  // the HTTP tunnels leave the target's name to the proxy
    }
    if (nType == OBJTYPE_SOCK5_PROXY) {
        if (SOCK5PROXY_REP(nError) != 0) return "the proxy refused the CONNECT (its reply code is the code less 400)";
        switch (nError) {
        case SOCK5PROXY_FAIL_PROTOCOL: return "the proxy answered out of turn";
        case SOCK5PROXY_FAIL_AUTH: return "the proxy refused the user name and password, or wanted some";
        case SOCK5PROXY_FAIL_REFUSED: return "the proxy accepted no method, or its reply was not understood";
        case SOCK5PROXY_FAIL_NO_PROXY: return "the proxy could not be reached, or its name not resolved";
        case SOCK5PROXY_FAIL_TIMEOUT: return "the proxy did not finish the handshake in time";
        }
    } else {
        switch (nError) {
        case NETCLIENT_FAIL_CONNECT: return "the connection was refused, or the peer unreachable or silent";
        case NETCLIENT_FAIL_NO_RESOURCES: return "the process had no room for the attempt (thread, memory or socket)";
        }
    }
    // What is left is the resolver's code for the target's name; the
    // default host kit gives Winsock's.
    switch (nError) {
    case 11001: return "the name was not found, or has no IPv4 address";
    case 11002: return "the name could not be looked up for now";
    case 11004: return "the name has no address";
    }
    return "the name lookup failed";
}

// One transfer: connect, send nTotal bytes, expect them back, release.
class EchoRun : public INetEventHandler {
public:
    EchoRun(unsigned int nType, int nTotal)
        : m_nType(nType), m_pSocket(0), m_nTotal(nTotal), m_nSent(0), m_nReceived(0), m_bExact(true),
          m_bDone(false), m_bOk(false), m_pBlock(static_cast<char*>(malloc(kChunk)))
    {
        m_szOutcome[0] = 0;
    }
    ~EchoRun()
    {
        if (m_pSocket != 0) Finish();
        free(m_pBlock);
    }

    bool Start(PROXYINFO* pProxy, const char* pszAddress, unsigned short ushPort)
    {
        m_pSocket = CreateObject(m_nType);
        if (m_pSocket == 0) return Fail("CreateObject gave no object");
        if (!m_pSocket->Create(pProxy, this)) return Fail("Create failed");
        int nStarted;
        if (m_nType == OBJTYPE_TCP_CLIENT) {
            nStarted = m_pSocket->Connect(inet_addr(pszAddress), ushPort);  // by address
        } else {
            char szHost[256];
            strncpy(szHost, pszAddress, sizeof(szHost) - 1);
            szHost[sizeof(szHost) - 1] = 0;
            nStarted = m_pSocket->Connect(szHost, ushPort);  // by text
        }
        return nStarted ? true : Fail("Connect refused its arguments");
    }

    bool Done() const { return m_bDone; }
    bool Ok() const { return m_bOk; }
    int Received() const { return m_nReceived; }
    const char* Outcome() const { return m_szOutcome; }

    // The run took too long: end it from outside any callback.
    void Abandon()
    {
        if (!m_bDone) Fail("no answer in time");
    }

    int Initialize() { return 1; }

    int OnConnectSuccess()
    {
        SendMore();
        return 1;
    }

    int OnConnectFail(int nError)
    {
        char szText[240];
        _snprintf(szText, sizeof(szText), "connect failed: %s (code %d)", FailText(m_nType, nError), nError);
        szText[sizeof(szText) - 1] = 0;
        // A tunnel's report says more than its code: what the proxy said last.
        STRAND_TUNNEL_REPORT report;
        memset(&report, 0, sizeof(report));
        report.cbSize = sizeof(report);
        if (StrandGetTunnelReport(m_pSocket, &report)) {
            size_t nLen = strlen(szText);
            if (report.szEntry[0] != 0) {
                _snprintf(szText + nLen, sizeof(szText) - nLen, ", last entry %s", report.szEntry);
                szText[sizeof(szText) - 1] = 0;
                nLen = strlen(szText);
            }
            if (report.nProxyStatus > 0) {
                _snprintf(szText + nLen, sizeof(szText) - nLen, ", the proxy's last status %d after %u attempts",
                          report.nProxyStatus, report.nAttempts);
                szText[sizeof(szText) - 1] = 0;
                nLen = strlen(szText);
            }
            if (report.szDetail[0] != 0) {
                _snprintf(szText + nLen, sizeof(szText) - nLen, " (%s)", report.szDetail);
                szText[sizeof(szText) - 1] = 0;
            }
        }
        Fail(szText);  // releases the object inside its callback
        return 1;
    }

    int OnReceived(const char* pData, int nLen)
    {
        for (int i = 0; i < nLen; ++i) {
            if (static_cast<unsigned char>(pData[i]) != PatternByte(m_nReceived + i)) m_bExact = false;
        }
        m_nReceived += nLen;
        if (m_nReceived >= m_nTotal) {
            m_bOk = m_bExact && m_nReceived == m_nTotal;
            _snprintf(m_szOutcome, sizeof(m_szOutcome), "%d bytes sent, %d back, %s", m_nSent, m_nReceived,
                      m_bOk ? "exact" : "NOT the bytes sent");
            m_szOutcome[sizeof(m_szOutcome) - 1] = 0;
            Finish();  // inside OnReceived: safe, and the last thing done with the object
            return 1;
        }
        SendMore();
        return 1;
    }

    int OnClosed(int nReason)
    {
        char szText[160];
        _snprintf(szText, sizeof(szText), "closed by the peer after %d of %d bytes (reason %d)", m_nReceived, m_nTotal,
                  nReason);
        szText[sizeof(szText) - 1] = 0;
        Fail(szText);
        return 1;
    }

private:
    void SendMore()
    {
        while (m_pSocket != 0 && m_nSent < m_nTotal && m_nSent - m_nReceived < kWindow) {
            int nLen = m_nTotal - m_nSent < kChunk ? m_nTotal - m_nSent : kChunk;
            for (int i = 0; i < nLen; ++i) m_pBlock[i] = static_cast<char>(PatternByte(m_nSent + i));
            if (!m_pSocket->Send(m_pBlock, nLen)) {
                Fail("Send failed");
                return;
            }
            m_nSent += nLen;
        }
    }

    bool Fail(const char* pszWhy)
    {
        strncpy(m_szOutcome, pszWhy, sizeof(m_szOutcome) - 1);
        m_szOutcome[sizeof(m_szOutcome) - 1] = 0;
        m_bOk = false;
        Finish();
        return false;
    }

    // Disconnect; IsThreadQuit, polled until 1 (it also detaches this
    // handler for good: no event follows); Release. Strand touches nothing
    // of an object after the callback that released it returns, and
    // IsThreadQuit may be polled inside a callback, so this runs inside
    // one as well as outside.
    void Finish()
    {
        if (m_pSocket != 0) {
            INetSocket* pSocket = m_pSocket;
            m_pSocket = 0;  // nothing may use it once released
            pSocket->Disconnect();
            while (!pSocket->IsThreadQuit()) Sleep(1);
            pSocket->Release();
        }
        m_bDone = true;
    }

    unsigned int m_nType;
    INetSocket* m_pSocket;
    int m_nTotal, m_nSent, m_nReceived;
    bool m_bExact, m_bDone, m_bOk;
    char* m_pBlock;
    char m_szOutcome[200];
};

// The window-less message loop: Strand's hidden windows belong to this
// thread, so their messages come out of this thread's queue.
void RunLoop(EchoRun& run)
{
    UINT_PTR nTimer = SetTimer(0, 0, kTimeoutMs, 0);
    MSG msg;
    while (!run.Done() && GetMessageA(&msg, 0, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == 0 && msg.wParam == nTimer) {
            run.Abandon();
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    KillTimer(0, nTimer);
}

bool SplitHostPort(const char* pszText, char* pszHost, size_t nHostSize, unsigned short* pushPort)
{
    const char* pColon = strrchr(pszText, ':');
    if (pColon == 0 || static_cast<size_t>(pColon - pszText) >= nHostSize || pColon == pszText) return false;
    memcpy(pszHost, pszText, static_cast<size_t>(pColon - pszText));
    pszHost[pColon - pszText] = 0;
    int nPort = atoi(pColon + 1);
    if (nPort <= 0 || nPort > 65535) return false;
    *pushPort = static_cast<unsigned short>(nPort);
    return true;
}

int Usage()
{
    fprintf(stderr, "usage: echo-host [--http HOST:PORT | --https HOST:PORT | --socks HOST:PORT | --proxy SOURCE]\n"
                    "                 [--user NAME --password TEXT] [--bytes N] ECHO_ADDRESS ECHO_PORT\n");
    return 2;
}

bool Transfer(const char* pszLabel, unsigned int nType, PROXYINFO* pProxy, const char* pszAddress,
              unsigned short ushPort, int nBytes)
{
    DWORD dwStart = GetTickCount();
    EchoRun run(nType, nBytes);
    if (run.Start(pProxy, pszAddress, ushPort)) RunLoop(run);
    printf("echo-host: %s: %s (%lu ms)\n", pszLabel, run.Outcome(), static_cast<unsigned long>(GetTickCount() - dwStart));
    return run.Ok();
}

}  // namespace

int main(int argc, char** argv)
{
    // The auto kind's record begins with the others' PROXYINFO: one record serves every kind.
    AUTOPROXYINFO info;
    memset(&info, 0, sizeof(info));
    PROXYINFO& proxy = info.proxy;
    unsigned int nTunnel = 0;
    int nBytes = 1048576;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        if (i + 1 >= argc) return Usage();
        const char* pszValue = argv[i + 1];
        if (strcmp(argv[i], "--http") == 0 || strcmp(argv[i], "--https") == 0 || strcmp(argv[i], "--socks") == 0) {
            nTunnel = strcmp(argv[i], "--http") == 0    ? OBJTYPE_HTTP_PROXY
                      : strcmp(argv[i], "--https") == 0 ? OBJTYPE_HTTPS_PROXY
                                                        : OBJTYPE_SOCK5_PROXY;
            if (!SplitHostPort(pszValue, proxy.szProxyHost, sizeof(proxy.szProxyHost), &proxy.ushProxyPort)) return Usage();
        } else if (strcmp(argv[i], "--proxy") == 0 && strlen(pszValue) < sizeof(info.szSource)) {
            nTunnel = OBJTYPE_AUTO_PROXY;
            strcpy(info.szSource, strcmp(pszValue, "auto") == 0 ? "" : pszValue);  // empty: the system settings
        } else if (strcmp(argv[i], "--user") == 0 && strlen(pszValue) < sizeof(proxy.szUserName)) {
            strcpy(proxy.szUserName, pszValue);
        } else if (strcmp(argv[i], "--password") == 0 && strlen(pszValue) < sizeof(proxy.szPassword)) {
            strcpy(proxy.szPassword, pszValue);
        } else if (strcmp(argv[i], "--bytes") == 0 && atoi(pszValue) > 0) {
            nBytes = atoi(pszValue);
        } else {
            return Usage();
        }
    }
    if (argc - i != 2 || inet_addr(argv[i]) == INADDR_NONE || atoi(argv[i + 1]) <= 0 || atoi(argv[i + 1]) > 65535) {
        return Usage();
    }
    const char* pszEcho = argv[i];
    unsigned short ushEcho = static_cast<unsigned short>(atoi(argv[i + 1]));

    // The host kit first: without its memory factory no event can be delivered.
    if (LoadLibraryA("Objhost.dll") == 0 || LoadLibraryA("Sundry.dll") == 0) {
        fprintf(stderr, "echo-host: cannot load Objhost.dll and Sundry.dll (error %lu)\n", GetLastError());
        return 1;
    }

    char szLabel[160];
    _snprintf(szLabel, sizeof(szLabel), "direct %s:%u, Connect by address", pszEcho, ushEcho);
    szLabel[sizeof(szLabel) - 1] = 0;
    bool bOk = Transfer(szLabel, OBJTYPE_TCP_CLIENT, 0, pszEcho, ushEcho, nBytes);
    if (nTunnel == OBJTYPE_AUTO_PROXY) {
        _snprintf(szLabel, sizeof(szLabel), "proxy found from '%s' to %s:%u, Connect by text",
                  info.szSource[0] != 0 ? info.szSource : "the system settings", pszEcho, ushEcho);
        szLabel[sizeof(szLabel) - 1] = 0;
        bOk = Transfer(szLabel, nTunnel, &proxy, pszEcho, ushEcho, nBytes) && bOk;
    } else if (nTunnel != 0) {
        _snprintf(szLabel, sizeof(szLabel), "%s proxy %s:%u to %s:%u, Connect by text",
                  nTunnel == OBJTYPE_HTTP_PROXY    ? "HTTP"
                  : nTunnel == OBJTYPE_HTTPS_PROXY ? "HTTPS"
                                                   : "SOCKS5",
                  proxy.szProxyHost, proxy.ushProxyPort, pszEcho,
                  ushEcho);
        szLabel[sizeof(szLabel) - 1] = 0;
        bOk = Transfer(szLabel, nTunnel, &proxy, pszEcho, ushEcho, nBytes) && bOk;
    }
    SecureZeroMemory(&info, sizeof(info));  // the password has no further use
    return bOk ? 0 : 1;
}
