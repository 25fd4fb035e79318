// The HTTP proxy tunnel through Strand.dll, against real proxies (squid with
// no authentication, Basic and verified NTLM, squid's stock 443 rule,
// tinyproxy, a relay that slows squid's replies down) and a scripted proxy
// of our own for what no real server shows.
//
// The learned method and port are process-wide, so httpproxy_test.cmake
// runs every case in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include "tests/native/HttpProxyText.h"
#include "module/ProxyInfo.h"
#include "tests/support/AllocFaults.h"
#include "tests/support/KerberosService.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

const char kTail[] =
    "Accept: */*\r\n"
    "Content-Type: text/html\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "Content-length: 0\r\n"
    "\r\n";

const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
// Names no scheme, so that the whole ladder runs in its own order (a 407
// that names several runs the strongest first).
const char k407[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

STRAND_TUNNEL_REPORT ReportOf(INetSocket* p);

// ---- a scripted proxy: one thread per connection runs the script --------

class ScriptedProxy {
public:
    // nConn counts the connections from 0.
    using Script = std::function<void(ScriptedProxy& proxy, SOCKET s, int nConn)>;

    explicit ScriptedProxy(Script script) : m_script(std::move(script))
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        InitializeCriticalSection(&m_cs);
        m_listen = ListenLoopback(SOCK_STREAM, &m_port);
        m_accept = CreateThread(nullptr, 0, AcceptThread, this, 0, nullptr);
    }

    ~ScriptedProxy()
    {
        m_stop = true;
        closesocket(m_listen);
        WaitForSingleObject(m_accept, 10000);
        CloseHandle(m_accept);
        EnterCriticalSection(&m_cs);
        std::vector<SOCKET> sockets = m_sockets;
        std::vector<HANDLE> threads = m_threads;
        LeaveCriticalSection(&m_cs);
        for (SOCKET s : sockets) shutdown(s, SD_BOTH);
        for (HANDLE h : threads) {
            WaitForSingleObject(h, 10000);
            CloseHandle(h);
        }
        for (SOCKET s : sockets) closesocket(s);
        DeleteCriticalSection(&m_cs);
        WSACleanup();
    }

    USHORT Port() const { return m_port; }

    int Connections()
    {
        EnterCriticalSection(&m_cs);
        int n = static_cast<int>(m_sockets.size());
        LeaveCriticalSection(&m_cs);
        return n;
    }

    struct Request {
        int nConn;
        std::string text;
    };
    std::vector<Request> Requests()
    {
        EnterCriticalSection(&m_cs);
        std::vector<Request> copy = m_requests;
        LeaveCriticalSection(&m_cs);
        return copy;
    }

    // One request, up to and including its blank line; empty when the
    // client closed first. Bytes past the blank line stay in m_pending.
    std::string ReadRequest(SOCKET s, int nConn)
    {
        std::string& buf = Pending(nConn);
        for (;;) {
            size_t end = buf.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string req = buf.substr(0, end + 4);
                buf.erase(0, end + 4);
                EnterCriticalSection(&m_cs);
                m_requests.push_back({nConn, req});
                LeaveCriticalSection(&m_cs);
                return req;
            }
            char chunk[4096];
            int n = recv(s, chunk, sizeof(chunk), 0);
            if (n <= 0) return std::string();
            buf.append(chunk, static_cast<size_t>(n));
        }
    }

    // Echoes until the client closes or sends "bye", then closes.
    void Echo(SOCKET s, int nConn)
    {
        std::string pending = Pending(nConn);
        Pending(nConn).clear();
        if (!pending.empty()) SendAll(s, pending);
        char chunk[8192];
        for (;;) {
            int n = recv(s, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            if (std::string(chunk, static_cast<size_t>(n)) == "bye") break;
            SendAll(s, std::string(chunk, static_cast<size_t>(n)));
        }
        shutdown(s, SD_BOTH);
    }

    static void SendAll(SOCKET s, const std::string& data)
    {
        size_t off = 0;
        while (off < data.size()) {
            int n = send(s, data.data() + off, static_cast<int>(data.size() - off), 0);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    // Sends each piece on its own, with a pause, so that each arrives in a
    // receive of its own.
    static void SendPieces(SOCKET s, const std::vector<std::string>& pieces)
    {
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        for (const std::string& piece : pieces) {
            SendAll(s, piece);
            Sleep(120);
        }
    }

private:
    struct ConnStart {
        ScriptedProxy* self;
        SOCKET s;
        int nConn;
    };

    std::string& Pending(int nConn)
    {
        EnterCriticalSection(&m_cs);
        std::string& buf = m_pending[static_cast<size_t>(nConn)];
        LeaveCriticalSection(&m_cs);
        return buf;
    }

    static DWORD WINAPI AcceptThread(LPVOID p)
    {
        auto* self = static_cast<ScriptedProxy*>(p);
        for (;;) {
            SOCKET s = accept(self->m_listen, nullptr, nullptr);
            if (s == INVALID_SOCKET) break;
            if (self->m_stop) {
                closesocket(s);
                break;
            }
            EnterCriticalSection(&self->m_cs);
            int nConn = static_cast<int>(self->m_sockets.size());
            self->m_sockets.push_back(s);
            self->m_pending.resize(self->m_sockets.size());
            auto* start = new ConnStart{self, s, nConn};
            self->m_threads.push_back(CreateThread(nullptr, 0, ConnThread, start, 0, nullptr));
            LeaveCriticalSection(&self->m_cs);
        }
        return 0;
    }

    static DWORD WINAPI ConnThread(LPVOID p)
    {
        std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(p));
        start->self->m_script(*start->self, start->s, start->nConn);
        return 0;
    }

    Script m_script;
    CRITICAL_SECTION m_cs;
    SOCKET m_listen = INVALID_SOCKET;
    USHORT m_port = 0;
    HANDLE m_accept = nullptr;
    std::atomic<bool> m_stop{false};
    std::vector<SOCKET> m_sockets;
    std::vector<HANDLE> m_threads;
    std::deque<std::string> m_pending;  // grows under m_cs; a deque keeps each connection's text in place
    std::vector<Request> m_requests;
};

// ---- the tunnel as a host drives it ----------------------------------------

PROXYINFO MakeProxyInfo(const char* host, USHORT port, const std::string& user = "", const std::string& password = "",
                        const std::string& domain = "")
{
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    strncpy(info.szProxyHost, host, sizeof(info.szProxyHost) - 1);
    info.ushProxyPort = port;
    strncpy(info.szUserName, user.c_str(), sizeof(info.szUserName) - 1);
    strncpy(info.szPassword, password.c_str(), sizeof(info.szPassword) - 1);
    strncpy(info.szDomain, domain.c_str(), sizeof(info.szDomain) - 1);
    return info;
}

class Tunnel {
public:
    explicit Tunnel(const PROXYINFO& info, unsigned type = OBJTYPE_HTTP_PROXY)
    {
        m_p = Create(type);
        PROXYINFO copy = info;
        created = m_p != nullptr && m_p->Create(&copy, &handler) != 0;
        // The tunnel keeps its own copy: the host's may change at once.
        memset(&copy, 0xEE, sizeof(copy));
    }
    ~Tunnel() { Close(); }

    INetSocket* operator->() { return m_p; }
    INetSocket* Get() { return m_p; }

    // Until the tunnel has reported how the connect went.
    bool WaitOutcome(DWORD ms = 30000)
    {
        return PumpUntil([&] { return handler.Count(Event::Success) + handler.Count(Event::Fail) +
                                          handler.Count(Event::Closed) > 0; },
                         ms);
    }
    bool WaitReceived(size_t n, DWORD ms = 15000)
    {
        return PumpUntil([&] { return handler.Received().size() >= n; }, ms);
    }

    // Disconnect, wait for the worker, release: as a host ends a tunnel.
    void Close()
    {
        if (m_p == nullptr) return;
        m_p->Disconnect();
        PumpUntil([&] { return m_p->IsThreadQuit() == 1; }, 10000);
        m_p->Release();
        m_p = nullptr;
    }
    // The host released the tunnel itself (inside an event).
    void Forget() { m_p = nullptr; }

    // The kinds of the events, as a text: S, F<n>, R, C<n>.
    std::string Kinds()
    {
        std::string out;
        for (const Event& e : handler.Events()) {
            switch (e.kind) {
            case Event::Success: out += "S"; break;
            case Event::Fail: out += "F" + std::to_string(e.value); break;
            case Event::Received: out += "R"; break;
            case Event::Closed: out += "C" + std::to_string(e.value); break;
            }
        }
        return out;
    }

    RecordingHandler handler;
    bool created = false;

private:
    INetSocket* m_p = nullptr;
};

// The request line and the Host line HTTP/1.1 requires, naming the same.
std::string RequestHead(const std::string& host, int port)
{
    std::string target = host + ":" + std::to_string(port);
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
}

std::string ExpectedNone(const std::string& host, int port)
{
    return RequestHead(host, port) + kTail;
}

std::string ExpectedBasic(const std::string& host, int port, const std::string& user, const std::string& password)
{
    std::string joined = user + ":" + password;
    return RequestHead(host, port) + "Proxy-Authorization: Basic " + Base64EncodeText(joined.data(), joined.size()) +
           "\r\n" + kTail;
}

// An NTLM request: the short host in both places, and a negotiate token
// (an NTLMSSP message of type 1).
void ExpectNtlmNegotiate(const std::string& req, const std::string& shortHost, int port)
{
    std::string head = RequestHead(shortHost, port) + "Proxy-Authorization: NTLM ";
    ASSERT_EQ(req.compare(0, head.size(), head), 0) << req;
    size_t end = req.find("\r\n", head.size());
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(req.substr(end + 2), kTail);
    std::string token = req.substr(head.size(), end - head.size());
    std::vector<unsigned char> raw = Base64DecodeBytes(token.data(), token.size());
    ASSERT_GE(raw.size(), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data()), 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(raw[8], 1);  // negotiate
}

// A proxy that refuses everything with 407 (no NTLM challenge); the target
// must not matter.
void Refuse407(ScriptedProxy& proxy, SOCKET s, int nConn)
{
    if (!proxy.ReadRequest(s, nConn).empty()) ScriptedProxy::SendAll(s, k407);
    char c;
    while (recv(s, &c, 1, 0) > 0) {
    }
}

// A proxy that accepts the first request and then echoes.
void AcceptAndEcho(ScriptedProxy& proxy, SOCKET s, int nConn)
{
    if (proxy.ReadRequest(s, nConn).empty()) return;
    ScriptedProxy::SendAll(s, kOk);
    proxy.Echo(s, nConn);
}

// No line may show a credential or token value: after the scheme word of
// every Proxy-Authorization or Proxy-Authenticate header comes the mask.
void ExpectMasked(const std::vector<std::string>& lines, const std::vector<std::string>& secrets)
{
    for (const std::string& line : lines) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        for (const char* name : {"Proxy-Authorization: ", "Proxy-Authenticate: "}) {
            for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
                // A scheme word alone ("Proxy-Authenticate: NTLM\r\n") has no value.
                size_t end = line.find_first_of(" \r\n]", at + strlen(name));
                if (end == std::string::npos || line[end] != ' ') continue;
                EXPECT_EQ(line.compare(end + 1, 3, "***"), 0) << line;
            }
        }
    }
}

}  // namespace

