// The SOCKS5 tunnel as a host drives it: against microsocks and dante on
// loopback where a real server shows the behaviour, and against a scripted
// SOCKS5 server of our own for replies no real server sends.
//
// The handling a tunnel starts in is process-wide, so the suites run in
// processes of their own (sock5proxy_test.cmake):
//   Sock5Api, Sock5CProxy   no tunnel ever succeeds in the strict handling;
//   Sock5SuperProxy         the first test makes the strict handling stick;
//   Sock5Fresh.*            one process per case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/TunnelHost.h"
#include "module/ProxyInfo.h"
#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

// ---------------------------------------------------------------------------
// Bytes on the wire
// ---------------------------------------------------------------------------

std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

const std::string kCProxyGreetingNone = Bytes({0x05, 0x01, 0x00});      // VER, NMETHODS, no auth
const std::string kCProxyGreetingUser = Bytes({0x05, 0x01, 0x02});      // VER, NMETHODS, user/password
const std::string kSuperGreeting = Bytes({0x05, 0x02, 0x00, 0x02});     // VER, NMETHODS, both
const std::string kMethodNone = Bytes({0x05, 0x00});
const std::string kMethodUser = Bytes({0x05, 0x02});
const std::string kStatusOk = Bytes({0x05, 0x00});                      // as these proxies expect it
const std::string kStatusRfc = Bytes({0x01, 0x00});                     // as RFC 1929 servers send it

// 05 00 00 ATYP, BND.ADDR 10.0.0.1, BND.PORT 8080
std::string ConnectReply(int nAtyp = 0x01)
{
    return Bytes({0x05, 0x00, 0x00, nAtyp, 0x0A, 0x00, 0x00, 0x01, 0x1F, 0x90});
}

// 05 00 00 04, BND.ADDR fe80::1, BND.PORT 8080: 22 bytes, as RFC 1928 frames it.
std::string ConnectReplyIpv6()
{
    return Bytes({0x05, 0x00, 0x00, 0x04, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x1F, 0x90});
}

// 05 01 00 01, DST.ADDR, DST.PORT high byte first.
std::string ConnectRequest(const char* pszDotted, USHORT ushPort)
{
    int a = 0, b = 0, c = 0, d = 0;
    sscanf(pszDotted, "%d.%d.%d.%d", &a, &b, &c, &d);
    std::string s = Bytes({0x05, 0x01, 0x00, 0x01, a, b, c, d});
    s.push_back(static_cast<char>(ushPort >> 8));
    s.push_back(static_cast<char>(ushPort & 0xFF));
    return s;
}

std::string UserPassRequest(const std::string& user, const std::string& password)
{
    std::string s = Bytes({0x01, static_cast<int>(user.size())});
    s += user;
    s.push_back(static_cast<char>(password.size()));
    return s + password;
}

std::string Hex(const std::string& s)
{
    std::string out;
    char sz[4];
    for (unsigned char c : s) {
        snprintf(sz, sizeof(sz), "%02X ", c);
        out += sz;
    }
    return out;
}

// The tunnel's frames: "TRACE:『  Strand.dll』  " and "ERROR:『  Strand.dll』  ".
std::string TraceText(const std::string& message) { return "TRACE:\xA1\xBA  Strand.dll\xA1\xBB  " + message; }
std::string ErrorText(const std::string& message) { return "ERROR:\xA1\xBA  Strand.dll\xA1\xBB  " + message; }

// Every tunnel of these processes writes its lines.
class TraceOn : public testing::Environment {
public:
    void SetUp() override { m_ini.reset(new DebugIni("[SOCK5PROXY]\nShowTraceInfo=1\n")); }
    void TearDown() override { m_ini.reset(); }

private:
    std::unique_ptr<DebugIni> m_ini;
};
testing::Environment* const g_traceOn = testing::AddGlobalTestEnvironment(new TraceOn);

// ---------------------------------------------------------------------------
// A scripted SOCKS5 server: connection N plays script N (the last script
// for any further one), records every byte it receives and then keeps
// the connection until the client ends it.
// ---------------------------------------------------------------------------

struct Step {
    enum Kind { Expect, Send, Pause, Close } kind;
    size_t nBytes;
    std::string data;
};
using Script = std::vector<Step>;

Step Expect(size_t n) { return Step{Step::Expect, n, ""}; }
Step Send(const std::string& data) { return Step{Step::Send, 0, data}; }
Step Pause(DWORD ms) { return Step{Step::Pause, ms, ""}; }
Step CloseConn() { return Step{Step::Close, 0, ""}; }

class ScriptedSocks5 {
public:
    explicit ScriptedSocks5(std::vector<Script> scripts) : m_scripts(std::move(scripts))
    {
        InitializeCriticalSection(&m_cs);
        WSADATA data;
        WSAStartup(0x0202, &data);
        m_listen = ListenLoopback(SOCK_STREAM, &m_port, 8);
        m_accept = CreateThread(nullptr, 0, AcceptThread, this, 0, nullptr);
    }

    ~ScriptedSocks5()
    {
        // The accept thread looks at m_stop between short waits: a close
        // from this thread would not end a blocked accept reliably (and its
        // handle value may already be another socket's).
        m_stop = true;
        WaitForSingleObject(m_accept, INFINITE);
        CloseHandle(m_accept);
        closesocket(m_listen);
        EnterCriticalSection(&m_cs);
        for (auto& conn : m_conns) shutdown(conn->s, SD_BOTH);
        LeaveCriticalSection(&m_cs);
        for (auto& conn : m_conns) {
            WaitForSingleObject(conn->thread, INFINITE);
            CloseHandle(conn->thread);
            if (!conn->closed) closesocket(conn->s);
        }
        DeleteCriticalSection(&m_cs);
        WSACleanup();
    }

    USHORT Port() const { return m_port; }

    int Accepted()
    {
        EnterCriticalSection(&m_cs);
        int n = static_cast<int>(m_conns.size());
        LeaveCriticalSection(&m_cs);
        return n;
    }

    std::string Received(size_t nConn)
    {
        EnterCriticalSection(&m_cs);
        std::string s = nConn < m_conns.size() ? m_conns[nConn]->received : "";
        LeaveCriticalSection(&m_cs);
        return s;
    }

    // The tunnel's side ended connection nConn.
    bool Ended(size_t nConn)
    {
        EnterCriticalSection(&m_cs);
        bool b = nConn < m_conns.size() && m_conns[nConn]->ended;
        LeaveCriticalSection(&m_cs);
        return b;
    }

private:
    struct Conn {
        ScriptedSocks5* server;
        SOCKET s;
        Script script;
        HANDLE thread = nullptr;
        std::string received;
        bool ended = false;
        bool closed = false;
    };

    static DWORD WINAPI AcceptThread(LPVOID pArg)
    {
        auto* self = static_cast<ScriptedSocks5*>(pArg);
        while (!self->m_stop) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(self->m_listen, &set);
            timeval tv{0, 20000};
            if (select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
            SOCKET s = accept(self->m_listen, nullptr, nullptr);
            if (s == INVALID_SOCKET) return 0;
            EnterCriticalSection(&self->m_cs);
            auto conn = std::make_unique<Conn>();
            conn->server = self;
            conn->s = s;
            size_t nIndex = self->m_conns.size();
            conn->script = self->m_scripts.empty() ? Script{} : self->m_scripts[std::min(nIndex, self->m_scripts.size() - 1)];
            conn->thread = CreateThread(nullptr, 0, ConnThread, conn.get(), 0, nullptr);
            self->m_conns.push_back(std::move(conn));
            LeaveCriticalSection(&self->m_cs);
        }
        return 0;
    }

