// A host built in Microsoft's ABI driving the tunnels' endings and bounds
// through the public header: each tunnel ends with one final event and no
// WM_TIMER of Strand's reaches this thread afterwards, whichever thread the
// ending ran on (a SOCKS5 target name and a proxy name that do not resolve,
// for both tunnels); a SOCKS5 proxy that sends nothing fails as unreachable;
// one that drips a byte now and then is ended by the overall bound.
// Ends with no host-kit block live or freed twice.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "strand/Strand.h"
#include "HostKit.h"
#include "tests/support/Loopback.h"
#include "HostChecks.h"

using namespace strandtest;

class Recorder : public INetEventHandler {
public:
    Recorder() : nSuccess(0), nFail(0), nError(-1), nClosed(0) {}
    int Initialize() { return 1; }
    int OnConnectSuccess() { InterlockedIncrement(&nSuccess); return 1; }
    // On the resolver's thread when a name failed.
    int OnConnectFail(int nCode) { nError = nCode; InterlockedIncrement(&nFail); return 1; }
    int OnReceived(const char*, int) { return 1; }
    int OnClosed(int) { InterlockedIncrement(&nClosed); return 1; }
    long Events() const { return nSuccess + nFail + nClosed; }

    volatile LONG nSuccess, nFail;
    volatile int nError;
    volatile LONG nClosed;
};

// Pumps for ms (or until done() when given), counting this thread's
// WM_TIMER messages: this host sets no timer, so each is Strand's.
template <typename Done>
static int Pump(DWORD ms, Done done)
{
    int nTicks = 0;
    DWORD dwStart = GetTickCount();
    while (GetTickCount() - dwStart < ms && !done()) {
        MSG msg;
        while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER) ++nTicks;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(0, 0, FALSE, 10, QS_ALLINPUT);
    }
    return nTicks;
}

static int PumpFor(DWORD ms)
{
    return Pump(ms, [] { return false; });
}

static void Finish(INetSocket* pSocket)
{
    pSocket->Disconnect();
    Pump(10000, [&] { return pSocket->IsThreadQuit() == 1; });
    pSocket->Release();
}

static DWORD SilenceMs()
{
    const char* psz = getenv("STRAND_TEST_HANDSHAKE_MS");
    return psz != 0 && atoi(psz) > 0 ? static_cast<DWORD>(atoi(psz)) : 15000;
}

// A scripted SOCKS5 proxy on loopback: each connection reads the greeting
// and then, by its mode, says nothing, selects "no authentication", or
// selects it and drips a CONNECT reply that never becomes whole.
class Proxy {
public:
    enum Mode { SILENT, METHOD_ONLY, DRIP };

    explicit Proxy(Mode eMode) : m_eMode(eMode), m_nAccepted(0), m_bStop(false), m_nConns(0)
    {
        m_listen = strandtest::ListenLoopback(SOCK_STREAM, &m_ushPort, 8);
        m_hAccept = CreateThread(0, 0, &Proxy::AcceptMain, this, 0, 0);
    }
    ~Proxy()
    {
        m_bStop = true;
        closesocket(m_listen);
        WaitForSingleObject(m_hAccept, INFINITE);
        CloseHandle(m_hAccept);
        for (int i = 0; i < m_nConns; ++i) {
            shutdown(m_conns[i].s, SD_BOTH);
            WaitForSingleObject(m_conns[i].hThread, INFINITE);
            CloseHandle(m_conns[i].hThread);
            closesocket(m_conns[i].s);
        }
    }
    unsigned short Port() const { return m_ushPort; }
    long Accepted() const { return m_nAccepted; }

private:
    struct Conn {
        Proxy* pProxy;
        SOCKET s;
        HANDLE hThread;
    };

    static DWORD WINAPI AcceptMain(void* pArg)
    {
        Proxy* p = static_cast<Proxy*>(pArg);
        for (;;) {
            SOCKET s = accept(p->m_listen, 0, 0);
            if (s == INVALID_SOCKET) return 0;
            if (p->m_nConns == kMaxConns) {
                closesocket(s);
                continue;
            }
            Conn& conn = p->m_conns[p->m_nConns];
            conn.pProxy = p;
            conn.s = s;
            conn.hThread = CreateThread(0, 0, &Proxy::ConnMain, &conn, 0, 0);
            ++p->m_nConns;
            InterlockedIncrement(&p->m_nAccepted);
        }
    }

    // Reads until n bytes came in all; false when the connection ended.
    static bool ReadBytes(SOCKET s, int n)
    {
        char buf[64];
        while (n > 0) {
            int nGot = recv(s, buf, n < static_cast<int>(sizeof(buf)) ? n : static_cast<int>(sizeof(buf)), 0);
            if (nGot <= 0) return false;
            n -= nGot;
        }
        return true;
    }

    static DWORD WINAPI ConnMain(void* pArg)
    {
        Conn* pConn = static_cast<Conn*>(pArg);
        Proxy* p = pConn->pProxy;
        char buf[64];
        if (recv(pConn->s, buf, sizeof(buf), 0) <= 0) return 0;  // the greeting
        if (p->m_eMode != SILENT) {
            const char method[] = {0x05, 0x00};  // VER, METHOD no authentication
            send(pConn->s, method, 2, 0);
        }
        if (p->m_eMode == DRIP && ReadBytes(pConn->s, 10)) {
            // VER, REP, RSV, ATYP domain, a 255-byte name that never comes whole.
            const char head[] = {0x05, 0x00, 0x00, 0x03, static_cast<char>(0xFF)};
            send(pConn->s, head, 5, 0);
            for (int i = 0; i < 100 && !p->m_bStop; ++i) {
                Sleep(300);
                if (send(pConn->s, "x", 1, 0) != 1) break;
            }
        }
        while (!p->m_bStop && recv(pConn->s, buf, sizeof(buf), 0) > 0) {
        }
        return 0;
    }