// ---- the attempt ladder, in fresh processes --------------------------------

TEST(Ladder, ProbingTargetPort80MakesSixAttemptsOnNewConnections)
{
    ScriptedProxy proxy(Refuse407);
    // 40 characters: whole in the none and Basic requests, the first 31 in
    // both places of the NTLM ones.
    const std::string host = "a-forty-character-target-host.example.or";
    ASSERT_EQ(host.size(), 40u);
    const std::string shortHost = host.substr(0, 31);
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), "alice", "s3cret:x"));
    ASSERT_TRUE(t.created);
    ASSERT_EQ(t->Connect(const_cast<char*>(host.c_str()), 80), 1);
    ASSERT_TRUE(t.WaitOutcome());
    PumpFor(300);
    EXPECT_EQ(t.Kinds(), "F0");

    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(proxy.Connections(), 6);
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].nConn, static_cast<int>(i)) << "each attempt on a new connection";
        EXPECT_EQ(reqs[i].text.find('\0'), std::string::npos);
    }
    EXPECT_EQ(reqs[0].text, ExpectedNone(host, 80));
    EXPECT_EQ(reqs[1].text, ExpectedNone(host, 443));
    EXPECT_EQ(reqs[2].text, ExpectedBasic(host, 80, "alice", "s3cret:x"));
    EXPECT_EQ(reqs[3].text, ExpectedBasic(host, 443, "alice", "s3cret:x"));
    ExpectNtlmNegotiate(reqs[4].text, shortHost, 80);
    ExpectNtlmNegotiate(reqs[5].text, shortHost, 443);
}

TEST(Ladder, ProbingTargetPort443MakesThreeAttempts)
{
    ScriptedProxy proxy(Refuse407);
    // The longest user name and password: joined 519 characters, sent whole.
    const std::string user(259, 'u'), password(259, 'p');
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), user, password));
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 443), 1);
    ASSERT_TRUE(t.WaitOutcome());
    PumpFor(300);
    EXPECT_EQ(t.Kinds(), "F0");
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(proxy.Connections(), 3);
    EXPECT_EQ(reqs[0].text, ExpectedNone("example", 443));
    EXPECT_EQ(reqs[1].text, ExpectedBasic("example", 443, user, password));
    ExpectNtlmNegotiate(reqs[2].text, "example", 443);
}

TEST(Ladder, LearnedBasicOn443GoesStraightToBasic443)
{
    std::atomic<bool> refuseAll{false};
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        std::string req = p.ReadRequest(s, nConn);
        if (req.empty()) return;
        if (!refuseAll && req.find(":443 ") != std::string::npos && req.find("Basic ") != std::string::npos) {
            ScriptedProxy::SendAll(s, kOk);
            p.Echo(s, nConn);
            return;
        }
        ScriptedProxy::SendAll(s, k407);
        char c;
        while (recv(s, &c, 1, 0) > 0) {
        }
    });
    PROXYINFO info = MakeProxyInfo("127.0.0.1", proxy.Port(), "bob", "pw");
    {
        Tunnel first(info);
        ASSERT_EQ(first->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(first.WaitOutcome());
        EXPECT_EQ(first.Kinds(), "S");
        ASSERT_EQ(proxy.Requests().size(), 4u) << "success at the fourth attempt";
    }
    // The learned route is refused: forgotten, and the same Connect probes
    // the ladder from its start, Basic counting as tried.
    refuseAll = true;
    Tunnel second(info);
    ASSERT_EQ(second->Connect(const_cast<char*>("example"), 80), 1);
    ASSERT_TRUE(second.WaitOutcome());
    PumpFor(300);
    EXPECT_EQ(second.Kinds(), "F0");
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 9u);
    EXPECT_EQ(reqs[4].text, ExpectedBasic("example", 443, "bob", "pw")) << "the learned route first";
    EXPECT_EQ(reqs[5].text, ExpectedNone("example", 80));
    EXPECT_EQ(reqs[6].text, ExpectedNone("example", 443));
    ExpectNtlmNegotiate(reqs[7].text, "example", 80);
    ExpectNtlmNegotiate(reqs[8].text, "example", 443);
}

TEST(Ladder, LearnedNoneOnTargetPortTriesTargetPortThen443)
{
    std::atomic<bool> refuseAll{false};
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        if (!refuseAll) {
            AcceptAndEcho(p, s, nConn);
        } else {
            Refuse407(p, s, nConn);
        }
    });
    PROXYINFO info = MakeProxyInfo("127.0.0.1", proxy.Port(), "carol", "pw");
    {
        Tunnel first(info);
        ASSERT_EQ(first->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(first.WaitOutcome());
        EXPECT_EQ(first.Kinds(), "S");
    }
    refuseAll = true;
    Tunnel second(info);
    ASSERT_EQ(second->Connect(const_cast<char*>("example"), 110), 1);
    ASSERT_TRUE(second.WaitOutcome());
    PumpFor(300);
    EXPECT_EQ(second.Kinds(), "F0");
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 7u) << "the learned route, then the ladder without none";
    EXPECT_EQ(reqs[1].text, ExpectedNone("example", 110));
    EXPECT_EQ(reqs[2].text, ExpectedNone("example", 443));
    EXPECT_EQ(reqs[3].text, ExpectedBasic("example", 110, "carol", "pw"));
    EXPECT_EQ(reqs[4].text, ExpectedBasic("example", 443, "carol", "pw"));
    ExpectNtlmNegotiate(reqs[5].text, "example", 110);
    ExpectNtlmNegotiate(reqs[6].text, "example", 443);
}

TEST(Ladder, CloseRightAfterAcceptMovesOnToTheNextAttempt)
{
    ScriptedProxy proxy([](ScriptedProxy& p, SOCKET s, int nConn) {
        if (nConn == 0) {
            shutdown(s, SD_BOTH);  // no request read, no reply
            return;
        }
        AcceptAndEcho(p, s, nConn);
    });
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
    ASSERT_TRUE(t.WaitOutcome());
    EXPECT_EQ(t.Kinds(), "S");
    EXPECT_EQ(proxy.Connections(), 2);
    auto reqs = proxy.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().nConn, 1);
    EXPECT_EQ(reqs.back().text, ExpectedNone("example", 443));
}

// Replies that never open the tunnel, through the ladder of a target on
// 443: three attempts after a 407, else one (a proxy that did not ask for
// credentials gets none); no row succeeds, so the process stays in probing
// mode from row to row.
TEST(Ladder, WrongRepliesRefuseEveryAttempt)
{
    struct Row {
        const char* name;
        std::string reply;  // sent after the request; then the proxy waits
        bool closeAfter;    // then the proxy closes
        const char* events;
        size_t attempts;
    };
    std::string bigHeader = "HTTP/1.1 200 Connection established\r\nX-Filler: " + std::string(17 * 1024, 'f') + "\r\n\r\n";
    const Row rows[] = {
        {"407 without challenge", k407, false, "F0", 3},
        {"403", "HTTP/1.0 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!", false, "F0", 1},
        {"no blank in status line", "HTTP/1.1\r\n\r\n", false, "F0", 1},
        {"no digits", "HTTP/1.1 OK\r\n\r\n", false, "F0", 1},
        {"2000 is not 200", "HTTP/1.1 2000 OK\r\n\r\n", false, "F0", 1},
        {"header block past 16 KB", bigHeader, false, "F0", 1},
        {"NUL inside the header block", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), false, "F0", 1},
        {"status line only, then close", "HTTP/1.1 200", true, "C0", 1},
        {"close with no reply", "", true, "C0", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
            if (p.ReadRequest(s, nConn).empty()) return;
            ScriptedProxy::SendAll(s, row.reply);
            if (row.closeAfter) {
                shutdown(s, SD_BOTH);
                return;
            }
            char c;
            while (recv(s, &c, 1, 0) > 0) {
            }
        });
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 443), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.Kinds(), row.events);
        EXPECT_EQ(proxy.Requests().size(), row.attempts);
        EXPECT_EQ(proxy.Connections(), static_cast<int>(row.attempts));
    }
}

// Credentials go only to a proxy that answered 407: one that refuses the
// request without credentials otherwise (403, 502, a reply it cannot have
// meant, or a close) gets the two attempts without them and nothing more.
TEST(Ladder, NoCredentialsWithoutA407)
{
    struct Row {
        const char* name;
        const char* reply;  // to every request; null: close without a word
        const char* events;
    };
    const Row rows[] = {
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "F0"},
        {"403 naming schemes anyway",
         "HTTP/1.1 403 Forbidden\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n", "F0"},
        {"502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "F0"},
        {"401 (an origin's code)", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n", "F0"},
        {"close", nullptr, "C0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
            if (p.ReadRequest(s, nConn).empty()) return;
            if (row.reply == nullptr) {
                shutdown(s, SD_BOTH);
                return;
            }
            ScriptedProxy::SendAll(s, row.reply);
            char c;
            while (recv(s, &c, 1, 0) > 0) {
            }
        });
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), "frank", "pw-of-frank", "DOM"));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.Kinds(), row.events);
        auto reqs = proxy.Requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].text, ExpectedNone("example", 80));
        EXPECT_EQ(reqs[1].text, ExpectedNone("example", 443));
        EXPECT_EQ(proxy.Connections(), 2);
    }
}

// What a process learns is learned per proxy: after Basic was learned
// through one proxy, another proxy starts from probing (its first request
// carries no credentials), and the first proxy still goes straight to Basic.
TEST(Ladder, LearningIsPerProxy)
{
    // Asks for Basic and accepts it.
    ScriptedProxy basic([](ScriptedProxy& p, SOCKET s, int nConn) {
        std::string req = p.ReadRequest(s, nConn);
        if (req.empty()) return;
        if (req.find("Proxy-Authorization: Basic ") != std::string::npos) {
            ScriptedProxy::SendAll(s, kOk);
            p.Echo(s, nConn);
            return;
        }
        ScriptedProxy::SendAll(s, "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
        char c;
        while (recv(s, &c, 1, 0) > 0) {
        }
    });
    ScriptedProxy open(AcceptAndEcho);
    {
        Tunnel t(MakeProxyInfo("127.0.0.1", basic.Port(), "gina", "pw-of-gina"));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(t.WaitOutcome());
        ASSERT_EQ(t.Kinds(), "S");
        ASSERT_EQ(basic.Requests().size(), 3u) << "Basic on the target port, the third attempt";
    }
    {
        Tunnel t(MakeProxyInfo("127.0.0.1", open.Port(), "gina", "pw-of-gina"));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(t.WaitOutcome());
        EXPECT_EQ(t.Kinds(), "S");
        auto reqs = open.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].text, ExpectedNone("example", 80)) << "another proxy learned nothing";
    }
    {
        // The first proxy goes straight to what it taught.
        Tunnel t(MakeProxyInfo("127.0.0.1", basic.Port(), "gina", "pw-of-gina"));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(t.WaitOutcome());
        EXPECT_EQ(t.Kinds(), "S");
        auto reqs = basic.Requests();
        ASSERT_EQ(reqs.size(), 4u);
        EXPECT_EQ(reqs[3].text, ExpectedBasic("example", 80, "gina", "pw-of-gina"));
    }
}

