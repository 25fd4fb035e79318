// The HTTP tunnel over TLS through Strand.dll, against squid's https_port:
// the certificate checked by Strand (chain to the test CA in the current
// user's Root store, validity, the proxy's name or address in the
// subjectAltName), the ladder inside TLS, records cut apart by a relay, and
// bulk data both ways.
//
// The learned method is process-wide: httpsproxy_test.cmake runs each case
// in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "module/ProxyInfo.h"
#include "httpsproxy/TlsLink.h"
#include "tests/support/Peers.h"
#include "tunnel/SecurityLibrary.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

// A PEM file of the TLS peers as DER ("" when it cannot be read).
std::vector<BYTE> PeerDer(const std::string& file)
{
    std::string pem = ReadFileText(PeerFile("tls", file));
    DWORD cbDer = 0;
    if (pem.empty() ||
        !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cbDer, nullptr, nullptr)) {
        return {};
    }
    std::vector<BYTE> der(cbDer);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &cbDer, nullptr, nullptr);
    der.resize(cbDer);
    return der;
}

// A CA of the peers in one of the current user's stores, as a user (or
// Windows itself, for AuthRoot) adds one.
void PutCertificate(const std::string& file, const char* store)
{
    std::vector<BYTE> der = PeerDer(file);
    ASSERT_FALSE(der.empty()) << "no " << file << ": is a TLS peer up?";
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    ASSERT_NE(hStore, nullptr);
    BOOL bAdded = CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                   nullptr);
    DWORD dwError = GetLastError();
    CertCloseStore(hStore, 0);
    ASSERT_TRUE(bAdded) << dwError;
}

// The same certificate taken out of the store, when it is there: its key
// under the user's SystemCertificates goes (Wine's store keeps a deleted
// certificate in the registry).
void RemoveCertificate(const std::string& file, const char* store)
{
    std::vector<BYTE> der = PeerDer(file);
    ASSERT_FALSE(der.empty()) << "no " << file;
    BYTE hash[20];
    DWORD cbHash = sizeof(hash);
    ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), hash, &cbHash));
    std::string key = std::string("Software\\Microsoft\\SystemCertificates\\") + store + "\\Certificates\\";
    for (DWORD i = 0; i < cbHash; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02X", hash[i]);
        key += hex;
    }
    LONG lResult = RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());
    ASSERT_TRUE(lResult == ERROR_SUCCESS || lResult == ERROR_FILE_NOT_FOUND) << lResult;
}

// The test CA (made by the peers) in CurrentUser\Root, as a user adds one.
void TrustTestCa()
{
    PutCertificate("ca.pem", "Root");
}

// The names the certificates are tried under, all on the loopback.
void OverrideNames()
{
    std::string host = Env("STRAND_TLS_PROXY_HOST", "tlsproxy.strand.test");
    std::string text = "127.0.0.1 " + host + "\n127.0.0.1 other.strand.test\n127.0.0.1 x.wild.strand.test\n" +
                       "127.0.0.1 a.b.wild.strand.test\n127.0.0.1 wild.strand.test\n";
    ASSERT_EQ(SetHostsOverride(text.c_str()), 1);
}

class HttpsProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        TrustTestCa();
        OverrideNames();
    }
    void TearDown() override { SetHostsOverride(nullptr); }
};

PROXYINFO MakeProxyInfo(const std::string& host, USHORT port, const std::string& user = "",
                        const std::string& password = "")
{
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    strncpy(info.szProxyHost, host.c_str(), sizeof(info.szProxyHost) - 1);
    info.ushProxyPort = port;
    strncpy(info.szUserName, user.c_str(), sizeof(info.szUserName) - 1);
    strncpy(info.szPassword, password.c_str(), sizeof(info.szPassword) - 1);
    return info;
}

