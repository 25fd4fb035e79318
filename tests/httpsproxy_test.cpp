// The HTTP tunnel over TLS through Strand.dll, against squid's https_port:
// the certificate checked by Strand (chain to the test CA in the current
// user's Root store, validity, the proxy's name or address in the
// subjectAltName), the ladder inside TLS, records cut apart by a relay, and
// bulk data both ways.
//
// The learned method is process-wide: httpsproxy_test.cmake runs each case
// in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "module/ProxyInfo.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

// The test CA (made by the peers) in CurrentUser\Root, as a user adds one.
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