// Once a 407 has named the proxy's schemes, attempts with a scheme it did
// not name are skipped: a password never goes as Basic to a proxy that
// offers only NTLM. A 407 that names none keeps the whole ladder.
TEST(Ladder, CredentialsGoOnlyWhereOffered)
{
    struct Row {
        const char* name;
        const char* offer;     // Proxy-Authenticate lines of every 407
        const char* methods;   // the attempts' methods: N none, B Basic, L NTLM, G Negotiate
    };
    const Row rows[] = {
        {"NTLM only", "Proxy-Authenticate: NTLM\r\n", "NNLL"},
        {"Basic only", "Proxy-Authenticate: Basic realm=\"x\"\r\n", "NNBB"},
        {"Digest only", "Proxy-Authenticate: Digest realm=x, nonce=\"a,b\"\r\n", "NN"},
        {"Negotiate and Digest", "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Digest realm=x, nonce=\"a,b\"\r\n",
         "NNGG"},
        // Strongest first: the password goes in clear only when nothing
        // stronger worked, whatever order the proxy named them in.
        {"Basic and NTLM", "Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: NTLM\r\n", "NNLLBB"},
        {"all three in one list", "Proxy-Authenticate: Basic realm=\"x\", NTLM, Negotiate\r\n", "NNGGLLBB"},
        {"no scheme named", "", "NNBBLL"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string reply = std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") + row.offer +
                                  "Content-Length: 0\r\n\r\n";
        ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
            if (!p.ReadRequest(s, nConn).empty()) ScriptedProxy::SendAll(s, reply);
            char c;
            while (recv(s, &c, 1, 0) > 0) {
            }
        });
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), "dave", "pw-of-dave"));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.Kinds(), "F0");
        std::string methods;
        for (const auto& req : proxy.Requests()) {
            methods += req.text.find("Basic ") != std::string::npos       ? "B"
                       : req.text.find("NTLM ") != std::string::npos      ? "L"
                       : req.text.find("Negotiate ") != std::string::npos ? "G"
                                                                          : "N";
        }
        EXPECT_EQ(methods, row.methods);
        EXPECT_EQ(proxy.Connections(), static_cast<int>(methods.size()));
    }
}

// The learned method is still tried first on a new proxy, but once that
// proxy's 407 has named only other schemes, its 443 attempt is skipped.
TEST(Ladder, LearnedBasicIsNotRetriedWhereOnlyNtlmIsOffered)
{
    std::atomic<bool> ntlmOnly{false};
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        std::string req = p.ReadRequest(s, nConn);
        if (req.empty()) return;
        if (!ntlmOnly && req.find("Basic ") != std::string::npos) {
            ScriptedProxy::SendAll(s, kOk);
            p.Echo(s, nConn);
            return;
        }
        ScriptedProxy::SendAll(s, ntlmOnly ? "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"
                                           : k407);
        char c;
        while (recv(s, &c, 1, 0) > 0) {
        }
    });
    PROXYINFO info = MakeProxyInfo("127.0.0.1", proxy.Port(), "erin", "pw-of-erin");
    {
        Tunnel first(info);
        ASSERT_EQ(first->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(first.WaitOutcome());
        ASSERT_EQ(first.Kinds(), "S");
        ASSERT_EQ(proxy.Requests().size(), 3u) << "Basic on the target port, the third attempt";
    }
    // The proxy now offers NTLM only: the learned route costs one attempt,
    // and the ladder that follows never sends Basic again.
    ntlmOnly = true;
    Tunnel second(info);
    ASSERT_EQ(second->Connect(const_cast<char*>("example"), 80), 1);
    ASSERT_TRUE(second.WaitOutcome());
    PumpFor(300);
    EXPECT_EQ(second.Kinds(), "F0");
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 8u);
    EXPECT_EQ(reqs[3].text, ExpectedBasic("example", 80, "erin", "pw-of-erin"));
    EXPECT_EQ(reqs[4].text, ExpectedNone("example", 80));
    EXPECT_EQ(reqs[5].text, ExpectedNone("example", 443));
    ExpectNtlmNegotiate(reqs[6].text, "example", 80);
    ExpectNtlmNegotiate(reqs[7].text, "example", 443);
}

// ---- connecting ------------------------------------------------------------

TEST(Connecting, RefusedArgumentsGiveNoEventAndAnUnreachableProxyFive)
{
    const std::string longHost(260, 'h');
    struct Row {
        const char* name;
        PROXYINFO info;
        const char* host;  // null: Connect2
        ULONG ip;
        USHORT port;
    };
    PROXYINFO good = MakeProxyInfo("127.0.0.1", ClosedPort());
    PROXYINFO noHost = MakeProxyInfo("", 3128);
    PROXYINFO noPort = MakeProxyInfo("127.0.0.1", 0);
    PROXYINFO unterminated = good;
    memset(unterminated.szProxyHost, 'h', sizeof(unterminated.szProxyHost));
    const Row rows[] = {
        {"host of 260 characters", good, longHost.c_str(), 0, 80},
        {"port 0", good, "example", 0, 0},
        {"empty proxy host", noHost, "example", 0, 80},
        {"proxy port 0", noPort, "example", 0, 80},
        {"proxy host without its NUL", unterminated, "example", 0, 80},
        {"Connect2 address 0", good, nullptr, 0, 80},
        {"Connect2 port 0", good, nullptr, Loopback(), 0},
        // Targets that cannot be written into a request.
        {"empty target", good, "", 0, 80},
        {"blank", good, "example.com ", 0, 80},
        {"tab", good, "exa\tmple", 0, 80},
        {"CR", good, "example\r", 0, 80},
        {"LF", good, "example\nX-Injected: 1", 0, 80},
        {"DEL", good, "example\x7f", 0, 80},
        {"control byte", good, "\x01" "example", 0, 80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tunnel t(row.info);
        ASSERT_TRUE(t.created);
        int result = row.host != nullptr ? t->Connect(const_cast<char*>(row.host), row.port)
                                         : t->Connect(row.ip, row.port);
        EXPECT_EQ(result, 0);
        PumpFor(200);
        EXPECT_EQ(t.Kinds(), "");
    }

    PROXYINFO info = MakeProxyInfo("127.0.0.1", 80);
    RecordingHandler h;
    INetSocket* p = Create(OBJTYPE_HTTP_PROXY);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetObjectType(), static_cast<unsigned>(OBJTYPE_HTTP_PROXY));
    EXPECT_EQ(p->Create(nullptr, &h), 0);
    EXPECT_EQ(p->Create(&info, nullptr), 0);
    EXPECT_EQ(p->Send("x", 1), 0) << "an inner client that was never created takes nothing";
    p->Release();

    // The proxy cannot be reached: 5, and no second attempt.
    Tunnel t(good);
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
    ASSERT_TRUE(t.WaitOutcome());
    PumpFor(500);
    EXPECT_EQ(t.Kinds(), "F5");
}

TEST(Connecting, Connect2NamesTheTargetAsDottedText)
{
    ScriptedProxy proxy(AcceptAndEcho);
    // The reserved fields are the host's: the tunnel reads neither.
    PROXYINFO info = MakeProxyInfo("127.0.0.1", proxy.Port());
    info.ulReserved = 0xFFFFFFFF;
    memset(info.byReserved, 0xFF, sizeof(info.byReserved));
    Tunnel t(info);
    ASSERT_EQ(t->Connect(inet_addr("10.0.0.1"), 8080), 1);
    ASSERT_TRUE(t.WaitOutcome());
    EXPECT_EQ(t.Kinds(), "S");
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].text, ExpectedNone("10.0.0.1", 8080));
}

// ---- the tunnel's opening ----------------------------------------------

// Replies cut at awkward places; the target's bytes follow the reply.
TEST(Opening, SplitRepliesOpenTheTunnelAndOnlyTargetBytesArrive)
{
    const std::string reply = "HTTP/1.1 200 Connection established\r\nProxy-Agent: scripted\r\n\r\n";
    const std::string banner = "SSH-2.0-target\r\n";
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
    };
    const size_t blank = reply.size() - 2;
    const Row rows[] = {
        {"reply and banner in one chunk", {reply + banner}},
        {"inside the status line", {reply.substr(0, 11), reply.substr(11) + banner}},
        {"inside the header block", {reply.substr(0, 45), reply.substr(45), banner}},
        {"between CR and LF of the blank line", {reply.substr(0, blank + 1), reply.substr(blank + 1) + banner}},
        {"banner in the next chunk", {reply, banner}},
        {"byte by byte", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> pieces = row.pieces;
        if (pieces.empty()) {
            for (char c : reply.substr(0, 20)) pieces.push_back(std::string(1, c));
            pieces.push_back(reply.substr(20) + banner);
        }
        ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
            if (p.ReadRequest(s, nConn).empty()) return;
            ScriptedProxy::SendPieces(s, pieces);
            p.Echo(s, nConn);
        });
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 22), 1);
        ASSERT_TRUE(t.WaitOutcome());
        ASSERT_TRUE(t.WaitReceived(banner.size()));
        PumpFor(200);
        EXPECT_EQ(t.handler.Received(), banner);
        ASSERT_FALSE(t.handler.Events().empty());
        EXPECT_EQ(t.handler.Events()[0].kind, Event::Success);
        EXPECT_EQ(proxy.Connections(), 1);
    }
}

TEST(Opening, ReleaseOrDisconnectInsideOnConnectSuccessStopsDelivery)
{
    ScriptedProxy proxy([](ScriptedProxy& p, SOCKET s, int nConn) {
        if (p.ReadRequest(s, nConn).empty()) return;
        ScriptedProxy::SendAll(s, std::string(kOk) + "target bytes");
        p.Echo(s, nConn);
    });
    {
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
        INetSocket* raw = t.Get();
        t.handler.after = [&](const Event& e) {
            if (e.kind == Event::Success) {
                raw->Release();
                t.Forget();
            }
        };
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 25), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.Kinds(), "S");
        t.handler.after = nullptr;
    }
    {
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
        INetSocket* raw = t.Get();
        t.handler.after = [&](const Event& e) {
            if (e.kind == Event::Success) raw->Disconnect();
        };
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 25), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.Kinds(), "S") << "nothing after the host's own Disconnect";
        t.handler.after = nullptr;
    }
}