// A host's handler that keeps every byte and the events as a text: S, F<n>,
// C<n> (received bytes are counted apart, not as events).
class Host : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        kinds += "S";
        return 1;
    }
    int OnConnectFail(int nError) override
    {
        kinds += "F" + std::to_string(nError);
        return 1;
    }
    int OnReceived(const char* pData, int nLen) override
    {
        if (nLen > 10240) {
            ++oversized;
        }
        if (GetCurrentThreadId() != thread) {
            ++foreignThread;
        }
        received.append(pData, static_cast<size_t>(nLen));
        return 1;
    }
    int OnClosed(int nReason) override
    {
        kinds += "C" + std::to_string(nReason);
        return 1;
    }
    std::string kinds;
    std::string received;
    int oversized = 0;
    int foreignThread = 0;
    DWORD thread = GetCurrentThreadId();
};

class Tunnel {
public:
    explicit Tunnel(const PROXYINFO& info)
    {
        m_p = Create(OBJTYPE_HTTPS_PROXY);
        PROXYINFO copy = info;
        created = m_p != nullptr && m_p->Create(&copy, &host) != 0;
    }
    ~Tunnel()
    {
        if (m_p == nullptr) return;
        m_p->Disconnect();
        PumpUntil([&] { return m_p->IsThreadQuit() == 1; }, 10000);
        m_p->Release();
    }
    INetSocket* operator->() { return m_p; }
    bool WaitOutcome(DWORD ms = 30000)
    {
        return PumpUntil([&] { return !host.kinds.empty(); }, ms);
    }
    bool WaitReceived(size_t n, DWORD ms = 30000)
    {
        return PumpUntil([&] { return host.received.size() >= n; }, ms);
    }
    Host host;
    bool created = false;

private:
    INetSocket* m_p = nullptr;
};

// Opens a tunnel to the echo target and checks a round trip of nBytes.
void EchoThrough(const std::string& proxyHost, USHORT proxyPort, size_t nBytes, const std::string& user = "",
                 const std::string& password = "")
{
    Tunnel t(MakeProxyInfo(proxyHost, proxyPort, user, password));
    ASSERT_TRUE(t.created);
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
    ASSERT_TRUE(t.WaitOutcome()) << "no outcome";
    ASSERT_EQ(t.host.kinds, "S");
    std::string data = RandomBytes(nBytes, static_cast<unsigned>(nBytes));
    const size_t kSend = 1024 * 1024;
    for (size_t i = 0; i < data.size(); i += kSend) {
        size_t n = std::min(kSend, data.size() - i);
        ASSERT_EQ(t->Send(data.data() + i, static_cast<int>(n)), 1) << "at " << i;
        PumpFor(0);
    }
    ASSERT_TRUE(t.WaitReceived(data.size(), 240000)) << t.host.received.size() << " of " << data.size();
    PumpFor(200);
    EXPECT_EQ(t.host.received.size(), data.size());
    EXPECT_TRUE(t.host.received == data) << "relayed bytes differ";
    EXPECT_EQ(t.host.kinds, "S");
    EXPECT_EQ(t.host.oversized, 0) << "pieces over 10240 bytes";
    EXPECT_EQ(t.host.foreignThread, 0) << "events off the host's thread";
}

}  // namespace

// For the scripts that run strand-nc through the TLS peers.
TEST(Rig, TrustTheTestCa)
{
    TrustTestCa();
}

TEST_F(HttpsProxy, SixteenMegabytesExactByNameAndByAddress)
{
    for (const std::string& host : {Env("STRAND_TLS_PROXY_HOST"), std::string("127.0.0.1")}) {
        SCOPED_TRACE(host);
        EchoThrough(host, PeerPort("STRAND_PORT_SQUID_TLS"), 16u * 1024 * 1024);
    }
}

TEST_F(HttpsProxy, WildcardNamesOneWholeLabel)
{
    EchoThrough("x.wild.strand.test", PeerPort("STRAND_PORT_SQUID_TLS"), 1000);
    for (const char* host : {"a.b.wild.strand.test", "wild.strand.test"}) {
        SCOPED_TRACE(host);
        Tunnel t(MakeProxyInfo(host, PeerPort("STRAND_PORT_SQUID_TLS")));
        ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPSPROXY_FAIL_CERTIFICATE));
    }
}