    // One recv into the record; false when the connection has ended.
    bool ReadSome(Conn* conn, DWORD timeoutMs)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(conn->s, &set);
        timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
        if (select(0, &set, nullptr, nullptr, &tv) <= 0) return !m_stop;
        char buf[16384];
        int n = recv(conn->s, buf, sizeof(buf), 0);
        EnterCriticalSection(&m_cs);
        if (n > 0) conn->received.append(buf, static_cast<size_t>(n));
        else if (!m_stop) conn->ended = true;
        LeaveCriticalSection(&m_cs);
        return n > 0;
    }

    size_t ReceivedCount(Conn* conn)
    {
        EnterCriticalSection(&m_cs);
        size_t n = conn->received.size();
        LeaveCriticalSection(&m_cs);
        return n;
    }

    static DWORD WINAPI ConnThread(LPVOID pArg)
    {
        auto* conn = static_cast<Conn*>(pArg);
        conn->server->Play(conn);
        return 0;
    }

    void Play(Conn* conn)
    {
        size_t nExpected = 0;
        for (const Step& step : conn->script) {
            switch (step.kind) {
            case Step::Expect:
                nExpected += step.nBytes;
                while (ReceivedCount(conn) < nExpected) {
                    if (!ReadSome(conn, 10000) || m_stop) return;
                }
                break;
            case Step::Send:
                // One send: the bytes leave as one segment on loopback.
                send(conn->s, step.data.data(), static_cast<int>(step.data.size()), 0);
                break;
            case Step::Pause:
                // In slices: a server that ends mid-script waits for no drip.
                for (DWORD waited = 0; waited < step.nBytes && !m_stop; waited += 20) Sleep(20);
                break;
            case Step::Close:
                conn->closed = true;
                closesocket(conn->s);
                return;
            }
        }
        while (!m_stop && !conn->ended) ReadSome(conn, 200);
    }

    std::vector<Script> m_scripts;
    SOCKET m_listen = INVALID_SOCKET;
    USHORT m_port = 0;
    HANDLE m_accept = nullptr;
    volatile bool m_stop = false;
    CRITICAL_SECTION m_cs;
    std::vector<std::unique_ptr<Conn>> m_conns;
};

// ---------------------------------------------------------------------------
// A tunnel with its host's handler
// ---------------------------------------------------------------------------

class Tunnel {
public:
    explicit Tunnel(USHORT ushProxyPort, const std::string& user = "", const std::string& password = "",
                    unsigned nType = OBJTYPE_SOCK5_PROXY)
    {
        memset(&info, 0, sizeof(info));
        strcpy(info.szProxyHost, "127.0.0.1");
        info.ushProxyPort = ushProxyPort;
        memcpy(info.szUserName, user.data(), std::min<size_t>(user.size(), sizeof(info.szUserName)));
        memcpy(info.szPassword, password.data(), std::min<size_t>(password.size(), sizeof(info.szPassword)));
        p = Create(nType);
    }
    ~Tunnel() { Close(); }

    bool Open(const char* pszHost, USHORT ushPort)
    {
        return p != nullptr && p->Create(&info, &handler) == 1 && p->Connect(const_cast<char*>(pszHost), ushPort) == 1;
    }

    void Close()
    {
        if (p == nullptr) return;
        p->Disconnect();
        PumpUntil([&] { return p->IsThreadQuit() == 1; }, 5000);
        p->Release();
        p = nullptr;
    }

    // "S", "F<code>", "R<len>", "C<code>", space-separated, in order.
    std::string Events() const
    {
        std::string s;
        for (const Event& e : handler.Events()) {
            if (!s.empty()) s += ' ';
            switch (e.kind) {
            case Event::Success: s += "S"; break;
            case Event::Fail: s += "F" + std::to_string(e.value); break;
            case Event::Received: s += "R" + std::to_string(e.value); break;
            case Event::Closed: s += "C" + std::to_string(e.value); break;
            }
        }
        return s;
    }
    size_t EventCount() const { return handler.Events().size(); }

    PROXYINFO info;
    RecordingHandler handler;
    INetSocket* p = nullptr;
};

USHORT PeerPort(const char* pszName)
{
    std::string var = std::string("STRAND_PORT_") + pszName;
    return static_cast<USHORT>(atoi(Env(var.c_str(), "0").c_str()));
}

std::string PeerUser() { return Env("STRAND_PEER_USER"); }
std::string PeerPassword() { return Env("STRAND_PEER_PASSWORD"); }

// Round trip of an open tunnel: what is sent comes back whole.
void ExpectEcho(Tunnel& tunnel, const std::string& data)
{
    size_t nBefore = tunnel.handler.Received().size();
    ASSERT_EQ(1, tunnel.p->Send(data.data(), static_cast<int>(data.size())));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.handler.Received().size() >= nBefore + data.size(); }));
    EXPECT_EQ(data, tunnel.handler.Received().substr(nBefore));
}

// A scripted case: the server's scripts, what each connection must have
// received, the host's events, and lines that must (or must not) appear.
struct ScriptCase {
    const char* pszName;
    std::string user, password;
    std::vector<Script> scripts;
    std::vector<std::string> received;  // per connection, exactly
    std::string events;                 // exactly, after the case settles
    std::string data;                   // what OnReceived delivered, exactly
    std::vector<std::string> lines;     // framed lines that must be written
    std::vector<std::string> absent;    // framed lines that must not
};

const char kTarget[] = "10.1.2.3";
const USHORT kTargetPort = 443;

// Runs one case: waits for its last expected event (or for silence).
void RunScriptCase(const ScriptCase& c)
{
    SCOPED_TRACE(c.pszName);
    DebugCapture capture;
    ScriptedSocks5 server(c.scripts);
    Tunnel tunnel(server.Port(), c.user, c.password);
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    size_t nEvents = c.events.empty() ? 0 : 1 + std::count(c.events.begin(), c.events.end(), ' ');
    PumpUntil([&] {
        if (tunnel.EventCount() < nEvents) return false;
        for (size_t i = 0; i < c.received.size(); ++i)
            if (server.Received(i).size() < c.received[i].size()) return false;
        return true;
    });
    PumpFor(300);  // nothing more may follow
    EXPECT_EQ(c.events, tunnel.Events());
    EXPECT_EQ(c.data, tunnel.handler.Received());
    EXPECT_EQ(static_cast<int>(c.received.size()), server.Accepted());
    for (size_t i = 0; i < c.received.size(); ++i)
        EXPECT_EQ(Hex(c.received[i]), Hex(server.Received(i))) << "connection " << i;
    for (const std::string& line : c.lines) EXPECT_TRUE(capture.Contains(line)) << line;
    for (const std::string& line : c.absent) EXPECT_FALSE(capture.Contains(line)) << line;
    tunnel.Close();
}

const std::string kReq = ConnectRequest(kTarget, kTargetPort);

// Pumps for ms, counting the WM_TIMER messages of this thread: the test has
// no timer of its own, so each is a tick of Strand's. (Wine hands a timer
// procedure over as a handle of its own in lParam, so the tick cannot be
// told by its address.)
int PumpCountingTicks(DWORD ms)
{
    int nTicks = 0;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER) ++nTicks;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return nTicks;
}

}  // namespace

// ===========================================================================
// Calls refused before anything happens
// ===========================================================================