// ---- the open tunnel -------------------------------------------------------

TEST(OpenTunnel, RelaysExactlyAndReportsTheEnd)
{
    ScriptedProxy proxy(AcceptAndEcho);
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
    ASSERT_TRUE(t.WaitOutcome());
    ASSERT_EQ(t.Kinds(), "S");
    EXPECT_EQ(t->Send("x", 0), 0);
    EXPECT_EQ(t->Send("x", -1), 0);
    EXPECT_EQ(t->Send(nullptr, 1), 0);

    std::string data = RandomBytes(64 * 1024, 7);
    for (size_t off = 0; off < data.size(); off += 4096) {
        ASSERT_EQ(t->Send(data.data() + off, 4096), 1);
    }
    ASSERT_TRUE(t.WaitReceived(data.size()));
    EXPECT_TRUE(t.handler.Received() == data) << "relayed bytes differ";

    // The target ends the connection: OnClosed(0), no new attempt.
    ASSERT_EQ(t->Send("bye", 3), 1);
    ASSERT_TRUE(PumpUntil([&] { return t.handler.Count(Event::Closed) > 0; }));
    PumpFor(300);
    EXPECT_EQ(t.handler.Count(Event::Closed), 1);
    EXPECT_EQ(t.handler.Events().back().value, 0);
    EXPECT_EQ(proxy.Connections(), 1);
}

TEST(OpenTunnel, SilenceAfterDisconnectAndIsThreadQuit)
{
    ScriptedProxy proxy([](ScriptedProxy& p, SOCKET s, int nConn) {
        if (p.ReadRequest(s, nConn).empty()) return;
        ScriptedProxy::SendAll(s, kOk);
        Sleep(500);
        ScriptedProxy::SendAll(s, "late bytes");
        shutdown(s, SD_BOTH);
    });
    for (bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "IsThreadQuit" : "Disconnect");
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(t.WaitOutcome());
        ASSERT_EQ(t.Kinds(), "S");
        if (quit) {
            t->IsThreadQuit();
        } else {
            EXPECT_EQ(t->Disconnect(), 1);
        }
        PumpFor(1200);
        EXPECT_EQ(t.Kinds(), "S");
    }
}

TEST(OpenTunnel, SendBeforeTheTunnelIsOpenGoesToTheProxy)
{
    std::atomic<bool> sawEarly{false};
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        // The host's early bytes come right after the request.
        if (p.ReadRequest(s, nConn).empty()) return;
        std::string early;
        char chunk[64];
        DWORD start = GetTickCount();
        while (early.size() < 5 && GetTickCount() - start < 5000) {
            int n = recv(s, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            early.append(chunk, static_cast<size_t>(n));
        }
        sawEarly = early == "early";
        ScriptedProxy::SendAll(s, kOk);
        p.Echo(s, nConn);
    });
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
    ASSERT_TRUE(PumpUntil([&] { return proxy.Requests().size() == 1; }));
    EXPECT_EQ(t->Send("early", 5), 1);
    ASSERT_TRUE(t.WaitOutcome());
    EXPECT_EQ(t.Kinds(), "S");
    EXPECT_TRUE(sawEarly);
}

// ---- real proxies ----------------------------------------------------------

namespace {

// A tunnel to the banner target: the target speaks first, so its banner
// may come with the proxy's 200; then a relay round trip.
void OpenToBannerTarget(const char* proxyPortVar, const std::string& user, const std::string& password,
                        bool expectOpen)
{
    const std::string banner = Env("STRAND_BANNER") + "\r\n";
    ASSERT_GT(banner.size(), 2u);
    Tunnel t(MakeProxyInfo("127.0.0.1", PeerPort(proxyPortVar), user, password));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_BANNER_TCP")), 1);
    ASSERT_TRUE(t.WaitOutcome(60000)) << "events so far: [" << t.Kinds() << "]";
    if (!expectOpen) {
        PumpFor(300);
        EXPECT_EQ(t.Kinds(), "F0");
        return;
    }
    ASSERT_EQ(t.Kinds().substr(0, 1), "S");
    ASSERT_TRUE(t.WaitReceived(banner.size()));
    EXPECT_EQ(t.handler.Received(), banner) << "exactly the target's bytes";
    std::string data = RandomBytes(200 * 1024, 11);
    ASSERT_EQ(t->Send(data.data(), static_cast<int>(data.size())), 1);
    ASSERT_TRUE(t.WaitReceived(banner.size() + data.size(), 30000));
    EXPECT_TRUE(t.handler.Received() == banner + data) << "relayed bytes differ";
}

}  // namespace

TEST(RealProxy, SquidAndTinyproxyWithoutAuthentication)
{
    for (const char* port : {"STRAND_PORT_SQUID_NONE", "STRAND_PORT_TINYPROXY"}) {
        SCOPED_TRACE(port);
        OpenToBannerTarget(port, "", "", true);
    }
}

TEST(RealProxy, SquidBasicRightPassword)
{
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    const std::string user = Env("STRAND_PEER_USER"), password = Env("STRAND_PEER_PASSWORD");
    OpenToBannerTarget("STRAND_PORT_SQUID_BASIC", user, password, true);
    std::string joined = user + ":" + password;
    EXPECT_TRUE(capture.Contains("CHttpProxy::AutoBaseSend() success"));
    ExpectMasked(capture.Lines(), {password, Base64EncodeText(joined.data(), joined.size())});
}

TEST(RealProxy, SquidBasicWrongPassword)
{
    OpenToBannerTarget("STRAND_PORT_SQUID_BASIC", Env("STRAND_PEER_USER"), "wrong-" + Env("STRAND_PEER_PASSWORD"),
                       false);
}

TEST(RealProxy, SquidNtlmRightPassword)
{
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    const std::string password = Env("STRAND_PEER_PASSWORD");
    OpenToBannerTarget("STRAND_PORT_SQUID_NTLM", Env("STRAND_PEER_USER"), password, true);
    EXPECT_TRUE(capture.Contains("CHttpProxy::AutoNtlmSend2() success"));
    ExpectMasked(capture.Lines(), {password});
}

TEST(RealProxy, SquidNtlmWrongPassword)
{
    OpenToBannerTarget("STRAND_PORT_SQUID_NTLM", Env("STRAND_PEER_USER"), "wrong-" + Env("STRAND_PEER_PASSWORD"),
                       false);
}

// squid's replies reach the client in 1448-byte pieces 3 ms apart.
TEST(SlowLink, SquidBasicRightPassword)
{
    OpenToBannerTarget("STRAND_PORT_SLOWRELAY_BASIC", Env("STRAND_PEER_USER"), Env("STRAND_PEER_PASSWORD"), true);
}

TEST(SlowLink, SquidBasicWrongPassword)
{
    OpenToBannerTarget("STRAND_PORT_SLOWRELAY_BASIC", Env("STRAND_PEER_USER"),
                       "wrong-" + Env("STRAND_PEER_PASSWORD"), false);
}

TEST(SlowLink, SquidNtlmRightPassword)
{
    OpenToBannerTarget("STRAND_PORT_SLOWRELAY_NTLM", Env("STRAND_PEER_USER"), Env("STRAND_PEER_PASSWORD"), true);
}

TEST(SlowLink, SquidNtlmWrongPassword)
{
    OpenToBannerTarget("STRAND_PORT_SLOWRELAY_NTLM", Env("STRAND_PEER_USER"), "wrong-" + Env("STRAND_PEER_PASSWORD"),
                       false);
}

// squid's stock rule refuses CONNECT to ports other than 443: the second
// attempt (no credentials, 443) opens the tunnel to the target on 443, and
// the next tunnel of the process, which asks for 443 at once, gets there too.
TEST(RealProxy, SquidStockRuleNeeds443)
{
    const USHORT targetPort = PeerPort("STRAND_PORT_ECHO_TCP");
    ASSERT_NE(targetPort, 443);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Tunnel t(MakeProxyInfo("127.0.0.1", PeerPort("STRAND_PORT_SQUID_STOCK443")));
        ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), targetPort), 1);
        ASSERT_TRUE(t.WaitOutcome(30000));
        ASSERT_EQ(t.Kinds(), "S");
        // What opened was 443, and what was learned: 443 at once.
        STRAND_TUNNEL_REPORT report = ReportOf(t.Get());
        EXPECT_EQ(report.ushOpenPort, 443);
        EXPECT_EQ(report.nAttempts, round == 0 ? 2u : 1u);
        std::string data = RandomBytes(10000, 3 + round);
        ASSERT_EQ(t->Send(data.data(), static_cast<int>(data.size())), 1);
        ASSERT_TRUE(t.WaitReceived(data.size()));
        EXPECT_TRUE(t.handler.Received() == data);
    }
}

// ---- a proxy that stops talking --------------------------------------------

// A proxy that sends the start of a status line and then nothing: once the
// handshake has heard nothing for 15 s the tunnel ends with
// OnConnectFail(HTTPPROXY_FAIL_TIMEOUT), and no further attempt waits the
// bound again; an open tunnel beside it, idle all that time, has no such
// bound.
TEST(Silence, PartialStatusLineEndsAfterTheBound)
{
    std::atomic<bool> silent{false};
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        if (p.ReadRequest(s, nConn).empty()) return;
        if (silent) {
            ScriptedProxy::SendAll(s, "HTTP/1.1 200 Connection est");
            char c;
            while (recv(s, &c, 1, 0) > 0) {
            }
            return;
        }
        ScriptedProxy::SendAll(s, kOk);
        p.Echo(s, nConn);
    });
    Tunnel open(MakeProxyInfo("127.0.0.1", proxy.Port()));
    ASSERT_EQ(open->Connect(const_cast<char*>("example"), 443), 1);
    ASSERT_TRUE(open.WaitOutcome());
    ASSERT_EQ(open.Kinds(), "S");

    silent = true;
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
    DWORD start = GetTickCount();
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 443), 1);
    ASSERT_TRUE(t.WaitOutcome(15000 + 5000)) << "no event within the bound and its margin";
    DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 14000u) << "ended before the bound";
    EXPECT_EQ(t.Kinds(), "F" + std::to_string(HTTPPROXY_FAIL_TIMEOUT));
    EXPECT_EQ(proxy.Connections(), 2) << "one attempt";

    ASSERT_EQ(open->Send("still here", 10), 1);
    ASSERT_TRUE(open.WaitReceived(10));
    EXPECT_EQ(open.handler.Received(), "still here");
    EXPECT_EQ(open.Kinds(), "SR");
}