TEST_F(HttpsProxy, BasicInsideTls)
{
    const std::string user = Env("STRAND_PEER_USER"), password = Env("STRAND_PEER_PASSWORD");
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    EchoThrough(Env("STRAND_TLS_PROXY_HOST"), PeerPort("STRAND_PORT_SQUID_TLS_BASIC"), 200 * 1024, user, password);
    EXPECT_TRUE(capture.Contains("CHttpProxy::AutoBaseSend() success"));

    Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), PeerPort("STRAND_PORT_SQUID_TLS_BASIC"), user,
                           "wrong-" + password));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
    ASSERT_TRUE(t.WaitOutcome(60000));
    PumpFor(300);
    EXPECT_EQ(t.host.kinds, "F0");
}

// Each refused certificate ends the tunnel with its own code before any
// request: the ladder never started, nothing went to the proxy in clear.
TEST_F(HttpsProxy, RefusedCertificatesEndBeforeAnyRequest)
{
    const std::string name = Env("STRAND_TLS_PROXY_HOST");
    struct {
        const char* what;
        std::string host;
        const char* portVar;
        const char* reason;
    } cases[] = {
        {"untrusted issuer", name, "STRAND_PORT_SQUID_TLS_UNTRUSTED", "untrusted issuer"},
        {"untrusted issuer, by address", "127.0.0.1", "STRAND_PORT_SQUID_TLS_UNTRUSTED", "untrusted issuer"},
        {"expired", name, "STRAND_PORT_SQUID_TLS_EXPIRED", "expired"},
        {"expired, by address", "127.0.0.1", "STRAND_PORT_SQUID_TLS_EXPIRED", "expired"},
        {"another name's", name, "STRAND_PORT_SQUID_TLS_OTHERNAME", "name mismatch"},
        {"another name's, by address (no IP in it)", "127.0.0.1", "STRAND_PORT_SQUID_TLS_OTHERNAME",
         "name mismatch"},
        {"a good one under a name it does not carry", "other.strand.test", "STRAND_PORT_SQUID_TLS", "name mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
        DebugCapture capture;
        {
            Tunnel t(MakeProxyInfo(c.host, PeerPort(c.portVar), "user", "password"));
            ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
            ASSERT_TRUE(t.WaitOutcome());
            PumpFor(500);
            EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPSPROXY_FAIL_CERTIFICATE));
            EXPECT_TRUE(t.host.received.empty());
        }
        EXPECT_TRUE(capture.Contains(std::string("the proxy's certificate was refused: ") + c.reason));
        EXPECT_FALSE(capture.Contains("CHttpProxy::OnConnectSuccess()")) << "a request went out";
        EXPECT_FALSE(capture.Contains("ContinueTry")) << "another attempt was made";
    }
}

// A port that speaks plain HTTP: its first byte is no TLS record, so the
// handshake fails at once, and the tunnel never falls back to speaking HTTP
// to it.
TEST_F(HttpsProxy, PlainHttpPortIsNotTlsAndNoFallback)
{
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    {
        Tunnel t(MakeProxyInfo("127.0.0.1", PeerPort("STRAND_PORT_SQUID_NONE")));
        ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(500);
        EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPSPROXY_FAIL_TLS));
    }
    EXPECT_TRUE(capture.Contains("the TLS handshake with the proxy failed: not a TLS server"));
    EXPECT_FALSE(capture.Contains("CHttpProxy::OnConnectSuccess()"));
    EXPECT_FALSE(capture.Contains("ContinueTry")) << "another attempt was made";
}

// TLS records cut into 1-3-byte pieces on their way from the proxy.
TEST_F(HttpsProxy, SplitRecordsOpenTenOfTen)
{
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EchoThrough(Env("STRAND_TLS_PROXY_HOST"), PeerPort("STRAND_PORT_SPLITRELAY_TLS"), 2000);
    }
}