TEST(Sock5Api, RefusedCallsGiveZeroAndNoEvent)
{
    ScriptedSocks5 server({});
    RecordingHandler handler;
    INetSocket* tunnel = Create(OBJTYPE_SOCK5_PROXY);
    ASSERT_NE(nullptr, tunnel);
    EXPECT_EQ(0x3000003u, tunnel->GetObjectType());
    EXPECT_EQ(1, tunnel->Initialize());

    // Nothing made yet.
    EXPECT_EQ(0, tunnel->Connect(const_cast<char*>("127.0.0.1"), 80));
    EXPECT_EQ(0, tunnel->Connect(Loopback(), 80));
    EXPECT_EQ(0, tunnel->Disconnect());
    EXPECT_EQ(0, tunnel->Send("x", 1));
    EXPECT_EQ(1, tunnel->IsThreadQuit());

    PROXYINFO good;
    memset(&good, 0, sizeof(good));
    strcpy(good.szProxyHost, "127.0.0.1");
    good.ushProxyPort = server.Port();
    EXPECT_EQ(0, tunnel->Create(nullptr, &handler));
    EXPECT_EQ(0, tunnel->Create(&good, nullptr));
    tunnel->Release();

    const std::string host260(260, 'h');
    struct Row {
        const char* pszName;
        void (*edit)(PROXYINFO&);
        const char* pszHost;  // null: Connect2 with ulHostIP
        ULONG ulHostIP;
        USHORT ushPort;
    } rows[] = {
        {"null host", nullptr, nullptr, 0xFFFFFFFF, 80},
        {"260-character host", nullptr, host260.c_str(), 0, 80},
        {"port 0", nullptr, "127.0.0.1", 0, 0},
        {"empty proxy host", [](PROXYINFO& i) { i.szProxyHost[0] = '\0'; }, "127.0.0.1", 0, 80},
        {"proxy port 0", [](PROXYINFO& i) { i.ushProxyPort = 0; }, "127.0.0.1", 0, 80},
        {"proxy host without its NUL", [](PROXYINFO& i) { memset(i.szProxyHost, '1', sizeof(i.szProxyHost)); },
         "127.0.0.1", 0, 80},
        {"256-byte user name", [](PROXYINFO& i) { memset(i.szUserName, 'u', 256); strcpy(i.szPassword, "p"); },
         "127.0.0.1", 0, 80},
        {"256-byte password", [](PROXYINFO& i) { strcpy(i.szUserName, "u"); memset(i.szPassword, 'p', 256); },
         "127.0.0.1", 0, 80},
        {"user name without its NUL", [](PROXYINFO& i) { memset(i.szUserName, 'u', sizeof(i.szUserName)); },
         "127.0.0.1", 0, 80},
        {"Connect2 address 0", nullptr, nullptr, 0, 80},
        {"Connect2 port 0", nullptr, nullptr, 0x0100007F, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        PROXYINFO info = good;
        if (row.edit) row.edit(info);
        INetSocket* t = Create(OBJTYPE_SOCK5_PROXY);
        ASSERT_EQ(1, t->Create(&info, &handler));
        if (row.pszHost != nullptr || row.ulHostIP == 0xFFFFFFFF)
            EXPECT_EQ(0, t->Connect(const_cast<char*>(row.pszHost), row.ushPort));
        else
            EXPECT_EQ(0, t->Connect(row.ulHostIP, row.ushPort));
        PumpFor(50);
        t->Disconnect();
        PumpUntil([&] { return t->IsThreadQuit() == 1; }, 5000);
        t->Release();
    }
    PumpFor(200);
    EXPECT_EQ(0, server.Accepted()) << "nothing reached the proxy";
    EXPECT_TRUE(handler.Events().empty());
}

// Whatever the host does to its record after Create, and whatever it puts
// into the fields the tunnel does not use, the tunnel works from its copy.
TEST(Sock5Api, RecordIsCopiedAtCreate)
{
    ScriptedSocks5 server({{Expect(3), Send(kMethodUser), Expect(UserPassRequest("ab", "cde").size()), Send(kStatusRfc), Expect(10),
                            Send(ConnectReply())}});
    Tunnel tunnel(server.Port(), "ab", "cde");
    tunnel.info.ulReserved = 0xFFFFFFFF;
    memset(tunnel.info.szDomain, 'D', sizeof(tunnel.info.szDomain));
    memset(tunnel.info.byReserved, 0xCC, sizeof(tunnel.info.byReserved));
    ASSERT_EQ(1, tunnel.p->Create(&tunnel.info, &tunnel.handler));
    memset(&tunnel.info, 0x5A, sizeof(tunnel.info));
    ASSERT_EQ(1, tunnel.p->Connect(const_cast<char*>(kTarget), kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
    EXPECT_EQ("S", tunnel.Events());
    EXPECT_EQ(Hex(kCProxyGreetingUser + UserPassRequest("ab", "cde") + kReq), Hex(server.Received(0)));
}

// Bytes sent before the tunnel is open go to the proxy inside the
// negotiation; lengths below 1 are refused.
TEST(Sock5Api, SendBeforeOpenGoesToTheProxy)
{
    ScriptedSocks5 server({{Expect(3 + 4)}});
    Tunnel tunnel(server.Port());
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return server.Received(0).size() >= 3; }));
    EXPECT_EQ(0, tunnel.p->Send("abcd", 0));
    EXPECT_EQ(0, tunnel.p->Send("abcd", -1));
    EXPECT_EQ(0, tunnel.p->Send(nullptr, 4));
    EXPECT_EQ(1, tunnel.p->Send("abcd", 4));
    ASSERT_TRUE(PumpUntil([&] { return server.Received(0).size() >= 7; }));
    PumpFor(100);
    EXPECT_EQ(Hex(kCProxyGreetingNone + "abcd"), Hex(server.Received(0)));
    EXPECT_EQ("", tunnel.Events());
}

// A second Create from the host ends the earlier proxy connection at once
// and silently; the tunnel goes on with the new one.
TEST(Sock5Api, SecondCreateEndsTheEarlierProxyConnection)
{
    ScriptedSocks5 server({{Expect(3), Pause(300), Send(kMethodNone)}, {Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
    Tunnel tunnel(server.Port());
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return server.Received(0).size() >= 3; }));
    ASSERT_EQ(1, tunnel.p->Create(&tunnel.info, &tunnel.handler));
    ASSERT_TRUE(PumpUntil([&] { return server.Ended(0); })) << "the earlier connection was left open";
    ASSERT_EQ(1, tunnel.p->Connect(const_cast<char*>(kTarget), kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
    PumpFor(500);
    EXPECT_EQ("S", tunnel.Events());
    EXPECT_EQ(Hex(kCProxyGreetingNone), Hex(server.Received(0)));
    EXPECT_EQ(Hex(kCProxyGreetingNone + kReq), Hex(server.Received(1)));
}

// ===========================================================================
// The lenient (CProxy) handling, the one a process starts with
// ===========================================================================

TEST(Sock5CProxy, RealServersRelayToTheTarget)
{
    struct Row {
        const char* pszName;
        const char* pszPeer;
        bool bCredentials;
        bool bByNumber;  // Connect2
    } rows[] = {
        {"microsocks", "MICROSOCKS", false, false},
        {"microsocks, target as a number", "MICROSOCKS", false, true},
        // Answers the status with 01 00, which the lenient handling accepts.
        {"microsocks with user/password", "MICROSOCKS_AUTH", true, false},
        {"dante", "DANTED", false, true},
    };
    const USHORT ushEcho = PeerPort("ECHO_TCP");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        DebugCapture capture;
        Tunnel tunnel(PeerPort(row.pszPeer), row.bCredentials ? PeerUser() : "", row.bCredentials ? PeerPassword() : "");
        ASSERT_EQ(1, tunnel.p->Create(&tunnel.info, &tunnel.handler));
        if (row.bByNumber)
            ASSERT_EQ(1, tunnel.p->Connect(Loopback(), ushEcho));
        else
            ASSERT_EQ(1, tunnel.p->Connect(const_cast<char*>("127.0.0.1"), ushEcho));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        ASSERT_EQ("S", tunnel.Events());
        EXPECT_TRUE(capture.Contains(TraceText("CSock5Proxy::SendCProxyConferInfo() success\n")));
        EXPECT_FALSE(capture.Contains("SuperProxy")) << "no fallback";
        ExpectEcho(tunnel, "ping through " + std::string(row.pszName));
        ExpectEcho(tunnel, RandomBytes(3000, 7));
    }
}

// The target speaks first: its banner may share a receive with the CONNECT
// reply, and must reach the host whole either way.
void ExpectBannersWhole()
{
    const std::string banner = Env("STRAND_BANNER") + "\r\n";
    ASSERT_GT(banner.size(), 2u);
    for (const char* pszPeer : {"MICROSOCKS", "DANTED"}) {
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::string(pszPeer) + " round " + std::to_string(i));
            Tunnel tunnel(PeerPort(pszPeer));
            ASSERT_TRUE(tunnel.Open("127.0.0.1", PeerPort("BANNER_TCP")));
            ASSERT_TRUE(PumpUntil([&] { return tunnel.handler.Received().size() >= banner.size(); }));
            EXPECT_EQ(banner, tunnel.handler.Received());
            EXPECT_EQ(Event::Success, tunnel.handler.Events().front().kind);
            ExpectEcho(tunnel, "after the banner");
        }
    }
}

TEST(Sock5CProxy, TargetThatSpeaksFirstLosesNothing)
{
    ExpectBannersWhole();
}

namespace {

// Keeps what arrives without copying it again at every poll; all its
// events come on the test's thread.
class StreamHandler : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { ++nOpened; return 1; }
    int OnConnectFail(int nError) override { ++nOther; return 1; }
    int OnReceived(const char* pData, int nLen) override { data.append(pData, static_cast<size_t>(nLen)); return 1; }
    int OnClosed(int nReason) override { ++nOther; return 1; }
    int nOpened = 0;
    int nOther = 0;
    std::string data;
};

}  // namespace