// A proxy that accepts the connection and never says a word is no proxy
// that answers: one silence bound, then OnConnectFail(5), and no further
// attempt (before, six attempts of 15 s each). Whether it reads the
// request or not.
TEST(Silence, AProxyThatNeverAnswersIsUnreachableAfterOneBound)
{
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reads the request" : "reads nothing");
        ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
            if (reads && p.ReadRequest(s, nConn).empty()) return;
            char c;
            while (recv(s, &c, 1, 0) > 0) {
            }
        });
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), "hal", "pw-of-hal"));
        DWORD start = GetTickCount();
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(t.WaitOutcome(15000 + 5000)) << "no event within the bound and its margin";
        DWORD elapsed = GetTickCount() - start;
        EXPECT_GE(elapsed, 14000u) << "ended before the bound";
        PumpFor(500);
        EXPECT_EQ(t.Kinds(), "F" + std::to_string(HTTPPROXY_FAIL_NO_PROXY));
        EXPECT_EQ(proxy.Connections(), 1) << "one attempt";
    }
}

// A proxy that drips its reply, a byte well inside the silence bound each
// time, is held to the overall bound of the Connect: 60 s from the call,
// then OnConnectFail(HTTPPROXY_FAIL_TIMEOUT).
TEST(Silence, ADrippingProxyEndsAtTheOverallBound)
{
    std::atomic<bool> stop{false};
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        if (p.ReadRequest(s, nConn).empty()) return;
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        const std::string head = "HTTP/1.1 200 Connection established\r\nX-Drip: ";
        for (size_t i = 0; !stop; ++i) {
            char c = i < head.size() ? head[i] : 'x';
            if (send(s, &c, 1, 0) != 1) break;
            for (int k = 0; k < 50 && !stop; ++k) Sleep(100);  // 5 s a byte
        }
    });
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
    DWORD start = GetTickCount();
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 443), 1);
    bool ended = t.WaitOutcome(60000 + 10000);
    DWORD elapsed = GetTickCount() - start;
    stop = true;
    ASSERT_TRUE(ended) << "no event within the overall bound and its margin";
    EXPECT_GE(elapsed, 59000u) << "ended before the overall bound";
    EXPECT_EQ(t.Kinds(), "F" + std::to_string(HTTPPROXY_FAIL_TIMEOUT));
    EXPECT_EQ(proxy.Connections(), 1);
}

// The bounds shortened for this process (silence 1.5 s, overall 5 s): a
// proxy that drips each 407 over about 3 s, well inside the silence bound,
// would hold the six attempts of the ladder 18 s; the overall bound covers
// the whole Connect, every attempt included, and ends it at 5 s.
TEST(Silence, TheOverallBoundCoversEveryAttempt)
{
    std::atomic<bool> stop{false};
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        if (p.ReadRequest(s, nConn).empty()) return;
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        const std::string reply = k407;
        const size_t nPieces = 6;
        for (size_t i = 0; i < nPieces && !stop; ++i) {
            const size_t nFrom = reply.size() * i / nPieces, nTo = reply.size() * (i + 1) / nPieces;
            ScriptedProxy::SendAll(s, reply.substr(nFrom, nTo - nFrom));
            Sleep(500);
        }
        char c;
        while (!stop && recv(s, &c, 1, 0) > 0) {
        }
    });
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), "ivy", "pw-of-ivy"));
    DWORD start = GetTickCount();
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
    bool ended = t.WaitOutcome(20000);
    DWORD elapsed = GetTickCount() - start;
    stop = true;
    ASSERT_TRUE(ended);
    EXPECT_EQ(t.Kinds(), "F" + std::to_string(HTTPPROXY_FAIL_TIMEOUT));
    EXPECT_GE(elapsed, 4500u);
    EXPECT_LT(elapsed, 7000u) << "the bound ran per attempt";
    EXPECT_GE(proxy.Connections(), 2) << "more than one attempt inside the bound";
    EXPECT_LT(proxy.Connections(), 6);
}

// ---- Apache httpd, and squid offering NTLM only ------------------------------

namespace {

size_t Attempts(const DebugCapture& capture)
{
    return capture.Count("CHttpProxy::SetAutoMethodAndPort() success");
}

}  // namespace

// Apache answers 400 to a CONNECT without a Host line; with it, the
// attempt that should open opens: the first without authentication, the
// third (none on the target port, none on 443, Basic) with Basic.
TEST(RealProxy, ApacheOpensAtTheFirstAttemptThatShould)
{
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    OpenToBannerTarget("STRAND_PORT_APACHE_NONE", "", "", true);
    EXPECT_EQ(Attempts(capture), 1u);
}

TEST(RealProxy, ApacheBasicOpensAtTheThirdAttempt)
{
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    const std::string user = Env("STRAND_PEER_USER"), password = Env("STRAND_PEER_PASSWORD");
    OpenToBannerTarget("STRAND_PORT_APACHE_BASIC", user, password, true);
    EXPECT_EQ(Attempts(capture), 3u);
    std::string joined = user + ":" + password;
    ExpectMasked(capture.Lines(), {password, Base64EncodeText(joined.data(), joined.size())});
}

// squid offers only NTLM: the tunnel opens with NTLM, and no Basic
// credential ever reaches it (the relay in front logs the scheme of every
// Proxy-Authorization line). The relay also cuts squid's replies into
// pieces of 1 to 3 bytes.
TEST(SplitLink, SquidNtlmOnlyNeverReceivesBasic)
{
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    const std::string password = Env("STRAND_PEER_PASSWORD");
    OpenToBannerTarget("STRAND_PORT_SPLITRELAY_NTLM", Env("STRAND_PEER_USER"), password, true);
    EXPECT_TRUE(capture.Contains("CHttpProxy::AutoNtlmSend2() success"));
    EXPECT_FALSE(capture.Contains("AutoBaseSend()")) << "a Basic attempt was made";
    const std::string log = ReadFileText(PeerFile("splitrelay_ntlm", "auth-schemes.log"));
    EXPECT_NE(log.find(" NTLM\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Basic"), std::string::npos) << log;
    ExpectMasked(capture.Lines(), {password});
}

// squid refusing every CONNECT with 403 (an http_access rule, no
// authentication configured) never asks for credentials: it gets the two
// attempts without them and nothing more (the relay in front logs the
// scheme of every Proxy-Authorization line that reaches it).
TEST(RealProxy, SquidDenyingConnectNeverReceivesCredentials)
{
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    OpenToBannerTarget("STRAND_PORT_AUTHLOG_DENY", Env("STRAND_PEER_USER"), Env("STRAND_PEER_PASSWORD"), false);
    EXPECT_EQ(Attempts(capture), 2u);
    EXPECT_TRUE(capture.Contains("CHttpProxy::AutoNoneSend() success"));
    EXPECT_FALSE(capture.Contains("AutoBaseSend()"));
    EXPECT_FALSE(capture.Contains("AutoNtlmSend1()"));
    const std::string log = ReadFileText(PeerFile("authlog_deny", "auth-schemes.log"));
    EXPECT_EQ(log, "") << "credentials reached the proxy";
}

TEST(SplitLink, SquidBasic)
{
    OpenToBannerTarget("STRAND_PORT_SPLITRELAY_BASIC", Env("STRAND_PEER_USER"), Env("STRAND_PEER_PASSWORD"), true);
}

// ---- no silent ending --------------------------------------------------------

// With the host kit failing its Nth allocation, every N of a whole run
// against squid with Basic (three attempts: none, none on 443, Basic) ends
// with an event or a refused call, and promptly: well before the handshake's
// bound would end it.
TEST(NoSilentEnding, EveryFailedAllocationOfABasicRunIsHeard)
{
    ASSERT_TRUE(HostKitLoaded());
    const std::string banner = Env("STRAND_BANNER") + "\r\n";
    const USHORT target = PeerPort("STRAND_PORT_BANNER_TCP");
    PROXYINFO info =
        MakeProxyInfo("127.0.0.1", PeerPort("STRAND_PORT_SQUID_BASIC"), Env("STRAND_PEER_USER"), Env("STRAND_PEER_PASSWORD"));
    // One run: open, a round trip, close. What the host saw, or "" when
    // nothing ended it within 10 s.
    auto run = [&]() -> std::string {
        Tunnel t(info);
        if (!t.created) return "refused Create";
        if (t->Connect(const_cast<char*>("127.0.0.1"), target) == 0) return "refused Connect";
        auto ended = [&] { return t.handler.Count(Event::Fail) + t.handler.Count(Event::Closed) > 0; };
        if (!PumpUntil([&] { return ended() || t.handler.Received().size() >= banner.size(); }, 10000)) return "";
        if (ended()) return t.Kinds();
        if (t->Send("ping\n", 5) == 0) return "refused Send";
        if (!PumpUntil([&] { return ended() || t.handler.Received().size() >= banner.size() + 5; }, 10000)) return "";
        return t.Kinds();
    };
    long before = AllocCount();
    ASSERT_EQ(run().substr(0, 1), "S");
    const long allocations = AllocCount() - before;
    ASSERT_GT(allocations, 0);
    std::string silent;
    for (long n = 1; n <= allocations + 1; ++n) {
        FailAllocation(n);
        std::string seen = run();
        FailAllocation(0);
        if (seen.empty()) silent += " " + std::to_string(n);
    }
    EXPECT_EQ(silent, "") << "of " << allocations << " allocations, these ended in silence:" << silent;
}

// The proxy's reply arrives but Strand's own memory runs out as the reader
// keeps it: the reply is lost, not refused, so the attempt ends at once
// with OnConnectFail(5) (before, it waited out the silence bound and then
// walked on to port 443).
TEST(NoSilentEnding, AReplyThatCannotBeKeptEndsTheAttemptAtOnce)
{
    HMODULE strand = StrandModule();
    ASSERT_NE(strand, nullptr);
    CrtAllocFaults faults(strand);
    ASSERT_TRUE(faults.Applied());
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        if (p.ReadRequest(s, nConn).empty()) return;
        WaitForSingleObject(go, 10000);
        ScriptedProxy::SendAll(s, k407);
        char c;
        while (recv(s, &c, 1, 0) > 0) {
        }
    });
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), "ivan", "pw-of-ivan"));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), 8080), 1);
    ASSERT_TRUE(PumpUntil([&] { return proxy.Requests().size() == 1; }));
    PumpFor(200);
    // Every allocation of this thread fails from here until the outcome.
    faults.Arm(1, true);
    SetEvent(go);
    bool ended = t.WaitOutcome(5000);
    long failed = faults.Failed();
    faults.Disarm();
    CloseHandle(go);
    ASSERT_TRUE(ended) << "no event within 5 s: " << t.Kinds();
    EXPECT_GT(failed, 0);
    EXPECT_EQ(t.Kinds(), "F" + std::to_string(HTTPPROXY_FAIL_NO_PROXY));
    PumpFor(300);
    EXPECT_EQ(proxy.Requests().size(), 1u) << "no further attempt";
}