// What the proxy saw of the TLS: SNI with the proxy's name and none for an
// address, and close_notify when the host disconnects.
TEST_F(HttpsProxy, SniByNameNoneByAddressAndCloseNotifyOnDisconnect)
{
    const std::string name = Env("STRAND_TLS_PROXY_HOST");
    const std::string log = PeerFile("tlsprobe", "probe.log");
    struct {
        std::string host;
        std::string sni;
    } cases[] = {{name, name}, {"127.0.0.1", "-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::string before = ReadFileText(log);
        {
            Tunnel t(MakeProxyInfo(c.host, PeerPort("STRAND_PORT_TLSPROBE")));
            ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), 9), 1);
            ASSERT_TRUE(t.WaitOutcome());
            ASSERT_EQ(t.host.kinds, "S");
            ASSERT_EQ(t->Send("ping", 4), 1);
            ASSERT_TRUE(t.WaitReceived(4));
            EXPECT_EQ(t.host.received, "ping");
        }  // Disconnect, then Release
        std::string line;
        PumpUntil([&] {
            std::string now = ReadFileText(log);
            line = now.size() > before.size() ? now.substr(before.size()) : "";
            return line.find('\n') != std::string::npos;
        }, 10000);
        EXPECT_EQ(line.substr(0, line.find(' ')), "sni=" + c.sni) << line;
        EXPECT_NE(line.find(" end=close_notify"), std::string::npos) << line;
        std::printf("tlsprobe: %s", line.c_str());
    }
}

// The handshake's bound covers the TLS handshake: a port that accepts and
// never answers the ClientHello ends as no proxy, after one silence bound
// (shortened for the process by httpsproxy_test.cmake), with no second attempt.
TEST(HttpsSilence, APortThatNeverAnswersTheHandshakeIsNoProxy)
{
    TcpServer silent(TcpServer::Silent);
    Tunnel t(MakeProxyInfo("127.0.0.1", silent.Port()));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), 9), 1);
    ASSERT_TRUE(t.WaitOutcome(20000)) << "no outcome within the bound";
    PumpFor(2000);
    EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPPROXY_FAIL_NO_PROXY));
    EXPECT_EQ(silent.Accepted(), 1);
}

// A proxy that sends part of its handshake and falls silent: the bound
// ends the tunnel once, and no attempt of the ladder starts over on a
// connection whose handshake never finished.
TEST(HttpsSilence, AHandshakeThatStallsEndsOnce)
{
    const std::string log = PeerFile("tlsedge", "stall.log");
    std::string text = ReadFileText(log);
    size_t nBefore = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    {
        Tunnel t(MakeProxyInfo("127.0.0.1", static_cast<USHORT>(PeerPort("STRAND_PORT_TLSEDGE") + 9)));
        ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), 9), 1);
        ASSERT_TRUE(t.WaitOutcome(20000)) << "no outcome within the bound";
        PumpFor(4000);  // long enough for two more silence bounds
        EXPECT_EQ(t.host.kinds.size(), 2u) << t.host.kinds;
        EXPECT_EQ(t.host.kinds[0], 'F') << t.host.kinds;
    }
    text = ReadFileText(log);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - nBefore, 1u) << "connections";
}

// ---- endings and framing ------------------------------------------------

