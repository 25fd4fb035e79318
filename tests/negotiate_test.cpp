// CSspiNegotiate against the real Kerberos proxies: squid with
// negotiate_kerberos_auth and squid with negotiate_wrapper_auth, both behind
// the loopback KDC peer. Each case opens a CONNECT tunnel with a blocking
// socket of its own, the legs coming from the class, and moves 1 MB through
// it to the echo peer. negotiate_test.sh gives each run its own ticket cache
// (with a ticket, empty, or no Kerberos at all).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/HostLookup.h"
#include "httpproxy/Base64.h"
#include "tunnel/SecretText.h"
#include "httpproxy/SspiNegotiate.h"
#include "tests/native/HttpProxyText.h"
#include "tests/support/AllocFaults.h"
#include "tests/support/KerberosService.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

const char kProxyHost[] = "proxy.strand.test";
const size_t kMegabyte = 1024 * 1024;

// The proxy's name through the host kit's resolver, as the tunnel resolves it.
class Lookup : public CHostLookup {
public:
    Lookup() { done = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Lookup() override
    {
        ReleaseResolver();
        CloseHandle(done);
    }
    int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) override
    {
        if (nIPNum > 0) ip = pIPs[0];
        SetEvent(done);
        return 1;
    }
    int OnHostLookupFail(int nError) override
    {
        SetEvent(done);
        return 1;
    }
    HANDLE done;
    ULONG ip = 0;
};

ULONG ResolveProxy()
{
    if (SetHostsOverride("127.0.0.1 proxy.strand.test\n") != 1) return 0;
    Lookup lookup;
    // The host kit answers through this thread's message loop.
    if (lookup.LookupHost(kProxyHost) == 0 ||
        !PumpUntil([&] { return WaitForSingleObject(lookup.done, 0) == WAIT_OBJECT_0; }, 10000))
        return 0;
    PumpFor(20);
    return lookup.ip;
}

// What a test may print of a reply: its status line and the names of the
// schemes it offers, never a token.
std::string Shown(const std::string& header)
{
    std::string shown = header.substr(0, header.find("\r\n"));
    size_t at = 0;
    while ((at = header.find("\nProxy-Authenticate: ", at)) != std::string::npos) {
        at += 21;
        shown += " [" + header.substr(at, header.find_first_of(" \r", at) - at) + "]";
    }
    return shown;
}

// The status code of a reply's header block ("" when there is none).
std::string Code(const std::string& header)
{
    return header.size() >= 12 ? header.substr(9, 3) : "";
}