TEST(Sock5CProxy, SeveralMegabytesBothWays)
{
    Tunnel tunnel(PeerPort("MICROSOCKS"));
    StreamHandler stream;
    ASSERT_EQ(1, tunnel.p->Create(&tunnel.info, &stream));
    ASSERT_EQ(1, tunnel.p->Connect(const_cast<char*>("127.0.0.1"), PeerPort("ECHO_TCP")));
    ASSERT_TRUE(PumpUntil([&] { return stream.nOpened + stream.nOther >= 1; }));
    ASSERT_EQ(1, stream.nOpened);
    const std::string data = RandomBytes(6 * 1024 * 1024, 11);
    // A window no larger than socat's echo pipe: socat blocks writing into a
    // full pipe that only it drains, and microsocks writes each way blocking.
    const size_t nChunk = 16384, nWindow = 64 * 1024;
    for (size_t off = 0; off < data.size(); off += nChunk) {
        ASSERT_TRUE(PumpUntil([&] { return off - stream.data.size() < nWindow; })) << stream.data.size();
        const int n = static_cast<int>(std::min(nChunk, data.size() - off));
        ASSERT_EQ(1, tunnel.p->Send(data.data() + off, n));
    }
    ASSERT_TRUE(PumpUntil([&] { return stream.data.size() >= data.size(); }, 60000)) << stream.data.size();
    PumpFor(100);
    EXPECT_EQ(data.size(), stream.data.size());
    EXPECT_TRUE(stream.data == data) << "relayed bytes differ";
    EXPECT_EQ(0, stream.nOther);
}

// The open tunnel ends when the target ends: OnClosed reaches the host.
TEST(Sock5CProxy, OnClosedWhenTheOpenTunnelEnds)
{
    TcpServer target(TcpServer::SendThenClose, "bye");
    Tunnel tunnel(PeerPort("MICROSOCKS"));
    ASSERT_TRUE(tunnel.Open("127.0.0.1", target.Port()));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.handler.Count(Event::Closed) == 1; }));
    PumpFor(200);
    EXPECT_EQ("bye", tunnel.handler.Received());
    const std::vector<Event> events = tunnel.handler.Events();
    EXPECT_EQ(Event::Success, events.front().kind);
    EXPECT_EQ(Event::Closed, events.back().kind);
    for (const Event& e : events) EXPECT_EQ(GetCurrentThreadId(), e.threadId);
}

TEST(Sock5CProxy, ScriptedReplies)
{
    const std::string kReplyTooShort = "ExtractRequestReply fail! (buf_len<1+1+1+1+4+2)";
    const std::string kReplyBadVer = "ExtractRequestReply fail! VER!=0x05) ";
    const std::string kReplyBadRep = "ExtractRequestReply fail! REP!=0x00";
    const ScriptCase cases[] = {
        // Each reply is gathered across receives.
        {"method selection in two pieces", "", "",
         {{Expect(3), Send(Bytes({0x05})), Pause(100), Send(Bytes({0x00})), Expect(10), Send(ConnectReply())}},
         {kCProxyGreetingNone + kReq}, "S", "", {}, {}},
        {"CONNECT reply in three pieces, the banner with the last", "", "",
         {{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply().substr(0, 3)), Pause(100),
           Send(ConnectReply().substr(3, 6)), Pause(100), Send(ConnectReply().substr(9) + "220 ready\r\n")}},
         {kCProxyGreetingNone + kReq}, "S R11", "220 ready\r\n", {}, {}},
        {"12-byte CONNECT reply opens, two bytes for the host", "", "",
         {{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply() + "\xAB\xCD")}},
         {kCProxyGreetingNone + kReq}, "S R2", "\xAB\xCD", {}, {}},
        {"CONNECT reply and target bytes in one chunk", "", "",
         {{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply() + "hello")}},
         {kCProxyGreetingNone + kReq}, "S R5", "hello", {}, {}},
        {"user/password, RFC 1929 status accepted", "ab", "cde",
         {{Expect(3), Send(kMethodUser), Expect(UserPassRequest("ab", "cde").size()), Send(kStatusRfc), Expect(10), Send(ConnectReply())}},
         {kCProxyGreetingUser + UserPassRequest("ab", "cde") + kReq}, "S", "", {}, {}},
        {"empty password: PLEN 0 and no password bytes", "ab", "",
         {{Expect(3), Send(kMethodUser), Expect(5), Send(kStatusOk), Expect(10), Send(ConnectReply())}},
         {kCProxyGreetingUser + Bytes({0x01, 0x02, 'a', 'b', 0x00}) + kReq}, "S", "", {}, {}},
        {"255-byte user name is carried", std::string(255, 'u'), "p",
         {{Expect(3), Send(kMethodUser), Expect(3 + 255 + 1), Send(kStatusOk), Expect(10), Send(ConnectReply())}},
         {kCProxyGreetingUser + UserPassRequest(std::string(255, 'u'), "p") + kReq}, "S", "", {}, {}},
        // Refusals fall back to the strict handling on a fresh connection,
        // whose own refusal is the first thing the host hears.
        // A reply cut short by the end of the connection is no reply (and,
        // a tunnel of this process having succeeded, the close is the host's).
        {"9 bytes of CONNECT reply, then the close", "", "",
         {{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply().substr(0, 9)), Pause(100), CloseConn()}},
         {kCProxyGreetingNone + kReq}, "C0", "", {}, {ErrorText(kReplyTooShort), ErrorText(kReplyBadVer)}},
        {"04 01 00 01 reply: only the VER line", "", "",
         {{Expect(3), Send(kMethodNone), Expect(10), Send(Bytes({0x04, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}))},
          {Expect(4), Send(Bytes({0x05, 0x01}))}},
         {kCProxyGreetingNone + kReq, kSuperGreeting}, "F4", "",
         {ErrorText(kReplyBadVer)}, {ErrorText(kReplyBadRep), ErrorText(kReplyTooShort)}},
        // A byte beyond a whole reply that nothing answers yet is a
        // protocol error, refused in both handlings.
        {"3-byte method selection is refused", "", "",
         {{Expect(3), Send(Bytes({0x05, 0x00, 0x00}))}, {Expect(4), Send(Bytes({0x05, 0x00, 0x00}))}},
         {kCProxyGreetingNone, kSuperGreeting}, "F4", "", {ErrorText("CSock5Proxy::OnReceived() confer error")}, {}},
        {"3-byte status is refused", "ab", "cd",
         {{Expect(3), Send(kMethodUser), Expect(7), Send(Bytes({0x01, 0x00, 0x00}))},
          {Expect(4), Send(kMethodUser), Expect(7), Send(Bytes({0x05, 0x00, 0x00}))}},
         {kCProxyGreetingUser + UserPassRequest("ab", "cd"), kSuperGreeting + UserPassRequest("ab", "cd")}, "F3", "",
         {}, {}},
        {"status refused: the strict handling gets its try", "ab", "cd",
         {{Expect(3), Send(kMethodUser), Expect(7), Send(Bytes({0x01, 0x01}))},
          {Expect(4), Send(kMethodUser), Expect(7), Send(Bytes({0x05, 0x01}))}},
         {kCProxyGreetingUser + UserPassRequest("ab", "cd"), kSuperGreeting + UserPassRequest("ab", "cd")}, "F3", "",
         {ErrorText("CSock5Proxy::OnReceived() confer ok, but user/password wrong")}, {}},
    };
    for (const ScriptCase& c : cases) RunScriptCase(c);
}