namespace {

USHORT EdgePort(int n)
{
    return static_cast<USHORT>(PeerPort("STRAND_PORT_TLSEDGE") + n);
}

USHORT StunnelPort(int n)
{
    return static_cast<USHORT>(PeerPort("STRAND_PORT_STUNNEL") + n);
}

// Lines of a tlsedge log.
size_t EdgeLogLines(const std::string& file)
{
    std::string text = ReadFileText(PeerFile("tlsedge", file));
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// Each handshake that cannot go on fails at once, not at the silence
// bound, as the TLS code with its reason in the trace: bytes that are no
// TLS record, a header claiming more than a record holds, a server that
// speaks only TLS 1.3, a close_notify before the handshake is done, a
// server that demands a client certificate.
TEST_F(HttpsProxy, HandshakeFailuresEndAtOnceNamed)
{
    const struct {
        const char* what;
        USHORT port;
        const char* words;
        int nReason;  // STRAND_TLS_* in the tunnel report
    } cases[] = {
        {"300 random bytes", EdgePort(0), "not a TLS server", STRAND_TLS_NOT_TLS},
        {"a record header claiming 0xFFFF bytes", EdgePort(1), "not a TLS server", STRAND_TLS_NOT_TLS},
        {"TLS 1.3 only", EdgePort(7), "protocol version not supported", STRAND_TLS_VERSION},
        {"close_notify in answer to the ClientHello", EdgePort(8), "the proxy sent an alert", STRAND_TLS_ALERT},
        {"a client certificate required", StunnelPort(2), "the proxy demands a client certificate",
         STRAND_TLS_CLIENT_CERT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
        DebugCapture capture;
        DWORD dwStart = GetTickCount();
        {
            Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), c.port));
            ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
            ASSERT_TRUE(t.WaitOutcome(10000)) << "no outcome within 10 s";
            PumpFor(300);
            EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPSPROXY_FAIL_TLS));
            // The reason, as a host reads it.
            const auto pfnReport = reinterpret_cast<PFN_STRAND_GET_TUNNEL_REPORT>(
                reinterpret_cast<void*>(GetProcAddress(StrandModule(), "StrandGetTunnelReport")));
            STRAND_TUNNEL_REPORT report;
            memset(&report, 0, sizeof(report));
            report.cbSize = sizeof(report);
            ASSERT_TRUE(pfnReport != nullptr && pfnReport(t.operator->(), &report) == 1);
            EXPECT_EQ(report.nTlsFailure, c.nReason);
        }
        std::printf("%s: ended after %lu ms\n", c.what, static_cast<unsigned long>(GetTickCount() - dwStart));
        // The same in the tunnel's trace, with the status. (Once in a loaded
        // full run no line of the tunnel's came at all, the ini's switch
        // unread: then there is no trace to judge, and the test says so.)
        const std::vector<std::string> lines = capture.Lines();
        bool bTraced = false;
        std::string said;
        for (const std::string& line : lines) {
            bTraced = bTraced || line.find("CHttpProxy::") != std::string::npos;
            if (line.find("the TLS handshake with the proxy failed") != std::string::npos) said += line;
        }
        if (bTraced) {
            EXPECT_TRUE(capture.Contains(std::string("the TLS handshake with the proxy failed: ") + c.words +
                                         ", status "))
                << said;
        } else {
            std::printf("%s: no line of the tunnel's was captured (%u lines in all)\n", c.what,
                        static_cast<unsigned>(lines.size()));
        }
        EXPECT_FALSE(capture.Contains("ContinueTry")) << "another attempt was made";
    }
}