// The proxy accepts, but its reply cannot be handed over (no memory for the
// receive's block, or for its copy): that is no word of the proxy's, so the
// ladder must not move on. Its next attempt names port 443, which may open
// the tunnel to another service than the host asked for (and teach the
// whole process to use 443).
TEST(NoSilentEnding, ALostReplyIsHeardAndNotRetriedOn443)
{
    ASSERT_TRUE(HostKitLoaded());
    const struct {
        long nth;  // counted from the moment the proxy answers
        const char* what;
    } cases[] = {{1, "the receive's block"}, {2, "the copy of its bytes"}};
    // Idle clients beside the tunnel: a thread of few clients reads a quiet
    // one itself and takes no block before the bytes are there to read,
    // so nothing is lost there (netclient_test shows it).
    std::vector<INetSocket*> crowd;
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(Create(OBJTYPE_TCP_CLIENT));
        ASSERT_NE(crowd.back(), nullptr);
        ASSERT_EQ(crowd.back()->Create(nullptr, nullptr), 1);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
            if (p.ReadRequest(s, nConn).empty()) return;
            if (nConn == 0) FailAllocation(c.nth);
            ScriptedProxy::SendAll(s, std::string(kOk) + "banner");
            char chunk[256];
            while (recv(s, chunk, sizeof(chunk), 0) > 0) {
            }
        });
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
        ASSERT_TRUE(t.created);
        ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), 8080), 1);
        ASSERT_TRUE(t.WaitOutcome(10000)) << t.Kinds();
        FailAllocation(0);
        EXPECT_EQ(t.Kinds(), "F" + std::to_string(HTTPPROXY_FAIL_NO_PROXY));
        std::vector<ScriptedProxy::Request> reqs = proxy.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].text, ExpectedNone("127.0.0.1", 8080));
    }
    for (INetSocket* pIdle : crowd) pIdle->Release();
}

// ---- Kerberos: squid with Negotiate, behind the loopback KDC ----------------
//
// httpproxy_test.cmake runs these through negotiate_test.sh, which gives each
// run its own ticket cache: with the user's ticket, empty, or no Kerberos.
// The proxy is named proxy.strand.test (the service HTTP/proxy.strand.test),
// through the host kit's override only.

namespace {

const char kKerberosProxy[] = "proxy.strand.test";

// A tunnel through the proxy named kKerberosProxy to the echo target, and
// 1 MB through it, compared byte for byte. The host's events as a text.
std::string OpenAndEchoMegabyte(const char* proxyPortVar, const std::string& user, const std::string& password,
                                const std::string& domain, bool expectOpen)
{
    EXPECT_EQ(SetHostsOverride("127.0.0.1 proxy.strand.test\n"), 1);
    std::string kinds;
    {
        Tunnel t(MakeProxyInfo(kKerberosProxy, PeerPort(proxyPortVar), user, password, domain));
        EXPECT_TRUE(t.created);
        EXPECT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        EXPECT_TRUE(t.WaitOutcome(60000)) << "events so far: [" << t.Kinds() << "]";
        if (expectOpen && t.Kinds() == "S") {
            const std::string data = RandomBytes(1024 * 1024, 19);
            for (size_t at = 0; at < data.size(); at += 65536) {
                EXPECT_EQ(t->Send(data.data() + at, 65536), 1);
            }
            EXPECT_TRUE(t.WaitReceived(data.size(), 60000)) << t.handler.Received().size() << " bytes";
            EXPECT_EQ(t.handler.Received().size(), data.size());
            EXPECT_TRUE(t.handler.Received() == data) << "the echo differs";
        } else {
            PumpFor(300);
        }
        kinds = t.Kinds();
    }
    SetHostsOverride(nullptr);
    return kinds.substr(0, 1) == "S" ? "S" : kinds;
}

// The scheme of the attempt that opened the tunnel, from its trace line.
std::string OpenedWith(const DebugCapture& capture)
{
    for (const std::string& line : capture.Lines()) {
        size_t at = line.find("the tunnel is open, scheme ");
        if (at != std::string::npos) {
            std::string scheme = line.substr(at + 27);
            return scheme.substr(0, scheme.find_first_of(" \r\n"));
        }
    }
    return "";
}

}  // namespace

// A ticket in the cache and no user name: the logged-on user's own
// credentials, after the two attempts without any.
TEST(KerberosTunnel, TicketWithoutUserName)
{
    KerberosPeer peer;
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    AccessLog log("squid_kerberos");
    EXPECT_EQ(OpenAndEchoMegabyte("STRAND_PORT_SQUID_KERBEROS", "", "", "", true), "S");
    EXPECT_EQ(OpenedWith(capture), "Negotiate");
    EXPECT_EQ(Attempts(capture), 3u) << "none, none on 443, Negotiate";
    EXPECT_TRUE(capture.Contains("CHttpProxy::AutoNegotiateSend1() success"));
    std::string lines = log.Since(" " + peer.principal + " ");
    EXPECT_NE(lines.find("TCP_TUNNEL/200"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" " + peer.principal + " "), std::string::npos) << lines;
    ExpectMasked(capture.Lines(), {});

    // Learned for this proxy: the next tunnel goes straight to Negotiate.
    capture.Clear();
    EXPECT_EQ(OpenAndEchoMegabyte("STRAND_PORT_SQUID_KERBEROS", "", "", "", true), "S");
    EXPECT_EQ(Attempts(capture), 1u);
    EXPECT_EQ(OpenedWith(capture), "Negotiate");
}

// With a ticket in the cache, the proxy named by its address: no ticket
// can be had for HTTP/127.0.0.1, Negotiate sends nothing and, squid
// offering no other scheme, the tunnel ends with no credentials, the SSPI
// status in its report and a trace line.
TEST(KerberosTunnel, AnAddressGetsNoTokenAndEndsWithNoCredentials)
{
    KerberosPeer peer;
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    Tunnel t(MakeProxyInfo("127.0.0.1", PeerPort("STRAND_PORT_SQUID_KERBEROS")));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
    ASSERT_TRUE(t.WaitOutcome(30000));
    PumpFor(300);
    EXPECT_EQ(t.Kinds(), "F" + std::to_string(HTTPPROXY_FAIL_NO_CREDENTIALS));
    STRAND_TUNNEL_REPORT report = ReportOf(t.Get());
    EXPECT_EQ(report.nAttempts, 3u) << "none, none on 443, Negotiate once";
    EXPECT_STREQ(report.szLastScheme, "Negotiate");
    EXPECT_NE(report.nSecurityStatus, 0);
    EXPECT_EQ(report.nProxyStatus, 407) << "the proxy's last word, from the attempts before";
    EXPECT_NE(std::string(report.szDetail).find("HTTP/127.0.0.1"), std::string::npos) << report.szDetail;
    EXPECT_TRUE(capture.Contains("no token for HTTP/127.0.0.1, status 0x"));
}

// No ticket: the record's identity, the domain as its realm.
TEST(KerberosTunnel, ExplicitIdentityWithoutTicket)
{
    KerberosPeer peer;
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    AccessLog log("squid_kerberos");
    EXPECT_EQ(OpenAndEchoMegabyte("STRAND_PORT_SQUID_KERBEROS", peer.user, peer.password, peer.realm, true), "S");
    EXPECT_EQ(OpenedWith(capture), "Negotiate");
    std::string lines = log.Since(" " + peer.principal + " ");
    EXPECT_NE(lines.find(" " + peer.principal + " "), std::string::npos) << lines;
    ExpectMasked(capture.Lines(), {peer.password});
}

// A wrong password opens nothing: both Negotiate attempts are refused, and
// nothing else is tried at a proxy that offers nothing else.
TEST(KerberosTunnel, WrongPasswordIsRefused)
{
    KerberosPeer peer;
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    const std::string wrong = "x" + peer.password;
    EXPECT_EQ(OpenAndEchoMegabyte("STRAND_PORT_SQUID_KERBEROS", peer.user, wrong, peer.realm, false), "F0");
    EXPECT_EQ(capture.Count("CHttpProxy::SendConferInfo(), m_iAuthMethod=AUTH_NEGOTIATE"), 2u);
    EXPECT_FALSE(capture.Contains("AutoBaseSend()"));
    EXPECT_FALSE(capture.Contains("AutoNtlmSend1()"));
    ExpectMasked(capture.Lines(), {wrong});
}

// squid with Negotiate (Kerberos or NTLM inside it) and NTLM beside it.
// With a ticket: Negotiate goes first and Kerberos carries it.
TEST(WrapperTunnel, KerberosWithTicket)
{
    KerberosPeer peer;
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    AccessLog log("squid_negotiate");
    EXPECT_EQ(OpenAndEchoMegabyte("STRAND_PORT_SQUID_NEGOTIATE", "", "", "", true), "S");
    EXPECT_EQ(OpenedWith(capture), "Negotiate");
    EXPECT_FALSE(capture.Contains("AutoNtlmSend1()"));
    std::string lines = log.Since(" " + peer.principal + " ");
    EXPECT_NE(lines.find(" " + peer.principal + " "), std::string::npos) << lines;
    ExpectMasked(capture.Lines(), {});
}

// Without Kerberos: the record's identity, NTLM inside Negotiate (or, if
// Negotiate fails, the NTLM scheme) opens the tunnel; the log names the
// user, not a principal.
TEST(WrapperTunnel, NtlmWithoutKerberos)
{
    KerberosPeer peer;
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    AccessLog log("squid_negotiate");
    EXPECT_EQ(OpenAndEchoMegabyte("STRAND_PORT_SQUID_NEGOTIATE", peer.user, peer.password, "", true), "S");
    std::string scheme = OpenedWith(capture);
    EXPECT_TRUE(scheme == "Negotiate" || scheme == "NTLM") << scheme;
    std::printf("opened with %s\n", scheme.c_str());
    if (scheme == "Negotiate") {
        // NTLM inside Negotiate: negotiate, then authenticate, on one connection.
        EXPECT_TRUE(capture.Contains("CHttpProxy::AutoNegotiateSendLeg() success, leg 2"));
    }
    std::string lines = log.Since(peer.user + " ");
    EXPECT_NE(lines.find("\\" + peer.user + " "), std::string::npos) << lines;
    EXPECT_EQ(lines.find(peer.principal), std::string::npos) << lines;
    ExpectMasked(capture.Lines(), {peer.password});
}