// The target's name goes to our resolver; the CONNECT carries one of the
// addresses it returned. Its failure code reaches the host unchanged.
TEST(Sock5CProxy, TargetNameResolvedByTheHostsResolver)
{
    ASSERT_EQ(1, SetHostsOverride("10.9.8.7 pair.strand.test\n10.9.8.6 pair.strand.test\n"
                                  "127.0.0.1 echo.strand.test\n!11001 missing.strand.test\n- empty.strand.test\n"));
    {
        SCOPED_TRACE("chosen address in the CONNECT");
        DebugCapture capture;
        ScriptedSocks5 server({{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open("pair.strand.test", 8080));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        EXPECT_EQ("S", tunnel.Events());
        const std::string sent = server.Received(0).substr(3);
        EXPECT_TRUE(sent == ConnectRequest("10.9.8.7", 8080) || sent == ConnectRequest("10.9.8.6", 8080)) << Hex(sent);
        EXPECT_TRUE(capture.Contains(TraceText("CSock5Proxy::OnHostLookupSuccess() \n")));
        ULONG ulSent;
        memcpy(&ulSent, sent.data() + 4, 4);
        EXPECT_TRUE(capture.Contains(TraceText("OnHostLookupSuccess ulhostIP=[" + std::to_string(ulSent) + "]\n")));
    }
    for (const char* pszPeer : {"MICROSOCKS", "MICROSOCKS_AUTH"}) {
        SCOPED_TRACE(std::string("real server ") + pszPeer);
        const bool bAuth = std::string(pszPeer) == "MICROSOCKS_AUTH";
        Tunnel tunnel(PeerPort(pszPeer), bAuth ? PeerUser() : "", bAuth ? PeerPassword() : "");
        ASSERT_TRUE(tunnel.Open("echo.strand.test", PeerPort("ECHO_TCP")));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        ASSERT_EQ("S", tunnel.Events());
        ExpectEcho(tunnel, "resolved by name");
    }
    {
        SCOPED_TRACE("lookup fails: the resolver's code, proxy connection kept");
        ScriptedSocks5 server({{Expect(3), Send(kMethodNone)}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open("missing.strand.test", 80));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        PumpFor(200);
        EXPECT_EQ("F11001", tunnel.Events());
        EXPECT_FALSE(server.Ended(0));
        EXPECT_EQ(Hex(kCProxyGreetingNone), Hex(server.Received(0)));
    }
    {
        SCOPED_TRACE("lookup with no address: fails at once as an unknown name");
        DebugCapture capture;
        ScriptedSocks5 server({{Expect(3), Send(kMethodNone)}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open("empty.strand.test", 80));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }, 3000));
        PumpFor(200);
        EXPECT_EQ("F11001", tunnel.Events());
        EXPECT_TRUE(capture.Contains(ErrorText("OnHostLookupSuccess nIPNum=0, error\n")));
        EXPECT_EQ(Hex(kCProxyGreetingNone), Hex(server.Received(0)));
    }
    SetHostsOverride(nullptr);
}

// An empty password against microsocks that requires RFC 1929: the lenient
// request (PLEN 0) is refused, and the strict retry, which has no password
// to send, ends with 3 at once instead of waiting for credentials.
TEST(Sock5CProxy, EmptyPasswordAgainstARealRfc1929ServerEndsWithThree)
{
    DebugCapture capture;
    Tunnel tunnel(PeerPort("MICROSOCKS_AUTH"), PeerUser(), "");
    ASSERT_TRUE(tunnel.Open("127.0.0.1", PeerPort("ECHO_TCP")));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }, 5000));
    PumpFor(200);
    EXPECT_EQ("F3", tunnel.Events());
    EXPECT_TRUE(capture.Contains(TraceText("CSock5Proxy::SendProxyUsernamePassword() failed\n")));
}

TEST(Sock5CProxy, UnreachableProxyFailsWithFiveAndNoRetry)
{
    Tunnel tunnel(ClosedPort());
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
    PumpFor(500);
    EXPECT_EQ("F5", tunnel.Events());
}

// What the host does inside OnConnectSuccess, while target bytes share the
// reply's chunk: after Release, Disconnect or IsThreadQuit nothing more
// reaches it, and the tunnel touches nothing of itself.
TEST(Sock5CProxy, HostEndsTheTunnelInsideOnConnectSuccess)
{
    struct Row {
        const char* pszName;
        int nAction;  // 0 Release, 1 Disconnect, 2 IsThreadQuit
    } rows[] = {{"Release", 0}, {"Disconnect", 1}, {"IsThreadQuit", 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        ScriptedSocks5 server({{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply() + "early"), Pause(200),
                                Send("late")}});
        Tunnel tunnel(server.Port());
        tunnel.handler.after = [&](const Event& e) {
            if (e.kind != Event::Success) return;
            if (row.nAction == 0) {
                tunnel.p->Release();
                tunnel.p = nullptr;
            } else if (row.nAction == 1) {
                EXPECT_EQ(1, tunnel.p->Disconnect());
            } else {
                tunnel.p->IsThreadQuit();
            }
        };
        ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        PumpFor(700);
        EXPECT_EQ("S", tunnel.Events());
        EXPECT_EQ("", tunnel.handler.Received());
        if (row.nAction != 2) {
            EXPECT_TRUE(server.Ended(0)) << "the proxy connection was ended";
        }
        tunnel.handler.after = nullptr;
    }
}