// What the link itself keeps of a failed handshake, for the tunnel's
// report: the reason, and Schannel's status when Schannel had a say (not
// for bytes that never were TLS).
TEST_F(HttpsProxy, LinkKeepsTheReasonAndTheStatus)
{
    struct Events : INetEventHandler {
        int Initialize() override { return 1; }
        int OnConnectSuccess() override { return kinds += "S", 1; }
        int OnConnectFail(int nError) override { return kinds += "F" + std::to_string(nError), 1; }
        int OnReceived(const char*, int) override { return 1; }
        int OnClosed(int nReason) override { return kinds += "C" + std::to_string(nReason), 1; }
        std::string kinds;
    };
    const struct {
        const char* what;
        USHORT port;
        int nReason;
        bool bStatus;
    } cases[] = {
        {"300 random bytes", EdgePort(0), STRAND_TLS_NOT_TLS, false},
        {"TLS 1.3 only", EdgePort(7), STRAND_TLS_VERSION, true},
        {"close_notify in the handshake", EdgePort(8), STRAND_TLS_ALERT, true},
        {"a client certificate required", StunnelPort(2), STRAND_TLS_CLIENT_CERT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Events events;
        CTlsLink* pLink = CTlsLink::Make();
        ASSERT_NE(pLink, nullptr);
        ASSERT_EQ(pLink->Create(&events, nullptr), 1);
        ASSERT_EQ(pLink->Connect(Env("STRAND_TLS_PROXY_HOST").c_str(), c.port), 1);
        EXPECT_TRUE(PumpUntil([&] { return !events.kinds.empty(); }, 10000));
        EXPECT_EQ(events.kinds, "F" + std::to_string(HTTPSPROXY_FAIL_TLS));
        EXPECT_EQ(pLink->TlsFailure(), c.nReason);
        EXPECT_EQ(pLink->SecurityStatus() != 0, c.bStatus) << std::hex << pLink->SecurityStatus();
        EXPECT_EQ(pLink->RefusedCertificate(), CERT_PASSED);
        pLink->IsThreadQuit();
        pLink->Release();
        PumpFor(100);
    }
}

// A proxy that asks for a client certificate and takes none: the tunnel
// goes on without one and opens.
TEST_F(HttpsProxy, OptionalClientCertificateGoesOnWithout)
{
    EchoThrough(Env("STRAND_TLS_PROXY_HOST"), StunnelPort(1), 50000);
}

// stunnel sends close_notify when the target has closed, then waits for the
// client to close: the tunnel ends at once, as an orderly close.
TEST_F(HttpsProxy, CloseNotifyEndsAnOpenTunnel)
{
    TcpServer target(TcpServer::SendThenClose, "the target's last words");
    Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), StunnelPort(0)));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), target.Port()), 1);
    ASSERT_TRUE(t.WaitOutcome());
    ASSERT_EQ(t.host.kinds, "S");
    ASSERT_TRUE(PumpUntil([&] { return t.host.kinds.size() > 1; }, 10000)) << "no end within 10 s";
    EXPECT_EQ(t.host.kinds, "SC0");
    EXPECT_EQ(t.host.received, "the target's last words");
}

// A close_notify in the middle of the CONNECT reply ends that try at once
// as a proxy close does: the ladder's two tries, then the proxy's close,
// each without waiting for the silence bound.
TEST_F(HttpsProxy, CloseNotifyMidReplyEndsTheTryAtOnce)
{
    size_t nBefore = EdgeLogLines("closenotify.log");
    Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), EdgePort(2)));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
    ASSERT_TRUE(t.WaitOutcome(10000)) << "no outcome within 10 s";
    PumpFor(300);
    EXPECT_EQ(t.host.kinds, "C0");
    EXPECT_EQ(EdgeLogLines("closenotify.log") - nBefore, 2u) << "tries";
}

// A TCP close after the tunnel opened, with no close_notify: the stream may
// have been cut anywhere, and the host is told so.
TEST_F(HttpsProxy, TcpCloseWithoutCloseNotifyIsTruncation)
{
    Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), EdgePort(3)));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
    ASSERT_TRUE(t.WaitOutcome());
    ASSERT_EQ(t.host.kinds, "S");
    ASSERT_EQ(t->Send("ping", 4), 1);
    ASSERT_TRUE(PumpUntil([&] { return t.host.kinds.size() > 1; }, 10000)) << "no end within 10 s";
    EXPECT_EQ(t.host.received, "ping");
    EXPECT_EQ(t.host.kinds, "SC" + std::to_string(HTTPSPROXY_CLOSED_TRUNCATED));
}