    enum { kMaxConns = 8 };
    Mode m_eMode;
    SOCKET m_listen;
    unsigned short m_ushPort;
    HANDLE m_hAccept;
    volatile LONG m_nAccepted;
    volatile bool m_bStop;
    Conn m_conns[kMaxConns];
    int m_nConns;
};

static INetSocket* OpenTunnel(unsigned int nType, const char* pszProxy, unsigned short ushProxyPort,
                              const char* pszTarget, Recorder* pRec)
{
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    strcpy(info.szProxyHost, pszProxy);
    info.ushProxyPort = ushProxyPort;
    INetSocket* pSocket = CreateObject(nType);
    char szTarget[64];
    strcpy(szTarget, pszTarget);
    Check(pSocket != 0 && pSocket->Create(&info, pRec) == 1 && pSocket->Connect(szTarget, 80) == 1,
          "tunnel created and connecting");
    return pSocket;
}

// A SOCKS5 target name that does not resolve (the tunnel is kept, its
// proxy connection open), and a proxy name that does not resolve for both
// tunnels (released at once): each ends on a resolver's thread with one
// OnConnectFail, and no tick of Strand's comes afterwards.
static void Endings()
{
    Proxy proxy(Proxy::METHOD_ONLY);
    Recorder target;
    INetSocket* pTarget = OpenTunnel(OBJTYPE_SOCK5_PROXY, "127.0.0.1", proxy.Port(), "missing.strand.test", &target);
    static const unsigned int types[] = {OBJTYPE_SOCK5_PROXY, OBJTYPE_HTTP_PROXY};
    Recorder recs[2];
    INetSocket* pSockets[2];
    for (int i = 0; i < 2; ++i) {
        pSockets[i] = OpenTunnel(types[i], "noproxy.strand.test", 1080, "10.1.2.3", &recs[i]);
    }
    Pump(10000, [&] { return target.Events() > 0 && recs[0].Events() > 0 && recs[1].Events() > 0; });
    for (int i = 0; i < 2; ++i) {
        Check(recs[i].nFail == 1 && recs[i].nError == 5 && recs[i].Events() == 1, "proxy name not resolved: one OnConnectFail(5)");
        Finish(pSockets[i]);
    }
    const int nTicks = PumpFor(SilenceMs() + 1500);
    Check(target.nFail == 1 && target.nError == 11001 && target.Events() == 1,
          "target name not resolved: one OnConnectFail(11001)");
    Check(proxy.Accepted() == 1, "target name not resolved: no attempt after the ending");
    Check(nTicks == 0, "no tick after the endings");
    Finish(pTarget);
}

// A proxy that accepts and says nothing: SOCK5PROXY_FAIL_TIMEOUT at the
// silence bound, one connection only.
static void SilentProxy()
{
    Proxy proxy(Proxy::SILENT);
    Recorder rec;
    INetSocket* pSocket = OpenTunnel(OBJTYPE_SOCK5_PROXY, "127.0.0.1", proxy.Port(), "10.1.2.3", &rec);
    Pump(SilenceMs() + 8000, [&] { return rec.Events() > 0; });
    const int nTicks = PumpFor(1000);
    Check(rec.nFail == 1 && rec.nError == SOCK5PROXY_FAIL_TIMEOUT && rec.Events() == 1,
          "silent proxy: one OnConnectFail(SOCK5PROXY_FAIL_TIMEOUT)");
    Check(proxy.Accepted() == 1 && nTicks == 0, "silent proxy: no second attempt, no tick after");
    Finish(pSocket);
}

// A proxy that drips a byte every 300 ms for 30 s: the overall bound of the
// Connect ends the tunnel in its lenient attempt, well before the drip.
static void DrippingProxy()
{
    Proxy proxy(Proxy::DRIP);
    Recorder rec;
    INetSocket* pSocket = OpenTunnel(OBJTYPE_SOCK5_PROXY, "127.0.0.1", proxy.Port(), "10.1.2.3", &rec);
    const bool bEnded = (Pump(25000, [&] { return rec.Events() > 0; }), rec.Events() > 0);
    const int nTicks = PumpFor(1000);
    Check(bEnded, "dripping proxy: the tunnel ended before the drip did");
    Check(rec.nFail == 1 && rec.nError == SOCK5PROXY_FAIL_TIMEOUT && rec.Events() == 1 && proxy.Accepted() == 1,
          "dripping proxy: one OnConnectFail(SOCK5PROXY_FAIL_TIMEOUT) after one attempt");
    Check(nTicks == 0, "dripping proxy: no tick after the ending");
    Finish(pSocket);
}

// "endings" waits past the real 15 s bound; "bounds" needs the bounds
// shortened (msvc_tunnel_e2e.cmake).
int main(int argc, char** argv)
{
    const bool bEndings = argc > 1 && strcmp(argv[1], "endings") == 0;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    Check(LoadLibraryA("Sundry.dll") != 0, "Sundry.dll loads");
    Check(SundrySetHostsOverride("!11001 missing.strand.test\n!11001 noproxy.strand.test\n") == 1, "hosts override");
    if (bEndings) {
        Endings();
    } else {
        SilentProxy();
        DrippingProxy();
    }
    SundrySetHostsOverride(0);
    WSACleanup();
    return CheckedExit();
}