// Silence after the host's own Disconnect or IsThreadQuit on an open
// tunnel, whatever the connection does afterwards.
TEST(Sock5CProxy, SilenceAfterDisconnectAndIsThreadQuit)
{
    for (bool bQuit : {false, true}) {
        SCOPED_TRACE(bQuit ? "IsThreadQuit" : "Disconnect");
        ScriptedSocks5 server({{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply()), Expect(2),
                                Pause(200), Send("late"), Pause(100), CloseConn()}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        ASSERT_EQ(1, tunnel.p->Send("go", 2));
        if (bQuit) {
            tunnel.p->IsThreadQuit();
        } else {
            EXPECT_EQ(1, tunnel.p->Disconnect());
        }
        PumpFor(800);
        EXPECT_EQ("S", tunnel.Events());
    }
}

// ===========================================================================
// The strict (SuperProxy) handling: this process makes it stick first
// ===========================================================================

namespace {

// A CProxy method refusal, the fallback and a strict success: from then on
// every tunnel of the process starts in the strict handling.
bool MakeSuperProxyStick()
{
    static bool s_bDone = false;
    if (s_bDone) return true;
    ScriptedSocks5 server({{Expect(3), Send(kMethodUser)}, {Expect(4), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
    Tunnel tunnel(server.Port());
    if (!tunnel.Open(kTarget, kTargetPort)) return false;
    PumpUntil([&] { return tunnel.EventCount() >= 1; });
    s_bDone = tunnel.Events() == "S" && server.Received(1) == kSuperGreeting + kReq;
    return s_bDone;
}

}  // namespace

TEST(Sock5SuperProxy, RealServers)
{
    ASSERT_TRUE(MakeSuperProxyStick());
    const USHORT ushEcho = PeerPort("ECHO_TCP");
    for (const char* pszPeer : {"MICROSOCKS", "DANTED"}) {
        SCOPED_TRACE(pszPeer);
        DebugCapture capture;
        Tunnel tunnel(PeerPort(pszPeer), "someone", "secret");  // offered, not chosen
        ASSERT_TRUE(tunnel.Open("127.0.0.1", ushEcho));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        ASSERT_EQ("S", tunnel.Events());
        EXPECT_TRUE(capture.Contains(TraceText("CSock5Proxy::SendSuperProxyConferInfo() success\n")));
        EXPECT_FALSE(capture.Contains("CProxy"));
        ExpectEcho(tunnel, RandomBytes(5000, 3));
    }
    {
        // RFC 1929's 01 00 status is refused by the strict test.
        SCOPED_TRACE("microsocks with user/password");
        DebugCapture capture;
        Tunnel tunnel(PeerPort("MICROSOCKS_AUTH"), PeerUser(), PeerPassword());
        ASSERT_TRUE(tunnel.Open("127.0.0.1", ushEcho));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        PumpFor(300);
        EXPECT_EQ("F3", tunnel.Events());
        EXPECT_TRUE(capture.Contains(TraceText("CSock5Proxy::SendProxyUsernamePassword() success\n")));
    }
}

TEST(Sock5SuperProxy, ScriptedReplies)
{
    ASSERT_TRUE(MakeSuperProxyStick());
    const ScriptCase cases[] = {
        {"greeting without credentials, no auth", "", "",
         {{Expect(4), Send(kMethodNone), Expect(10), Send(ConnectReply())}}, {kSuperGreeting + kReq}, "S", "", {}, {}},
        {"user/password with 05 00 status", "ab", "cde",
         {{Expect(4), Send(kMethodUser), Expect(UserPassRequest("ab", "cde").size()), Send(kStatusOk), Expect(10), Send(ConnectReply())}},
         {kSuperGreeting + UserPassRequest("ab", "cde") + kReq}, "S", "", {}, {}},
        {"3-byte method selection", "", "", {{Expect(4), Send(Bytes({0x05, 0x00, 0x00}))}}, {kSuperGreeting}, "F4", "",
         {ErrorText("CSock5Proxy::OnReceived() confer error")}, {}},
        // The target's bytes behind a whole reply are the host's.
        {"CONNECT reply and target bytes in one chunk", "", "",
         {{Expect(4), Send(kMethodNone), Expect(10), Send(ConnectReply() + "hello")}}, {kSuperGreeting + kReq},
         "S R5", "hello", {TraceText("CSock5Proxy::OnReceived() subconfer ok, begin to transmit data")}, {}},
        {"replies byte by byte", "", "",
         {{Expect(4), Send(Bytes({0x05})), Pause(50), Send(Bytes({0x00})), Expect(10), Send(Bytes({0x05})), Pause(50),
           Send(Bytes({0x00})), Pause(50), Send(ConnectReply().substr(2, 7)), Pause(50), Send(ConnectReply().substr(9))}},
         {kSuperGreeting + kReq}, "S", "", {}, {}},
        {"IPv6 reply of 22 bytes is accepted", "", "",
         {{Expect(4), Send(kMethodNone), Expect(10), Send(ConnectReplyIpv6())}}, {kSuperGreeting + kReq}, "S", "", {},
         {}},
        {"domain reply is accepted", "", "",
         {{Expect(4), Send(kMethodNone), Expect(10), Send(Bytes({0x05, 0x00, 0x00, 0x03, 0x02, 'p', 'x', 0x1F, 0x90}))}},
         {kSuperGreeting + kReq}, "S", "", {}, {}},
        {"REP refused, whole reply: the proxy's code", "", "",
         {{Expect(4), Send(kMethodNone), Expect(10), Send(Bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}))}},
         {kSuperGreeting + kReq}, "F405", "", {ErrorText("CSock5Proxy::OnReceived() subconfer error")}, {}},
        {"RFC 1929 status 01 00 refused", "ab", "cde",
         {{Expect(4), Send(kMethodUser), Expect(UserPassRequest("ab", "cde").size()), Send(kStatusRfc)}},
         {kSuperGreeting + UserPassRequest("ab", "cde")}, "F3", "", {}, {}},
        {"method 0xFF: no acceptable method, 4 at once", "", "", {{Expect(4), Send(Bytes({0x05, 0xFF}))}},
         {kSuperGreeting}, "F4", "", {}, {}},
        // Credentials it cannot send end the handshake at once: the proxy
        // would wait for them for ever.
        {"user/password chosen, empty password: 3 at once", "ab", "", {{Expect(4), Send(kMethodUser)}},
         {kSuperGreeting}, "F3", "", {TraceText("CSock5Proxy::SendProxyUsernamePassword() failed\n")}, {}},
        {"user/password chosen, no user name: 3 at once", "", "", {{Expect(4), Send(kMethodUser)}},
         {kSuperGreeting}, "F3", "", {TraceText("CSock5Proxy::SendProxyUsernamePassword() failed\n")}, {}},
        // No retry in the strict handling: the close is the host's.
        {"close during the negotiation", "", "", {{Expect(4), CloseConn()}}, {kSuperGreeting}, "C0", "", {}, {}},
    };
    for (const ScriptCase& c : cases) RunScriptCase(c);
}

TEST(Sock5SuperProxy, UnreachableProxyAndFailedLookup)
{
    ASSERT_TRUE(MakeSuperProxyStick());
    {
        Tunnel tunnel(ClosedPort());
        ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        PumpFor(500);
        EXPECT_EQ("F5", tunnel.Events());
    }
    {
        ASSERT_EQ(1, SetHostsOverride("!11004 nowhere.strand.test\n"));
        ScriptedSocks5 server({{Expect(4), Send(kMethodNone)}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open("nowhere.strand.test", 80));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        PumpFor(200);
        EXPECT_EQ("F11004", tunnel.Events());
        EXPECT_EQ(Hex(kSuperGreeting), Hex(server.Received(0)));
        SetHostsOverride(nullptr);
    }
}

// ===========================================================================
// One process per case: the learned handling starts out fresh
// ===========================================================================

// The proxy names another method than the one offered: the tunnel goes
// again in the strict handling, the host hears only the outcome, and the
// next tunnel starts in the strict handling straight away.
TEST(Sock5Fresh, FallbackOnAnotherMethodAndTheModeCarriesOver)
{
    {
        ScriptedSocks5 server({{Expect(3), Send(kMethodUser)}, {Expect(4), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        PumpFor(200);
        EXPECT_EQ("S", tunnel.Events());
        EXPECT_EQ(Hex(kCProxyGreetingNone), Hex(server.Received(0)));
        EXPECT_EQ(Hex(kSuperGreeting + kReq), Hex(server.Received(1)));
        EXPECT_TRUE(server.Ended(0));
    }
    ScriptedSocks5 server({{Expect(4), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
    Tunnel next(server.Port());
    ASSERT_TRUE(next.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return next.EventCount() >= 1; }));
    EXPECT_EQ("S", next.Events());
    EXPECT_EQ(1, server.Accepted());
    EXPECT_EQ(Hex(kSuperGreeting + kReq), Hex(server.Received(0)));
}

// Before any success of the process a close during the lenient
// negotiation is taken as a refusal: the strict handling follows, unseen.
TEST(Sock5Fresh, CloseDuringNegotiationRetriesStrictly)
{
    ScriptedSocks5 server({{Expect(3), CloseConn()}, {Expect(4), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
    Tunnel tunnel(server.Port());
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
    PumpFor(200);
    EXPECT_EQ("S", tunnel.Events());
    EXPECT_EQ(Hex(kCProxyGreetingNone), Hex(server.Received(0)));
    EXPECT_EQ(Hex(kSuperGreeting + kReq), Hex(server.Received(1)));
}

// Once a tunnel of the process has succeeded, the same close is the host's.
TEST(Sock5Fresh, CloseDuringNegotiationAfterASuccessIsReported)
{
    {
        ScriptedSocks5 server({{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        ASSERT_EQ("S", tunnel.Events());
    }
    ScriptedSocks5 server({{Expect(3), CloseConn()}});
    Tunnel tunnel(server.Port());
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
    PumpFor(300);
    EXPECT_EQ("C0", tunnel.Events());
    EXPECT_EQ(1, server.Accepted()) << "no retry";
    EXPECT_EQ(Hex(kCProxyGreetingNone), Hex(server.Received(0)));
}

// A reply with ATYP 4: refused by the lenient test (its ATYP line),
// accepted by the strict one on the retry.
TEST(Sock5Fresh, Atyp4ReplyRefusedLenientlyAcceptedStrictly)
{
    DebugCapture capture;
    ScriptedSocks5 server({{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReplyIpv6())},
                           {Expect(4), Send(kMethodNone), Expect(10), Send(ConnectReplyIpv6())}});
    Tunnel tunnel(server.Port());
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
    PumpFor(200);
    EXPECT_EQ("S", tunnel.Events());
    EXPECT_EQ(Hex(kCProxyGreetingNone + kReq), Hex(server.Received(0)));
    EXPECT_EQ(Hex(kSuperGreeting + kReq), Hex(server.Received(1)));
    EXPECT_TRUE(capture.Contains(ErrorText("ExtractRequestReply fail! ATYP!=0x01")));
    EXPECT_TRUE(capture.Contains(TraceText("CSock5Proxy::OnReceived() subconfer ok, begin to transmit data")));
}

// ===========================================================================
// Replies cut into pieces by the link, silence, and failed allocations
// ===========================================================================

namespace {

int RelayRounds()
{
    const int n = atoi(Env("STRAND_RELAY_ROUNDS", "12").c_str());
    return n > 0 ? n : 12;
}

// Through the splitting relay (the proxy's bytes in pieces of 1 to 3 bytes,
// 0 to 20 ms apart) to the banner target: the tunnel opens, and the host
// gets exactly the target's bytes, however they were cut. Returns the
// events of each round that did not.
std::string SplitRounds(const char* pszRelay, const std::string& user, const std::string& password)
{
    const std::string banner = Env("STRAND_BANNER") + "\r\n";
    std::string failures;
    for (int i = 0; i < RelayRounds(); ++i) {
        Tunnel tunnel(PeerPort(pszRelay), user, password);
        if (!tunnel.Open("127.0.0.1", PeerPort("BANNER_TCP"))) return "refused call";
        PumpUntil([&] { return tunnel.handler.Received().size() >= banner.size() ||
                               tunnel.handler.Count(Event::Fail) + tunnel.handler.Count(Event::Closed) > 0; },
                  20000);
        if (tunnel.handler.Received() != banner || tunnel.handler.Events().empty() ||
            tunnel.handler.Events()[0].kind != Event::Success) {
            failures += " [" + std::to_string(i) + ": " + tunnel.Events() + "]";
            continue;
        }
        const std::string data = "round " + std::to_string(i);
        ExpectEcho(tunnel, data);
    }
    return failures;
}

}  // namespace

TEST(Sock5SplitLink, LenientHandlingOpensEveryTime)
{
    EXPECT_EQ("", SplitRounds("SPLITRELAY_MICROSOCKS", "", ""));
    EXPECT_EQ("", SplitRounds("SPLITRELAY_MICROSOCKS_AUTH", PeerUser(), PeerPassword()));
    EXPECT_EQ("", SplitRounds("SPLITRELAY_DANTED", "", ""));
}

TEST(Sock5SplitLink, StrictHandlingOpensEveryTime)
{
    ASSERT_TRUE(MakeSuperProxyStick());
    EXPECT_EQ("", SplitRounds("SPLITRELAY_MICROSOCKS", "", ""));
    EXPECT_EQ("", SplitRounds("SPLITRELAY_DANTED", "", ""));
    // microsocks answers RFC 1929's 01 00, which the strict handling
    // refuses: through the relay too, and every time alike.
    for (int i = 0; i < 3; ++i) {
        Tunnel tunnel(PeerPort("SPLITRELAY_MICROSOCKS_AUTH"), PeerUser(), PeerPassword());
        ASSERT_TRUE(tunnel.Open("127.0.0.1", PeerPort("BANNER_TCP")));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }, 20000));
        PumpFor(200);
        EXPECT_EQ("F3", tunnel.Events());
    }
}

// The strict handling with a target that speaks first: its banner may
// come with the CONNECT reply, and reaches the host whole.
TEST(Sock5SuperProxy, TargetThatSpeaksFirstLosesNothing)
{
    ASSERT_TRUE(MakeSuperProxyStick());
    ExpectBannersWhole();
}

// A proxy that sends one byte of its method selection and then nothing:
// after 15 s of silence the tunnel ends with SOCK5PROXY_FAIL_TIMEOUT, even
// in a fresh process, where a close would have sent the strict handling
// to wait the bound again.
TEST(Sock5Silence, OneByteThenSilenceEndsAfterTheBound)
{
    ScriptedSocks5 server({{Expect(3), Send(Bytes({0x05}))}, {Expect(4), Send(Bytes({0x05}))}});
    Tunnel tunnel(server.Port());
    const DWORD start = GetTickCount();
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }, 15000 + 8000));
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 14000u) << "ended before the bound";
    EXPECT_EQ("F" + std::to_string(SOCK5PROXY_FAIL_TIMEOUT), tunnel.Events());
    EXPECT_EQ(1, server.Accepted());
}

// A lookup that gives no address leaves nothing to send: in the strict
// handling too the attempt fails at once, as for an unknown name.
TEST(Sock5SuperProxy, LookupWithNoAddressFailsAtOnce)
{
    ASSERT_TRUE(MakeSuperProxyStick());
    ASSERT_EQ(1, SetHostsOverride("- empty.strand.test\n"));
    ScriptedSocks5 server({{Expect(4), Send(kMethodNone)}});
    Tunnel tunnel(server.Port());
    ASSERT_TRUE(tunnel.Open("empty.strand.test", 80));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }, 3000));
    PumpFor(200);
    EXPECT_EQ("F11001", tunnel.Events());
    SetHostsOverride(nullptr);
}

// With the host kit failing its Nth allocation, every N of a whole run
// through microsocks (greeting, CONNECT, a round trip) ends with an event
// or a refused call, and well before the handshake's bound.
TEST(Sock5NoSilentEnding, EveryFailedAllocationOfARunIsHeard)
{
    ASSERT_TRUE(HostKitLoaded());
    auto run = [&]() -> std::string {
        Tunnel tunnel(PeerPort("MICROSOCKS"));
        if (tunnel.p == nullptr) return "refused CreateObject";
        if (tunnel.p->Create(&tunnel.info, &tunnel.handler) == 0) return "refused Create";
        if (tunnel.p->Connect(const_cast<char*>("127.0.0.1"), PeerPort("ECHO_TCP")) == 0) return "refused Connect";
        auto ended = [&] { return tunnel.handler.Count(Event::Fail) + tunnel.handler.Count(Event::Closed) > 0; };
        if (!PumpUntil([&] { return ended() || tunnel.handler.Count(Event::Success) > 0; }, 10000)) return "";
        if (ended()) return tunnel.Events();
        if (tunnel.p->Send("ping", 4) == 0) return "refused Send";
        if (!PumpUntil([&] { return ended() || tunnel.handler.Received().size() >= 4; }, 10000)) return "";
        return tunnel.Events();
    };
    const long before = AllocCount();
    ASSERT_EQ("S R4", run());
    const long allocations = AllocCount() - before;
    ASSERT_GT(allocations, 0);
    std::string silent;
    for (long n = 1; n <= allocations + 1; ++n) {
        FailAllocation(n);
        const std::string seen = run();
        FailAllocation(0);
        if (seen.empty()) silent += " " + std::to_string(n);
    }
    EXPECT_EQ("", silent) << "of " << allocations << " allocations, these ended in silence:" << silent;
}

// ===========================================================================
// Endings: what the proxy said, one final event, no tick after it
// ===========================================================================

namespace {

// Real servers with a closed target port refuse the CONNECT in plain SOCKS5
// (REP 05): the host hears that reply, not a fallback's own failure (the
// strict handling refuses microsocks' RFC 1929 status and would say 3).
void ExpectConnectRefusedByRealServers(const std::vector<const char*>& peers)
{
    const USHORT ushClosed = ClosedPort();
    for (const char* pszPeer : peers) {
        SCOPED_TRACE(pszPeer);
        const bool bAuth = std::string(pszPeer) == "MICROSOCKS_AUTH";
        Tunnel tunnel(PeerPort(pszPeer), bAuth ? PeerUser() : "", bAuth ? PeerPassword() : "");
        ASSERT_TRUE(tunnel.Open("127.0.0.1", ushClosed));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        PumpFor(300);
        EXPECT_EQ("F" + std::to_string(SOCK5PROXY_FAIL_CONNECT_REPLY + SOCK5PROXY_REP_REFUSED), tunnel.Events());
        EXPECT_EQ(SOCK5PROXY_REP_REFUSED, SOCK5PROXY_REP(tunnel.handler.Events()[0].value));
        // The tunnel's report: the reply, on the one attempt (or the two
        // of a fresh process that falls back to the strict handling).
        auto pfnReport = reinterpret_cast<PFN_STRAND_GET_TUNNEL_REPORT>(
            reinterpret_cast<void*>(GetProcAddress(StrandModule(), "StrandGetTunnelReport")));
        ASSERT_NE(pfnReport, nullptr);
        STRAND_TUNNEL_REPORT report;
        memset(&report, 0, sizeof(report));
        report.cbSize = sizeof(report);
        ASSERT_EQ(1, pfnReport(tunnel.p, &report));
        EXPECT_EQ(SOCK5PROXY_REP_REFUSED, report.nProxyStatus);
        EXPECT_STREQ("SOCKS5", report.szLastScheme);
        EXPECT_STREQ("", report.szOpenScheme);
        EXPECT_GE(report.nAttempts, 1u);
        EXPECT_LE(report.nAttempts, 2u);
    }
}

// Sundry's lookups of names the override does not list, made slow and
// failing: a lookup that is still under way when the host starts over.
int WSAAPI SlowFailingGetAddrInfo(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA* ppResult)
{
    Sleep(400);
    *ppResult = nullptr;
    return WSAHOST_NOT_FOUND;
}

}  // namespace

TEST(Sock5CProxy, ConnectRefusedNamesTheProxysReply)
{
    ExpectConnectRefusedByRealServers({"MICROSOCKS", "MICROSOCKS_AUTH", "DANTED"});
    // Scripted: the lenient handling takes a whole refusal as the answer,
    // with no second connection.
    const ScriptCase cases[] = {
        {"REP 02, not allowed by the rules", "", "",
         {{Expect(3), Send(kMethodNone), Expect(10), Send(Bytes({0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0}))}},
         {kCProxyGreetingNone + kReq}, "F402", "", {ErrorText("ExtractRequestReply fail! REP!=0x00")}, {}},
        {"REP 04 with a domain address, host unreachable", "", "",
         {{Expect(3), Send(kMethodNone), Expect(10), Send(Bytes({0x05, 0x04, 0x00, 0x03, 0x01, 'x', 0, 0}))}},
         {kCProxyGreetingNone + kReq}, "F404", "", {}, {}},
    };
    for (const ScriptCase& c : cases) RunScriptCase(c);
}

TEST(Sock5SuperProxy, ConnectRefusedNamesTheProxysReply)
{
    ASSERT_TRUE(MakeSuperProxyStick());
    ExpectConnectRefusedByRealServers({"MICROSOCKS", "DANTED"});
}

// A lookup of the target still under way when the host disconnects (or
// creates again) and connects anew: its late answer moves nothing of the
// new attempt, which resolves its own target and opens.
TEST(Sock5CProxy, StaleLookupAnswerMovesNoNewAttempt)
{
    ASSERT_EQ(1, SetHostsOverride("10.9.8.7 pair.strand.test\n"));
    HMODULE hSundry = GetModuleHandleA("Sundry.dll");
    ASSERT_NE(nullptr, hSundry);
    IatPatch slow(hSundry, "ws2_32.dll", "getaddrinfo", reinterpret_cast<void*>(&SlowFailingGetAddrInfo));
    ASSERT_TRUE(slow.Applied());
    for (bool bDisconnect : {true, false}) {
        SCOPED_TRACE(bDisconnect ? "Disconnect, Create, Connect" : "Create, Connect");
        ScriptedSocks5 server({{Expect(3), Send(kMethodNone)},
                               {Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open("slow.strand.test", 80));
        // The method selection has been judged and the lookup is under way.
        ASSERT_TRUE(PumpUntil([&] { return server.Received(0).size() >= 3; }));
        PumpFor(150);
        if (bDisconnect) tunnel.p->Disconnect();
        ASSERT_TRUE(tunnel.Open("pair.strand.test", 8080));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        PumpFor(700);  // the slow answer has come by now
        EXPECT_EQ("S", tunnel.Events());
        EXPECT_EQ(Hex(kCProxyGreetingNone + ConnectRequest("10.9.8.7", 8080)), Hex(server.Received(1)));
    }
    SetHostsOverride(nullptr);
}

// 05 FF, no acceptable method: OnConnectFail(4) at once, whether the proxy
// then closes or keeps the connection, after the one-time fallback and in a
// process that has learned the lenient handling.
TEST(Sock5Fresh, NoAcceptableMethodFailsAtOnce)
{
    auto rows = [](const char* pszWhen) {
        for (bool bClose : {true, false}) {
            SCOPED_TRACE(std::string(pszWhen) + (bClose ? ", then the close" : ", connection kept"));
            Script lenient{Expect(3), Send(Bytes({0x05, 0xFF}))};
            Script strict{Expect(4), Send(Bytes({0x05, 0xFF}))};
            if (bClose) {
                lenient.push_back(CloseConn());
                strict.push_back(CloseConn());
            }
            ScriptedSocks5 server({lenient, strict});
            Tunnel tunnel(server.Port());
            ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
            // Well before the handshake's 15 s bound.
            ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }, 5000)) << tunnel.Events();
            PumpFor(300);
            EXPECT_EQ("F" + std::to_string(SOCK5PROXY_FAIL_REFUSED), tunnel.Events());
            EXPECT_EQ(2, server.Accepted());
            EXPECT_EQ(Hex(kSuperGreeting), Hex(server.Received(1)));
        }
    };
    rows("fresh process");
    {
        ScriptedSocks5 server({{Expect(3), Send(kMethodNone), Expect(10), Send(ConnectReply())}});
        Tunnel tunnel(server.Port());
        ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
        ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
        ASSERT_EQ("S", tunnel.Events());
    }
    rows("lenient handling learned");
}

// Each tunnel ends with one final event, and no tick of Strand's comes
// after it, on whichever thread the ending ran. Both wait past the 15 s
// bound, in processes of their own.
//
// A target name that does not resolve: the ending runs on the resolver's
// thread, and the tunnel is kept (its proxy connection open) meanwhile.
TEST(Sock5Endings, TargetNameNotResolved)
{
    ASSERT_EQ(1, SetHostsOverride("!11001 missing.strand.test\n"));
    ScriptedSocks5 server({{Expect(3), Send(kMethodNone)}});
    Tunnel tunnel(server.Port());
    ASSERT_TRUE(tunnel.Open("missing.strand.test", 80));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }));
    const int nTicks = PumpCountingTicks(CHandshakeTimer::SilenceMs() + 1500);
    EXPECT_EQ("F11001", tunnel.Events());
    EXPECT_EQ(1, server.Accepted()) << "no attempt after the ending";
    EXPECT_EQ(0, nTicks) << "ticks after the ending";
    SetHostsOverride(nullptr);
}