// The proxy asks for a new handshake once the tunnel is open, and every
// record it sends reaches us in pieces of 1 to 3 bytes: the request and
// what follows are gathered into whole records before any call, the
// request's records go to the handshake call, never to DecryptMessage as
// data, and the stream goes on (Wine's Schannel declines the new handshake,
// as TLS 1.2 lets a client; Windows' makes it).
TEST_F(HttpsProxy, RenegotiationSplitAcrossReadsGoesOn)
{
    Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), EdgePort(6)));
    ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
    ASSERT_TRUE(t.WaitOutcome());
    ASSERT_EQ(t.host.kinds, "S");
    ASSERT_TRUE(PumpUntil([&] { return t.host.received.find("renegotiated\r\n") != std::string::npos ||
                                       t.host.kinds.size() > 1; }, 20000));
    EXPECT_EQ(t.host.received, "renegotiated\r\n");
    EXPECT_EQ(t.host.kinds, "S");
}

// squid's handshake dripped at 20 bytes a second: no whole record comes for
// many seconds, but every byte counts as heard, and the tunnel opens with
// the bounds as they are.
TEST_F(HttpsProxy, HandshakeAtTwentyBytesASecondCompletes)
{
    PutCertificate("ecca.pem", "Root");
    const std::string log = PeerFile("tlsedge", "drip.log");
    size_t nBefore = ReadFileText(log).size();
    {
        DWORD dwStart = GetTickCount();
        Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), EdgePort(4)));
        ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        ASSERT_TRUE(t.WaitOutcome(90000));
        ASSERT_EQ(t.host.kinds, "S");
        std::printf("drip: open after %lu ms\n", static_cast<unsigned long>(GetTickCount() - dwStart));
        ASSERT_EQ(t->Send("ping", 4), 1);
        ASSERT_TRUE(t.WaitReceived(4));
        EXPECT_EQ(t.host.received, "ping");
    }
    // The relay says how much it dripped once the connection is over: more
    // than the silence bound's worth at 20 bytes a second.
    std::string line;
    PumpUntil([&] {
        std::string text = ReadFileText(log);
        size_t at = text.find("dripped ", nBefore);
        line = at != std::string::npos ? text.substr(at) : "";
        return line.find('\n') != std::string::npos;
    }, 10000);
    std::printf("drip: %s", line.c_str());
    ASSERT_FALSE(line.empty());
    EXPECT_GT(std::atoi(line.c_str() + 8), 15 * 20) << line;
}

// ---- the certificate's revocation and roots ---------------------------------

namespace {

// The test CA's CRL (it lists the revoked certificate) in CurrentUser\CA,
// where CRLs on the machine are kept. The CRLs a run of peers with older
// certificates left there go first: Wine's store keeps a replaced CRL in
// the registry, and the old one would be the only one found.
void InstallTestCrl()
{
    std::vector<BYTE> der = PeerDer("ca.crl");
    ASSERT_FALSE(der.empty()) << "no ca.crl";
    LONG lResult = RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Microsoft\\SystemCertificates\\CA\\CRLs");
    ASSERT_TRUE(lResult == ERROR_SUCCESS || lResult == ERROR_FILE_NOT_FOUND) << lResult;
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "CA");
    ASSERT_NE(hStore, nullptr);
    BOOL bAdded = CertAddEncodedCRLToStore(hStore, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                           CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD dwError = GetLastError();
    CertCloseStore(hStore, 0);
    ASSERT_TRUE(bAdded) << dwError;
}

}  // namespace

// A certificate the CRL on the machine revokes is refused as revoked; one
// whose status cannot be told from what is on the machine passes, and the
// URLs in it (CRL, OCSP, CA issuers) are never fetched.
TEST_F(HttpsProxy, RevocationFromWhatIsOnTheMachineOnly)
{
    InstallTestCrl();
    DebugIni ini("[HTTPPROXY]\nShowTraceInfo=1\n");
    DebugCapture capture;
    {
        Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), StunnelPort(3)));
        ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPSPROXY_FAIL_CERTIFICATE));
    }
    EXPECT_TRUE(capture.Contains("the proxy's certificate was refused: revoked"));

    size_t nWatched = EdgeLogLines("watch.log");
    EchoThrough(Env("STRAND_TLS_PROXY_HOST"), StunnelPort(4), 1000);
    PumpFor(500);
    EXPECT_EQ(EdgeLogLines("watch.log"), nWatched) << "a URL of the certificate was fetched";
}