namespace {

// The schemes of the Proxy-Authorization lines the relay logged, in the
// order they went out, each run of one scheme once: " NTLM Basic".
std::string SchemeOrder(const std::string& log)
{
    std::string order;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::string scheme = line.substr(line.find(' ') + 1);
        if (order.empty() || order.substr(order.rfind(' ') + 1) != scheme) order += " " + scheme;
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return order;
}

// squid offering Basic (named first) and NTLM: NTLM goes first, and the
// password goes in clear as Basic only after both NTLM attempts failed (the
// relay in front logs the scheme of every Proxy-Authorization line). Each
// password in a process of its own: a success teaches the process NTLM.
void ExpectStrongestFirst(const std::string& password, bool opens, const char* scheme, const char* order)
{
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    const std::string logPath = PeerFile("authlog_basic_ntlm", "auth-schemes.log");
    const size_t start = ReadFileText(logPath).size();
    OpenToBannerTarget("STRAND_PORT_AUTHLOG_BASIC_NTLM", Env("STRAND_PEER_USER"), password, opens);
    EXPECT_EQ(OpenedWith(capture), scheme);
    PumpFor(200);
    const std::string log = ReadFileText(logPath).substr(start);
    EXPECT_EQ(SchemeOrder(log), order) << log;
    ExpectMasked(capture.Lines(), {password});
}

}  // namespace

TEST(StrongestFirst, SquidBasicAndNtlmRightPassword)
{
    ExpectStrongestFirst(Env("STRAND_PEER_PASSWORD"), true, "NTLM", " NTLM");
}

TEST(StrongestFirst, SquidBasicAndNtlmWrongPassword)
{
    ExpectStrongestFirst("wrong-" + Env("STRAND_PEER_PASSWORD"), false, "", " NTLM Basic");
}
// ---- whose credentials ------------------------------------------------------

namespace {

// What the tunnel asks SSPI for: each AcquireCredentialsHandleA call's
// package and identity, recorded through the process's security function
// table (the one "Security.dll" and secur32.dll hand out) before the real
// call goes on.
struct CredentialCall {
    std::string package;
    bool identity;     // an identity record was passed
    std::string user;  // its user name
    std::string domain;
};
std::vector<CredentialCall> g_credentialCalls;
ACQUIRE_CREDENTIALS_HANDLE_FN_A g_realAcquire = nullptr;
// The package that answers SEC_E_NO_CREDENTIALS, as one with no logon does.
std::string g_refusedPackage;

SECURITY_STATUS SEC_ENTRY RecordingAcquire(SEC_CHAR* principal, SEC_CHAR* package, ULONG use, void* logonId,
                                           void* authData, SEC_GET_KEY_FN getKey, void* getKeyArg, PCredHandle cred,
                                           PTimeStamp expiry)
{
    CredentialCall call;
    call.package = package != nullptr ? package : "";
    auto* identity = static_cast<SEC_WINNT_AUTH_IDENTITY_A*>(authData);
    call.identity = identity != nullptr;
    if (identity != nullptr) {
        call.user.assign(reinterpret_cast<const char*>(identity->User), identity->UserLength);
        call.domain.assign(reinterpret_cast<const char*>(identity->Domain), identity->DomainLength);
    }
    g_credentialCalls.push_back(call);
    if (call.package == g_refusedPackage) return SEC_E_NO_CREDENTIALS;
    return g_realAcquire(principal, package, use, logonId, authData, getKey, getKeyArg, cred, expiry);
}

class CredentialRecorder {
public:
    CredentialRecorder()
    {
        m_table = InitSecurityInterfaceA();
        if (m_table == nullptr) return;
        DWORD old = 0;
        VirtualProtect(m_table, sizeof(*m_table), PAGE_READWRITE, &old);
        g_realAcquire = m_table->AcquireCredentialsHandleA;
        m_table->AcquireCredentialsHandleA = RecordingAcquire;
        g_credentialCalls.clear();
    }
    ~CredentialRecorder()
    {
        if (m_table != nullptr) m_table->AcquireCredentialsHandleA = g_realAcquire;
    }
    bool Hooked() const { return m_table != nullptr; }

private:
    PSecurityFunctionTableA m_table = nullptr;
};

}  // namespace

// An empty user name means the logged-on user: no identity record, SSPI's
// default credentials (the Kerberos ticket cache), for Negotiate and NTLM
// alike; a user name gives the record's identity. The proxy offers both
// and never accepts, so every attempt of the ladder runs.
TEST(Credentials, EmptyUserNameMeansTheLoggedOnUser)
{
    CredentialRecorder recorder;
    ASSERT_TRUE(recorder.Hooked());
    const char reply[] =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Negotiate\r\n"
        "Proxy-Authenticate: NTLM\r\n"
        "Content-Length: 0\r\n\r\n";
    const struct {
        const char* user;
        const char* domain;
        bool identity;
        // Strongest first: Negotiate, then NTLM on both ports. Negotiate
        // gives the logged-on user no token for an address (no ticket,
        // whatever the port): tried once. With an identity it falls back
        // to NTLM inside Negotiate and goes out on both ports.
        const char* packages;
    } rows[] = {
        {"", "", false, " Negotiate NTLM NTLM"},
        {"", "CORP", false, " Negotiate NTLM NTLM"},  // a domain alone names nobody
        {"alice", "CORP", true, " Negotiate Negotiate NTLM NTLM"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        g_credentialCalls.clear();
        ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
            if (!p.ReadRequest(s, nConn).empty()) ScriptedProxy::SendAll(s, reply);
            char c;
            while (recv(s, &c, 1, 0) > 0) {
            }
        });
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), row.user, "pw-of-alice", row.domain));
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.Kinds(), "F0");
        std::string packages;
        for (const CredentialCall& call : g_credentialCalls) {
            packages += " " + call.package;
            EXPECT_EQ(call.identity, row.identity) << call.package;
            if (call.identity) {
                EXPECT_EQ(call.user, row.user) << call.package;
                EXPECT_EQ(call.domain, row.domain) << call.package;
            }
        }
        EXPECT_EQ(packages, row.packages);
    }
}

// NTLM's package gives no credentials: the attempt sends nothing, and with
// no other scheme offered the tunnel ends with no credentials (not as a
// refusal, nor as a proxy close), the status in its report.
TEST(Credentials, NoTokenFromNtlmIsNoCredentials)
{
    CredentialRecorder recorder;
    ASSERT_TRUE(recorder.Hooked());
    g_refusedPackage = "NTLM";
    ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
        if (!p.ReadRequest(s, nConn).empty()) {
            ScriptedProxy::SendAll(s, "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
        }
        char c;
        while (recv(s, &c, 1, 0) > 0) {
        }
    });
    Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port(), "alice", "pw-of-alice", "CORP"));
    ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
    ASSERT_TRUE(t.WaitOutcome());
    PumpFor(300);
    g_refusedPackage.clear();
    EXPECT_EQ(t.Kinds(), "F" + std::to_string(HTTPPROXY_FAIL_NO_CREDENTIALS));
    EXPECT_EQ(proxy.Requests().size(), 2u) << "none on 80 and on 443; NTLM sent nothing";
    EXPECT_EQ(g_credentialCalls.size(), 1u) << "NTLM asked once, not again for 443";
    STRAND_TUNNEL_REPORT report = ReportOf(t.Get());
    EXPECT_STREQ(report.szLastScheme, "NTLM");
    EXPECT_EQ(report.nSecurityStatus, static_cast<int>(SEC_E_NO_CREDENTIALS));
    EXPECT_EQ(report.nAttempts, 3u);
}

// ---- the proxy's proof in the 200 ---------------------------------------------

// Run with a ticket. A scripted proxy named proxy.strand.test checks the
// ticket with the service's key and proves itself in its 200: the genuine
// proof opens the tunnel, as does a 200 with none (squid never sends one);
// the proof with one byte changed is refused, on both ports, and the host
// hears OnConnectFail(0).
TEST(MutualAuth, TheProofInThe200DecidesTheTunnel)
{
    enum Proof { Genuine, Altered, None };
    for (Proof proof : {Genuine, Altered, None}) {
        SCOPED_TRACE(proof == Genuine ? "genuine" : proof == Altered ? "altered" : "none");
        std::atomic<int> accepted{0};
        ScriptedProxy proxy([&](ScriptedProxy& p, SOCKET s, int nConn) {
            KerberosService service;
            for (;;) {
                std::string req = p.ReadRequest(s, nConn);
                if (req.empty()) return;
                const std::string field = "Proxy-Authorization: Negotiate ";
                size_t at = req.find(field);
                std::string answer;
                if (at == std::string::npos ||
                    service.Accept(req.substr(at + field.size(), req.find("\r\n", at) - at - field.size()), answer) !=
                        SEC_E_OK) {
                    ScriptedProxy::SendAll(s, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                              "Proxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n");
                    continue;
                }
                ++accepted;
                if (proof == Altered) {
                    answer = WithOneByteChanged(answer);
                }
                std::string ok = "HTTP/1.1 200 Connection established\r\n";
                if (proof != None) ok += "Proxy-Authenticate: Negotiate " + answer + "\r\n";
                ScriptedProxy::SendAll(s, ok + "\r\n");
                p.Echo(s, nConn);
                return;
            }
        });
        ASSERT_EQ(SetHostsOverride("127.0.0.1 proxy.strand.test\n"), 1);
        {
            KerberosService probe;
            ASSERT_TRUE(probe.Ready()) << "no service key (KRB5_KTNAME)";
            Tunnel t(MakeProxyInfo("proxy.strand.test", proxy.Port()));
            ASSERT_EQ(t->Connect(const_cast<char*>("example"), 80), 1);
            ASSERT_TRUE(t.WaitOutcome(30000));
            PumpFor(300);
            EXPECT_EQ(t.Kinds(), proof == Altered ? "F0" : "S");
            EXPECT_EQ(accepted.load(), proof == Altered ? 2 : 1) << "the service took the ticket";
            if (proof != Altered) {
                ASSERT_EQ(t->Send("ping", 4), 1);
                ASSERT_TRUE(t.WaitReceived(4));
                EXPECT_EQ(t.handler.Received(), "ping");
            }
        }
        SetHostsOverride(nullptr);
    }
}

// ---- many tunnels at once, and what is learned meanwhile ----------------------

namespace {

STRAND_TUNNEL_REPORT ReportOf(INetSocket* p)
{
    auto pfn = reinterpret_cast<PFN_STRAND_GET_TUNNEL_REPORT>(
        reinterpret_cast<void*>(GetProcAddress(StrandModule(), "StrandGetTunnelReport")));
    STRAND_TUNNEL_REPORT report;
    memset(&report, 0xCC, sizeof(report));
    report.cbSize = sizeof(report);
    EXPECT_NE(pfn, nullptr);
    EXPECT_EQ(pfn != nullptr ? pfn(p, &report) : 0, 1);
    return report;
}

// The test CA (made by the TLS peers) in CurrentUser\Root, as a user adds one.
void TrustTestCa()
{
    std::string pem = ReadFileText(PeerFile("tls", "ca.pem"));
    ASSERT_FALSE(pem.empty()) << "no test CA: is a TLS peer up?";
    DWORD cbDer = 0;
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cbDer, nullptr, nullptr));
    std::vector<BYTE> der(cbDer);
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &cbDer, nullptr, nullptr));
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    ASSERT_NE(hStore, nullptr);
    BOOL bAdded = CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), cbDer,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(hStore, 0);
    ASSERT_TRUE(bAdded) << GetLastError();
}