// A proxy name that does not resolve: the ending runs on the inner client's
// resolver thread; the host then disconnects, quits and releases. Both
// tunnels, whose timer is the same.
TEST(Sock5Endings, ProxyNameNotResolved)
{
    ASSERT_EQ(1, SetHostsOverride("!11001 noproxy.strand.test\n"));
    std::vector<std::unique_ptr<Tunnel>> tunnels;
    for (unsigned nType : {OBJTYPE_SOCK5_PROXY, OBJTYPE_HTTP_PROXY}) {
        tunnels.emplace_back(new Tunnel(1080, "", "", nType));
        strcpy(tunnels.back()->info.szProxyHost, "noproxy.strand.test");
        ASSERT_TRUE(tunnels.back()->Open("10.1.2.3", 80));
    }
    ASSERT_TRUE(PumpUntil([&] { return tunnels[0]->EventCount() >= 1 && tunnels[1]->EventCount() >= 1; }));
    std::vector<std::string> ended;
    for (auto& tunnel : tunnels) {
        ended.push_back(tunnel->Events());
        tunnel->Close();  // Disconnect, IsThreadQuit, Release
    }
    const int nTicks = PumpCountingTicks(CHandshakeTimer::SilenceMs() + 1500);
    EXPECT_EQ("F5", ended[0]);
    EXPECT_EQ("F5", ended[1]);
    EXPECT_EQ(0, nTicks) << "ticks of Strand's after both tunnels were released";
    SetHostsOverride(nullptr);
}