// A root that only the AuthRoot store holds (where Windows keeps the roots
// it updates itself) is trusted as one of Root is.
TEST_F(HttpsProxy, AuthRootRootsAreTrusted)
{
    RemoveCertificate("aroot.pem", "AuthRoot");  // not there yet
    {
        Tunnel t(MakeProxyInfo(Env("STRAND_TLS_PROXY_HOST"), StunnelPort(5)));
        ASSERT_EQ(t->Connect(const_cast<char*>("127.0.0.1"), PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPSPROXY_FAIL_CERTIFICATE));
    }
    PutCertificate("aroot.pem", "AuthRoot");
    EchoThrough(Env("STRAND_TLS_PROXY_HOST"), StunnelPort(5), 1000);
    RemoveCertificate("aroot.pem", "AuthRoot");
}

// ---- the security library's load rules --------------------------------------

namespace {

// A folder standing for the host's executable's, with a DLL under the
// given name that is no security library (it has no InitSecurityInterfaceA).
std::string FolderWithFake(const char* pszName)
{
    char szTemp[MAX_PATH];
    GetTempPathA(sizeof(szTemp), szTemp);
    std::string dir = std::string(szTemp) + "strand-seclib-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    char szSundry[MAX_PATH];
    GetModuleFileNameA(GetModuleHandleA("Sundry.dll"), szSundry, sizeof(szSundry));
    CopyFileA(szSundry, (dir + "\\" + pszName).c_str(), FALSE);
    return dir;
}

std::string ModulePath(HMODULE hModule)
{
    char sz[MAX_PATH] = "";
    GetModuleFileNameA(hModule, sz, sizeof(sz));
    return sz;
}

}  // namespace

// NTLM takes "Security.dll" beside the executable first, the system
// directory's when there is none; TLS and Negotiate take the system
// directory's secur32.dll whatever lies beside the executable. The module's
// path shows which file a rule chose (Wine puts its own code behind a DLL
// of a name it knows, so what the file holds is not looked at).
TEST(SecurityLibrary, EachRuleLoadsFromItsOwnPlace)
{
    char szSystem[MAX_PATH];
    GetSystemDirectoryA(szSystem, sizeof(szSystem));
    const std::string system = std::string(szSystem) + "\\";
    struct {
        const char* what;
        SecurityLibraryRule eRule;
        const char* fake;  // beside the "executable", or none
        std::string want;  // the module's path; "dir" for the fake's
    } cases[] = {
        {"NTLM, one beside the executable", SECURITY_LIBRARY_NTLM, "Security.dll", "dir"},
        {"NTLM, none beside it", SECURITY_LIBRARY_NTLM, nullptr, system + "security.dll"},
        {"TLS and Negotiate, one beside it", SECURITY_LIBRARY_SYSTEM, "secur32.dll", system + "secur32.dll"},
        {"TLS and Negotiate, Security.dll beside it", SECURITY_LIBRARY_SYSTEM, "Security.dll",
         system + "secur32.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = FolderWithFake(c.fake != nullptr ? c.fake : "unrelated.dll");
        PSecurityFunctionTableA pTable = nullptr;
        HMODULE hModule = LoadSecurityLibraryFrom(c.eRule, dir.c_str(), &pTable);
        std::string want = c.want == "dir" ? dir + "\\" + c.fake : c.want;
        std::string got = hModule != nullptr ? ModulePath(hModule) : "(none)";
        EXPECT_EQ(_stricmp(got.c_str(), want.c_str()), 0) << got;
        EXPECT_EQ(pTable != nullptr, hModule != nullptr);
        if (hModule != nullptr) {
            FreeLibrary(hModule);
        }
        for (const char* name : {"Security.dll", "secur32.dll", "unrelated.dll"}) {
            DeleteFileA((dir + "\\" + name).c_str());
        }
        RemoveDirectoryA(dir.c_str());
    }
}