// One proxy connection on a blocking socket.
class ProxyConnection {
public:
    ProxyConnection(ULONG ip, USHORT port)
    {
        WSADATA wsa;
        m_started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        DWORD timeout = 10000;
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = ip;
        m_connected = connect(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~ProxyConnection()
    {
        closesocket(m_socket);
        if (m_started) WSACleanup();
    }
    bool Connected() const { return m_connected; }

    bool SendAll(const char* p, size_t n)
    {
        while (n > 0) {
            int sent = send(m_socket, p, static_cast<int>(n > 65536 ? 65536 : n), 0);
            if (sent <= 0) return false;
            p += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }
    bool SendAll(const std::string& s) { return SendAll(s.data(), s.size()); }

    // The next reply's header block, its body skipped; "" when the
    // connection ends first. Bytes behind a 200's header stay in m_rest.
    std::string ReadReply()
    {
        size_t end;
        while ((end = m_rest.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return "";
        }
        std::string header = m_rest.substr(0, end + 4);
        m_rest.erase(0, end + 4);
        size_t length = 0;
        size_t at = header.find("\r\nContent-Length:");
        if (at != std::string::npos && Code(header) != "200") {
            length = strtoul(header.c_str() + at + 17, nullptr, 10);
        }
        while (m_rest.size() < length) {
            if (!Fill()) return "";
        }
        m_rest.erase(0, length);
        return header;
    }

    // Exactly n bytes, those left behind the reply first.
    bool Receive(size_t n, std::string& out)
    {
        while (m_rest.size() < n) {
            if (!Fill()) return false;
        }
        out.append(m_rest, 0, n);
        m_rest.erase(0, n);
        return true;
    }

private:
    bool Fill()
    {
        char buf[65536];
        int n = recv(m_socket, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        m_rest.append(buf, static_cast<size_t>(n));
        return true;
    }

    bool m_started = false;
    SOCKET m_socket = INVALID_SOCKET;
    bool m_connected = false;
    std::string m_rest;
};

// The Base64 token of the reply's "Proxy-Authenticate: Negotiate <token>"
// ("" when it carries none).
std::string NegotiateToken(const std::string& header)
{
    const std::string field = "\r\nProxy-Authenticate: Negotiate ";
    size_t at = header.find(field);
    if (at == std::string::npos) return "";
    at += field.size();
    return header.substr(at, header.find("\r\n", at) - at);
}

std::string ConnectLine(USHORT target)
{
    std::string where = "127.0.0.1:" + std::to_string(target);
    return "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
}

bool IsNtlmToken(const std::string& base64)
{
    return base64.compare(0, 10, "TlRMTVNTUA") == 0;  // "NTLMSSP\0"
}

struct Outcome {
    bool opened = false;
    int legs = 0;                // requests that carried a token
    std::string firstToken;      // the first leg's token (Base64), for its mechanism
    std::vector<std::string> tokens;  // every token sent, to look for in the traces
    std::string lastReply;       // what Shown() gives of the last reply
    bool tokenIn200 = false;     // the proxy proved itself (mutual authentication)
    bool complete = false;       // SSPI's context was complete at the end
    long status = 0;             // SSPI's last status
};

// No debug line (with the tunnel's traces switched on) holds the password
// or any part of a token that went out.
void ExpectNoSecret(const std::vector<std::string>& lines, const std::string& password, const Outcome& outcome)
{
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(password), std::string::npos) << "the password in a trace line";
        for (const std::string& token : outcome.tokens) {
            for (size_t at = 0; at + 16 <= token.size(); at += 16) {
                ASSERT_EQ(line.find(token.substr(at, 16)), std::string::npos) << "a token in a trace line";
            }
        }
    }
}

// A tunnel to the echo peer through the proxy at port, the legs from
// negotiate: every leg on the same connection, as many as the proxy asks
// for, then 1 MB both ways.
Outcome OpenAndRelay(ULONG ip, USHORT port, CSspiNegotiate& negotiate, bool relay = true)
{
    Outcome outcome;
    const USHORT target = PeerPort("STRAND_PORT_ECHO_TCP");
    ProxyConnection conn(ip, port);
    if (!conn.Connected()) {
        outcome.lastReply = "no connection";
        return outcome;
    }
    CSecretText token;
    int step = negotiate.Step(nullptr, 0, token);
    std::string header;
    while (step != CSspiNegotiate::STEP_FAILED && !token.Empty() && outcome.legs < 6) {
        if (outcome.legs == 0) outcome.firstToken.assign(token.Data(), token.Size());
        outcome.tokens.emplace_back(token.Data(), token.Size());
        CSecretText request;
        request.Append(ConnectLine(target).c_str());
        request.Append("Proxy-Authorization: Negotiate ");
        request.Append(token.Data(), token.Size());
        request.Append("\r\n\r\n");
        ++outcome.legs;
        if (request.Failed() || !conn.SendAll(request.Data(), request.Size())) break;
        header = conn.ReadReply();
        outcome.lastReply = Shown(header);
        if (Code(header) == "200") {
            const std::string proof = NegotiateToken(header);
            outcome.tokenIn200 = !proof.empty();
            outcome.opened = negotiate.Verify(proof.data(), proof.size()) == 1;
            break;
        }
        std::string answer = NegotiateToken(header);
        if (Code(header) != "407" || answer.empty()) break;  // refused
        step = negotiate.Step(answer.data(), answer.size(), token);
    }
    outcome.status = negotiate.LastStatus();
    outcome.complete = negotiate.IsComplete();
    std::printf("%s: %d leg(s), %s, token in the 200: %s, context %s\n", outcome.opened ? "opened" : "refused",
                outcome.legs, IsNtlmToken(outcome.firstToken) ? "NTLM" : "Kerberos", outcome.tokenIn200 ? "yes" : "no",
                outcome.complete ? "complete" : "incomplete");
    if (!outcome.opened || !relay) return outcome;

    const std::string data = RandomBytes(kMegabyte, port);
    std::string echoed;
    for (size_t at = 0; at < data.size(); at += 65536) {
        size_t n = data.size() - at < 65536 ? data.size() - at : 65536;
        if (!conn.SendAll(data.data() + at, n) || !conn.Receive(n, echoed)) break;
    }
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data) << "the echo differs";
    return outcome;
}

}  // namespace

// A first request without credentials: squid names the schemes it offers.
TEST(NegotiateRig, SquidsOfferNegotiate)
{
    ULONG ip = ResolveProxy();
    ASSERT_EQ(ip, Loopback()) << "proxy.strand.test through the host kit's override";
    const USHORT target = PeerPort("STRAND_PORT_ECHO_TCP");
    struct Row {
        const char* port;
        const char* offered;
    } rows[] = {
        {"STRAND_PORT_SQUID_KERBEROS", " [Negotiate]"},
        {"STRAND_PORT_SQUID_NEGOTIATE", " [Negotiate] [NTLM]"},
    };
    for (const Row& row : rows) {
        ProxyConnection conn(ip, PeerPort(row.port));
        ASSERT_TRUE(conn.Connected()) << row.port;
        ASSERT_TRUE(conn.SendAll(ConnectLine(target) + "\r\n"));
        EXPECT_EQ(Shown(conn.ReadReply()), std::string("HTTP/1.1 407 Proxy Authentication Required") + row.offered);
    }
    SetHostsOverride(nullptr);
}

// Run with a ticket of the user's in the cache: no user name, the
// logged-on user's own credentials.
TEST(KerberosProxy, TicketWithoutUserName)
{
    KerberosPeer peer;
    ULONG ip = ResolveProxy();
    ASSERT_NE(ip, 0u);
    AccessLog log("squid_kerberos");
    CSspiNegotiate negotiate;
    ASSERT_EQ(negotiate.Begin(kProxyHost, "", "", ""), 1) << std::hex << negotiate.LastStatus();
    EXPECT_STREQ(negotiate.TargetName(), "HTTP/proxy.strand.test");
    Outcome outcome = OpenAndRelay(ip, PeerPort("STRAND_PORT_SQUID_KERBEROS"), negotiate);
    EXPECT_TRUE(outcome.opened) << outcome.lastReply << " status " << std::hex << outcome.status;
    EXPECT_FALSE(IsNtlmToken(outcome.firstToken));
    std::string lines = log.Since(" " + peer.principal + " ");
    EXPECT_NE(lines.find("TCP_TUNNEL/200"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" " + peer.principal + " "), std::string::npos) << lines;
    SetHostsOverride(nullptr);
}

// Run with an empty cache: the record's identity gets the tickets.
TEST(KerberosProxy, ExplicitIdentityWithoutTicket)
{
    KerberosPeer peer;
    ULONG ip = ResolveProxy();
    ASSERT_NE(ip, 0u);
    AccessLog log("squid_kerberos");
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\nShowErrorInfo=1\n");
    DebugCapture capture;
    CSspiNegotiate negotiate;
    ASSERT_EQ(negotiate.Begin(kProxyHost, peer.user.c_str(), peer.password.c_str(), peer.realm.c_str()), 1)
        << std::hex << negotiate.LastStatus();
    Outcome outcome = OpenAndRelay(ip, PeerPort("STRAND_PORT_SQUID_KERBEROS"), negotiate);
    EXPECT_TRUE(outcome.opened) << outcome.lastReply << " status " << std::hex << outcome.status;
    EXPECT_FALSE(IsNtlmToken(outcome.firstToken));
    std::string lines = log.Since(" " + peer.principal + " ");
    EXPECT_NE(lines.find(" " + peer.principal + " "), std::string::npos) << lines;
    ExpectNoSecret(capture.Lines(), peer.password, outcome);
    SetHostsOverride(nullptr);
}

// Run with an empty cache: the domain as people type it, in lower case,
// names the same realm.
TEST(KerberosProxy, LowerCaseDomainIsTheRealm)
{
    KerberosPeer peer;
    ULONG ip = ResolveProxy();
    ASSERT_NE(ip, 0u);
    std::string domain = peer.realm;
    for (char& c : domain) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    CSspiNegotiate negotiate;
    ASSERT_EQ(negotiate.Begin(kProxyHost, peer.user.c_str(), peer.password.c_str(), domain.c_str()), 1);
    Outcome outcome = OpenAndRelay(ip, PeerPort("STRAND_PORT_SQUID_KERBEROS"), negotiate, false);
    EXPECT_TRUE(outcome.opened) << outcome.lastReply << " status " << std::hex << outcome.status;
    EXPECT_FALSE(IsNtlmToken(outcome.firstToken));
    SetHostsOverride(nullptr);
}

// Run with an empty cache: a wrong password gets no tunnel, whether SSPI
// refuses it at once or the proxy does.
TEST(KerberosProxy, WrongPasswordIsRefused)
{
    KerberosPeer peer;
    ULONG ip = ResolveProxy();
    ASSERT_NE(ip, 0u);
    AccessLog log("squid_kerberos");
    CSspiNegotiate negotiate;
    const std::string wrong = "x" + peer.password;
    if (negotiate.Begin(kProxyHost, peer.user.c_str(), wrong.c_str(), peer.realm.c_str()) == 1) {
        Outcome outcome = OpenAndRelay(ip, PeerPort("STRAND_PORT_SQUID_KERBEROS"), negotiate, false);
        EXPECT_FALSE(outcome.opened) << outcome.lastReply;
        std::printf("wrong password: %d leg(s), last reply %s\n", outcome.legs, outcome.lastReply.c_str());
    }
    const std::string lines = log.Since("TCP_DENIED/407");
    EXPECT_NE(lines.find("TCP_DENIED/407"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("TCP_TUNNEL"), std::string::npos) << lines;
    SetHostsOverride(nullptr);
}

// Run with a ticket: the wrapper's Kerberos helper takes it.
TEST(WrapperProxy, KerberosWithTicket)
{
    KerberosPeer peer;
    ULONG ip = ResolveProxy();
    ASSERT_NE(ip, 0u);
    AccessLog log("squid_negotiate");
    CSspiNegotiate negotiate;
    ASSERT_EQ(negotiate.Begin(kProxyHost, "", "", ""), 1) << std::hex << negotiate.LastStatus();
    Outcome outcome = OpenAndRelay(ip, PeerPort("STRAND_PORT_SQUID_NEGOTIATE"), negotiate);
    EXPECT_TRUE(outcome.opened) << outcome.lastReply << " status " << std::hex << outcome.status;
    EXPECT_FALSE(IsNtlmToken(outcome.firstToken));
    std::string lines = log.Since(" " + peer.principal + " ");
    EXPECT_NE(lines.find(" " + peer.principal + " "), std::string::npos) << lines;
    SetHostsOverride(nullptr);
}

// Run without Kerberos (no realm known, no cache): Negotiate goes on with
// NTLM inside it, which the wrapper hands to its NTLM helper.
TEST(WrapperProxy, NtlmInsideNegotiateWithoutKerberos)
{
    KerberosPeer peer;
    ULONG ip = ResolveProxy();
    ASSERT_NE(ip, 0u);
    AccessLog log("squid_negotiate");
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\nShowErrorInfo=1\n");
    DebugCapture capture;
    CSspiNegotiate negotiate;
    ASSERT_EQ(negotiate.Begin(kProxyHost, peer.user.c_str(), peer.password.c_str(), ""), 1)
        << std::hex << negotiate.LastStatus();
    Outcome outcome = OpenAndRelay(ip, PeerPort("STRAND_PORT_SQUID_NEGOTIATE"), negotiate);
    EXPECT_TRUE(outcome.opened) << outcome.lastReply << " status " << std::hex << outcome.status;
    EXPECT_TRUE(IsNtlmToken(outcome.firstToken));
    EXPECT_EQ(outcome.legs, 2) << "negotiate, then authenticate";
    std::string lines = log.Since(peer.user + " ");
    EXPECT_NE(lines.find("\\" + peer.user + " "), std::string::npos) << lines;
    EXPECT_EQ(lines.find(peer.principal), std::string::npos) << lines;
    ExpectNoSecret(capture.Lines(), peer.password, outcome);
    SetHostsOverride(nullptr);
}

// Run with a ticket. The proxy's proof of itself in the 200 (the service's
// answer to the ticket) completes the context; the same proof with one byte
// changed is refused; a 200 with none is taken as it is.
TEST(MutualAuth, TheProofInThe200IsChecked)
{
    KerberosService probe;
    ASSERT_TRUE(probe.Ready()) << "no service key (KRB5_KTNAME)";
    enum Proof { Genuine, Altered, None };
    for (Proof proof : {Genuine, Altered, None}) {
        SCOPED_TRACE(proof == Genuine ? "genuine" : proof == Altered ? "altered" : "none");
        KerberosService proxy;
        CSspiNegotiate negotiate;
        ASSERT_EQ(negotiate.Begin(kProxyHost, "", "", ""), 1) << std::hex << negotiate.LastStatus();
        CSecretText token;
        ASSERT_EQ(negotiate.Step(nullptr, 0, token), CSspiNegotiate::STEP_CONTINUE)
            << "mutual authentication leaves the context open for the proof";
        std::string answer;
        ASSERT_EQ(proxy.Accept(std::string(token.Data(), token.Size()), answer), SEC_E_OK);
        ASSERT_FALSE(answer.empty()) << "the service answers a mutual request";
        if (proof == Altered) {
            answer = WithOneByteChanged(answer);
        } else if (proof == None) {
            answer.clear();
        }
        EXPECT_EQ(negotiate.Verify(answer.data(), answer.size()), proof == Altered ? 0 : 1);
        EXPECT_EQ(negotiate.IsComplete(), proof == Genuine);
    }
}

// What Begin refuses before it asks SSPI, and a Step out of turn.
TEST(Arguments, RefusedBeforeSspi)
{
    const std::string longest(CSspiNegotiate::HOST_SIZE, 'h'), tooLong(CSspiNegotiate::HOST_SIZE + 1, 'h');
    const std::string tooLongDomain(CSspiNegotiate::REALM_SIZE, 'd');
    struct Row {
        const char* what;
        const char* host;
        const char* user;
        const char* password;
        const char* domain;
        int result;
    } rows[] = {
        {"empty host", "", "", "", "", 0},
        {"host too long", tooLong.c_str(), "", "", "", 0},
        {"null host", nullptr, "", "", "", 0},
        {"null user", kProxyHost, nullptr, "", "", 0},
        {"null password", kProxyHost, "u", nullptr, "", 0},
        {"null domain", kProxyHost, "u", "p", nullptr, 0},
        {"domain too long", kProxyHost, "u", "p", tooLongDomain.c_str(), 0},
        {"longest host", longest.c_str(), "", "", "", 1},
    };
    for (const Row& row : rows) {
        CSspiNegotiate negotiate;
        EXPECT_EQ(negotiate.Begin(row.host, row.user, row.password, row.domain), row.result) << row.what;
        if (row.result == 1) {
            EXPECT_EQ(std::string(negotiate.TargetName()), "HTTP/" + longest);
        }
        CSecretText token;
        token.Append("stale");
        if (row.result == 0) {
            EXPECT_EQ(negotiate.Step(nullptr, 0, token), CSspiNegotiate::STEP_FAILED) << row.what;
            EXPECT_TRUE(token.Empty()) << row.what;
        }
    }
    // A later leg without the proxy's token is out of turn.
    CSspiNegotiate negotiate;
    ASSERT_EQ(negotiate.Begin(kProxyHost, "", "", ""), 1);
    CSecretText token;
    if (negotiate.Step(nullptr, 0, token) == CSspiNegotiate::STEP_CONTINUE) {
        EXPECT_EQ(negotiate.Step(nullptr, 0, token), CSspiNegotiate::STEP_FAILED);
        EXPECT_TRUE(token.Empty());
    }
}

// Run with a ticket. Every allocation of a leg, and of checking the
// proxy's proof, failed in turn (the class is linked into this executable,
// so its own allocator's imports are patched): the leg fails with no token,
// the proof counts as refused, nothing is lost.
TEST(NoMemory, EveryFailedAllocationFailsTheLegOrTheProof)
{
    CrtAllocFaults faults(GetModuleHandleA(nullptr));
    ASSERT_TRUE(faults.Applied());
    long legFailures = 0, proofFailures = 0;
    for (long nth = 1; nth < 20; ++nth) {
        CSspiNegotiate negotiate;
        ASSERT_EQ(negotiate.Begin(kProxyHost, "", "", ""), 1);
        CSecretText token;
        faults.Arm(nth, false);
        int step = negotiate.Step(nullptr, 0, token);
        faults.Disarm();
        if (faults.Failed() == 0) {
            EXPECT_EQ(step, CSspiNegotiate::STEP_CONTINUE) << nth;
            break;
        }
        ++legFailures;
        EXPECT_EQ(step, CSspiNegotiate::STEP_FAILED) << nth;
        EXPECT_TRUE(token.Empty()) << nth;
    }
    for (long nth = 1; nth < 20; ++nth) {
        KerberosService proxy;
        ASSERT_TRUE(proxy.Ready());
        CSspiNegotiate negotiate;
        ASSERT_EQ(negotiate.Begin(kProxyHost, "", "", ""), 1);
        CSecretText token;
        ASSERT_EQ(negotiate.Step(nullptr, 0, token), CSspiNegotiate::STEP_CONTINUE);
        std::string answer;
        ASSERT_EQ(proxy.Accept(std::string(token.Data(), token.Size()), answer), SEC_E_OK);
        faults.Arm(nth, false);
        int verified = negotiate.Verify(answer.data(), answer.size());
        faults.Disarm();
        if (faults.Failed() == 0) {
            EXPECT_EQ(verified, 1) << nth;
            EXPECT_TRUE(negotiate.IsComplete()) << nth;
            break;
        }
        ++proofFailures;
        EXPECT_EQ(verified, 0) << nth;
        EXPECT_FALSE(negotiate.IsComplete()) << nth;
    }
    std::printf("allocations failed: %ld in the first leg, %ld in checking the proof\n", legFailures, proofFailures);
    EXPECT_GE(legFailures, 2) << "the output buffer and the token's text at least";
    EXPECT_GE(proofFailures, 2) << "the decoded proof and the output buffer at least";
}