// The bounds, shortened for this process by STRAND_TEST_HANDSHAKE_MS
// (sock5proxy_test.cmake): silence 1.5 s, overall 5 s.
//
// A proxy that accepts and never sends a byte: OnConnectFail of the
// timeout at the first bound, with no second attempt, and no tick
// afterwards.
TEST(Sock5Bounds, SilentProxyFailsAsUnreachable)
{
    ScriptedSocks5 server({{Expect(3)}});
    Tunnel tunnel(server.Port());
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }, 10000)) << "no ending within 10 s";
    EXPECT_EQ(0, PumpCountingTicks(2000));
    EXPECT_EQ("F" + std::to_string(SOCK5PROXY_FAIL_TIMEOUT), tunnel.Events());
    EXPECT_EQ(1, server.Accepted());
}

// A proxy that drips one byte of a CONNECT reply that never becomes whole
// (a 255-byte domain address) every 400 ms, for longer than this test
// waits: the overall bound of the Connect ends the tunnel with the timeout
// code, and the strict handling gets no second bound of its own.
TEST(Sock5Bounds, DrippingProxyEndsAtTheOverallBound)
{
    auto drip = [](size_t nGreeting) {
        Script script{Expect(nGreeting), Send(kMethodNone), Expect(10), Send(Bytes({0x05, 0x00, 0x00, 0x03, 0xFF}))};
        for (int i = 0; i < 80; ++i) {
            script.push_back(Pause(400));
            script.push_back(Send("x"));
        }
        return script;
    };
    ScriptedSocks5 server({drip(3), drip(4)});
    Tunnel tunnel(server.Port());
    const DWORD start = GetTickCount();
    ASSERT_TRUE(tunnel.Open(kTarget, kTargetPort));
    ASSERT_TRUE(PumpUntil([&] { return tunnel.EventCount() >= 1; }, 25000)) << "still open after 25 s of drip";
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(0, PumpCountingTicks(1000));
    EXPECT_EQ("F" + std::to_string(SOCK5PROXY_FAIL_TIMEOUT), tunnel.Events());
    EXPECT_LT(elapsed, CHandshakeTimer::TotalMs() + 2000) << "one overall bound";
    EXPECT_EQ(1, server.Accepted());
}