// Three waves through one proxy in one process: 40 tunnels started in one
// go while nothing is learned yet (every one of them probes, and most are
// mid-ladder when the first opens), 40 tunnels 20 ms apart, then 10 more.
// Every tunnel opens, to the port it asked for, and carries a round trip
// to the echo target.
void OpenCrowd(const PROXYINFO& info, unsigned type)
{
    const USHORT target = PeerPort("STRAND_PORT_ECHO_TCP");
    const struct {
        const char* name;
        int count;
        DWORD gapMs;
    } waves[] = {{"40 at once", 40, 0}, {"40, 20 ms apart", 40, 20}, {"10 more", 10, 0}};
    for (const auto& wave : waves) {
        SCOPED_TRACE(wave.name);
        std::vector<std::unique_ptr<Tunnel>> tunnels;
        for (int i = 0; i < wave.count; ++i) {
            tunnels.emplace_back(new Tunnel(info, type));
            ASSERT_TRUE(tunnels.back()->created);
            ASSERT_EQ((*tunnels.back())->Connect(const_cast<char*>("127.0.0.1"), target), 1);
            if (wave.gapMs != 0) PumpFor(wave.gapMs);
        }
        auto ended = [&] {
            return std::all_of(tunnels.begin(), tunnels.end(), [](const std::unique_ptr<Tunnel>& t) {
                return t->handler.Count(Event::Success) + t->handler.Count(Event::Fail) +
                           t->handler.Count(Event::Closed) > 0;
            });
        };
        ASSERT_TRUE(PumpUntil(ended, 120000)) << "tunnels still in their handshake";
        std::string kinds;
        int opened = 0;
        for (auto& t : tunnels) {
            kinds += t->Kinds() + " ";
            opened += t->Kinds() == "S" ? 1 : 0;
            EXPECT_EQ(ReportOf(t->Get()).ushOpenPort, t->Kinds() == "S" ? target : 0) << "opened to another port";
        }
        EXPECT_EQ(opened, wave.count) << kinds;
        for (size_t i = 0; i < tunnels.size(); ++i) {
            std::string ping = "ping " + std::to_string(i);
            if (tunnels[i]->Kinds() != "S") continue;
            ASSERT_EQ((*tunnels[i])->Send(ping.data(), static_cast<int>(ping.size())), 1);
        }
        for (size_t i = 0; i < tunnels.size(); ++i) {
            std::string ping = "ping " + std::to_string(i);
            if (tunnels[i]->Kinds().substr(0, 1) != "S") continue;
            EXPECT_TRUE(tunnels[i]->WaitReceived(ping.size()));
            EXPECT_EQ(tunnels[i]->handler.Received(), ping);
        }
    }
}

}  // namespace

TEST(Crowd, SquidBasic)
{
    OpenCrowd(MakeProxyInfo("127.0.0.1", PeerPort("STRAND_PORT_SQUID_BASIC"), Env("STRAND_PEER_USER"),
                            Env("STRAND_PEER_PASSWORD")),
              OBJTYPE_HTTP_PROXY);
}

TEST(Crowd, SquidNtlm)
{
    OpenCrowd(MakeProxyInfo("127.0.0.1", PeerPort("STRAND_PORT_SQUID_NTLM"), Env("STRAND_PEER_USER"),
                            Env("STRAND_PEER_PASSWORD")),
              OBJTYPE_HTTP_PROXY);
}

// With the ticket of the run's user (negotiate_test.sh), no user name.
TEST(Crowd, SquidKerberos)
{
    ASSERT_EQ(SetHostsOverride("127.0.0.1 proxy.strand.test\n"), 1);
    OpenCrowd(MakeProxyInfo("proxy.strand.test", PeerPort("STRAND_PORT_SQUID_KERBEROS")), OBJTYPE_HTTP_PROXY);
    SetHostsOverride(nullptr);
}

TEST(Crowd, SquidTlsBasic)
{
    TrustTestCa();
    const std::string host = Env("STRAND_TLS_PROXY_HOST", "tlsproxy.strand.test");
    ASSERT_EQ(SetHostsOverride(("127.0.0.1 " + host + "\n").c_str()), 1);
    OpenCrowd(MakeProxyInfo(host.c_str(), PeerPort("STRAND_PORT_SQUID_TLS_BASIC"), Env("STRAND_PEER_USER"),
                            Env("STRAND_PEER_PASSWORD")),
              OBJTYPE_HTTPS_PROXY);
    SetHostsOverride(nullptr);
}

namespace {

// A proxy address whose squid behind it can change between two tunnels, as
// a proxy restarted with another scheme does: each connection is relayed
// to the squid on *upstream at the time it comes.
void RelayTo(std::atomic<USHORT>* upstream, SOCKET s)
{
    SOCKET up = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream->load());
    if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        closesocket(up);
        shutdown(s, SD_BOTH);
        return;
    }
    char chunk[16384];
    for (bool open = true; open;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(s, &rd);
        FD_SET(up, &rd);
        if (select(0, &rd, nullptr, nullptr, nullptr) <= 0) break;
        for (SOCKET from : {s, up}) {
            if (!FD_ISSET(from, &rd)) continue;
            int n = recv(from, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                open = false;
                break;
            }
            ScriptedProxy::SendAll(from == s ? up : s, std::string(chunk, static_cast<size_t>(n)));
        }
    }
    shutdown(s, SD_BOTH);
    closesocket(up);
}

}  // namespace

// The squid behind one proxy address changes its scheme between two
// tunnels of the process: the second still opens, at the cost of one
// attempt (the learned route, refused with a 407 that names the other
// scheme) over what a fresh process pays, and the third goes straight to
// the new scheme. Each row is its own proxy address, so nothing it learns
// reaches the next row.
TEST(SchemeChange, ASquidRestartedWithAnotherSchemeCostsOneAttempt)
{
    const struct {
        const char* name;
        const char* before;
        const char* after;
        const char* scheme;
    } rows[] = {
        {"Basic, then NTLM", "STRAND_PORT_SQUID_BASIC", "STRAND_PORT_SQUID_NTLM", "NTLM"},
        {"NTLM, then Basic", "STRAND_PORT_SQUID_NTLM", "STRAND_PORT_SQUID_BASIC", "Basic"},
    };
    const USHORT target = PeerPort("STRAND_PORT_ECHO_TCP");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<USHORT> upstream{PeerPort(row.before)};
        ScriptedProxy relay([&](ScriptedProxy&, SOCKET s, int) { RelayTo(&upstream, s); });
        PROXYINFO info =
            MakeProxyInfo("127.0.0.1", relay.Port(), Env("STRAND_PEER_USER"), Env("STRAND_PEER_PASSWORD"));
        // What a fresh process pays for each scheme: none on both ports
        // (407), then the scheme on the target port.
        const unsigned fresh = 3;
        const unsigned expected[] = {fresh, fresh + 1, 1};
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            if (round == 1) upstream = PeerPort(row.after);
            Tunnel t(info);
            ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), target), 1);
            ASSERT_TRUE(t.WaitOutcome(60000));
            ASSERT_EQ(t.Kinds(), "S");
            STRAND_TUNNEL_REPORT report = ReportOf(t.Get());
            EXPECT_EQ(report.nAttempts, expected[round]);
            EXPECT_STREQ(report.szOpenScheme, round == 0 ? (std::string(row.scheme) == "NTLM" ? "Basic" : "NTLM")
                                                          : row.scheme);
            EXPECT_STREQ(report.szLastScheme, report.szOpenScheme);
            EXPECT_EQ(report.ushOpenPort, target);
            EXPECT_EQ(report.nProxyStatus, 200);
            ASSERT_EQ(t->Send("ping", 4), 1);
            ASSERT_TRUE(t.WaitReceived(4));
        }
    }
}

// The report answers only for tunnels of this module that are alive: a
// released one, another kind's object and a pointer to anything else get
// 0 and are not written; cbSize bounds what is written.
TEST(Report, OnlyLiveTunnelsOfThisModuleAnswer)
{
    auto pfn = reinterpret_cast<PFN_STRAND_GET_TUNNEL_REPORT>(
        reinterpret_cast<void*>(GetProcAddress(StrandModule(), "StrandGetTunnelReport")));
    ASSERT_NE(pfn, nullptr);
    STRAND_TUNNEL_REPORT report;
    memset(&report, 0xCC, sizeof(report));
    report.cbSize = sizeof(report);

    INetSocket* pClient = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(pClient, nullptr);
    EXPECT_EQ(pfn(pClient, &report), 0) << "not a tunnel";
    pClient->Release();
    char notAnObject[64] = {};
    EXPECT_EQ(pfn(reinterpret_cast<INetSocket*>(notAnObject), &report), 0);
    EXPECT_EQ(pfn(nullptr, &report), 0);
    EXPECT_EQ(report.nAttempts, 0xCCCCCCCCu) << "nothing written for a refusal";

    ScriptedProxy proxy(Refuse407);
    INetSocket* pReleased = nullptr;
    {
        Tunnel t(MakeProxyInfo("127.0.0.1", proxy.Port()));
        EXPECT_EQ(pfn(t.Get(), nullptr), 0);
        ASSERT_EQ(t->Connect(const_cast<char*>("example"), 443), 1);
        ASSERT_TRUE(t.WaitOutcome());
        ASSERT_EQ(t.Kinds(), "F0");
        ASSERT_EQ(pfn(t.Get(), &report), 1);
        EXPECT_EQ(report.nAttempts, 3u) << "none, Basic, NTLM, all on 443";
        EXPECT_STREQ(report.szLastScheme, "NTLM");
        EXPECT_STREQ(report.szOpenScheme, "");
        EXPECT_EQ(report.nProxyStatus, 407);
        EXPECT_EQ(report.nEntry, -1);

        // A record of the first two fields only: the rest stays the caller's.
        STRAND_TUNNEL_REPORT small;
        memset(&small, 0xCC, sizeof(small));
        small.cbSize = 8;
        ASSERT_EQ(pfn(t.Get(), &small), 1);
        EXPECT_EQ(small.nAttempts, 3u);
        EXPECT_EQ(static_cast<unsigned char>(small.szLastScheme[0]), 0xCC);
        small.cbSize = 7;
        EXPECT_EQ(pfn(t.Get(), &small), 0) << "below the first two fields";
        pReleased = t.Get();
    }
    EXPECT_EQ(pfn(pReleased, &report), 0) << "released";
}
