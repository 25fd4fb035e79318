// The auto tunnel through real peers: a host's list tried in order (a dead
// port, squid, squid refusing, microsocks, the logging SOCKS5 proxy), PAC
// scripts from the disk and from the tests' PAC server, and the system
// settings written into the prefix's registry as Internet Options writes
// them. Which peer saw the request tells where each tunnel went.
//
// The bad-proxy list is process-wide: autoproxy_test.cmake runs each case
// in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "autoproxy/AutoProxy.h"
#include "autoproxy/ProxyList.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

std::string Port(const char* name)
{
    return std::to_string(PeerPort(name));
}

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
};

class Tunnel {
public:
    explicit Tunnel(const std::string& source)
    {
        AUTOPROXYINFO info;
        memset(&info, 0, sizeof(info));
        snprintf(info.szSource, sizeof(info.szSource), "%s", source.c_str());
        m_p = Create(OBJTYPE_AUTO_PROXY);
        created = m_p != nullptr && m_p->Create(&info.proxy, &host) != 0;
    }
    ~Tunnel()
    {
        if (m_p == nullptr)
            return;
        m_p->Disconnect();
        PumpUntil([&] { return m_p->IsThreadQuit() == 1; }, 10000);
        m_p->Release();
    }
    INetSocket* operator->() { return m_p; }
    bool WaitOutcome(DWORD ms = 30000)
    {
        return PumpUntil([&] { return !host.kinds.empty(); }, ms);
    }
    // Connects and, when it opens, checks a round trip through the echo.
    std::string Open(const std::string& target, USHORT port, DWORD ms = 30000)
    {
        if (m_p->Connect(target.c_str(), port) != 1)
            return "Connect refused";
        if (!WaitOutcome(ms))
            return "no outcome";
        if (host.kinds != "S")
            return host.kinds;
        const std::string data = "auto " + target;
        m_p->Send(data.data(), static_cast<int>(data.size()));
        PumpUntil([&] { return host.received.size() >= data.size(); }, 10000);
        return host.received == data ? "S" : "S, echo lost: " + host.received;
    }
    STRAND_TUNNEL_REPORT Report()
    {
        STRAND_TUNNEL_REPORT report;
        memset(&report, 0, sizeof(report));
        report.cbSize = sizeof(report);
        // Through the export, as a host asks.
        const auto pfnReport = reinterpret_cast<PFN_STRAND_GET_TUNNEL_REPORT>(
            reinterpret_cast<void*>(GetProcAddress(StrandModule(), "StrandGetTunnelReport")));
        EXPECT_TRUE(pfnReport != nullptr && pfnReport(m_p, &report) == 1);
        return report;
    }
    Host host;
    bool created = false;

private:
    INetSocket* m_p = nullptr;
};

// The logging SOCKS5 proxy's lines since the object was made.
class SocksLog {
public:
    SocksLog() : m_start(ReadFileText(Path()).size()) {}
    static std::string Path() { return PeerFile("socks5log", "socks5.log"); }
    std::string Since() const { return ReadFileText(Path()).substr(m_start); }

private:
    size_t m_start;
};

class AutoProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Test names resolve here only where a case says so; every other
        // lookup of them fails, so a name resolved locally shows.
        ASSERT_EQ(SetHostsOverride("127.0.0.1 pac-target.strand.test\n127.0.0.1 echohost\n"
                                   "127.0.0.1 x.direct.strand.test\n!11001 echo.strand.test\n"),
                  1);
    }
    void TearDown() override { SetHostsOverride(nullptr); }
    DebugIni m_ini{"[AUTOPROXY]\nShowTraceInfo=1\n"};
    DebugCapture m_capture;
};

std::string Echo()
{
    return Port("STRAND_PORT_ECHO_TCP");
}

// A PAC script of the test in the PAC server's directory; its URL.
std::string ServePac(const std::string& name, const std::string& script)
{
    const std::string path = PeerFile("pacserver", name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return "";
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    return "http://127.0.0.1:" + Port("STRAND_PORT_PACSERVER") + "/" + name;
}

}  // namespace

TEST_F(AutoProxy, ListMovesOnPastADeadProxyAndTheNextTunnelSkipsIt)
{
    const std::string dead = std::to_string(ClosedPort());
    const std::string squid = Port("STRAND_PORT_SQUID_NONE");
    const std::string list = "PROXY 127.0.0.1:" + dead + "; PROXY 127.0.0.1:" + squid + "; DIRECT";
    AccessLog log("squid_none");
    {
        Tunnel t(list);
        ASSERT_TRUE(t.created);
        EXPECT_EQ(t.Open("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        const STRAND_TUNNEL_REPORT report = t.Report();
        EXPECT_EQ(report.nEntry, 1);
        EXPECT_STREQ(report.szEntry, ("PROXY 127.0.0.1:" + squid).c_str());
        // The opening entry's own tunnel report comes with it.
        EXPECT_STREQ(report.szOpenScheme, "none");
        EXPECT_EQ(report.ushOpenPort, PeerPort("STRAND_PORT_ECHO_TCP"));
        EXPECT_EQ(report.nProxyStatus, 200);
        EXPECT_STREQ(report.szDetail, ("moved past: PROXY 127.0.0.1:" + dead + " failed (code 5)").c_str());
    }
    EXPECT_NE(log.Since("CONNECT 127.0.0.1:" + Echo()).find("CONNECT 127.0.0.1:" + Echo()), std::string::npos);
    EXPECT_TRUE(m_capture.Contains("entry 0 PROXY 127.0.0.1:" + dead + " failed"));
    m_capture.Clear();
    {
        Tunnel t(list);
        EXPECT_EQ(t.Open("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_EQ(t.Report().nEntry, 1);
        EXPECT_STREQ(t.Report().szDetail, ("moved past: PROXY 127.0.0.1:" + dead + " skipped (failed lately)").c_str());
    }
    EXPECT_TRUE(m_capture.Contains("entry 0 PROXY 127.0.0.1:" + dead + " skipped"));
    EXPECT_FALSE(m_capture.Contains("trying entry 0"));
}

// A proxy that says nothing (the bounds shortened for the process) and one
// that closes before any reply are failures to move past, not answers.
TEST_F(AutoProxy, SilentAndClosingProxiesAreMovedPast)
{
    TcpServer silent(TcpServer::Silent);
    const std::string squid = Port("STRAND_PORT_SQUID_NONE");
    const std::string rows[] = {
        "PROXY 127.0.0.1:" + std::to_string(silent.Port()) + "; PROXY 127.0.0.1:" + squid,
        "SOCKS5 127.0.0.1:" + std::to_string(silent.Port()) + "; PROXY 127.0.0.1:" + squid,
        "PROXY 127.0.0.1:" + Port("STRAND_PORT_CLOSEPROXY") + "; PROXY 127.0.0.1:" + squid,
        "SOCKS5 127.0.0.1:" + Port("STRAND_PORT_CLOSEPROXY") + "; DIRECT",
    };
    for (const std::string& list : rows) {
        SCOPED_TRACE(list);
        Tunnel t(list);
        EXPECT_EQ(t.Open("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_EQ(t.Report().nEntry, 1);
    }
}

TEST_F(AutoProxy, EveryEntryBadIsTriedAgainAndTheLastFailureIsTheCode)
{
    const std::string list = "PROXY 127.0.0.1:" + std::to_string(ClosedPort()) + "; SOCKS5 127.0.0.1:" +
                             std::to_string(ClosedPort());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Tunnel t(list);
        ASSERT_EQ(t->Connect("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(200);
        EXPECT_EQ(t.host.kinds, "F" + std::to_string(SOCK5PROXY_FAIL_NO_PROXY));
        EXPECT_EQ(t.Report().nEntry, 1);
    }
    EXPECT_TRUE(m_capture.Contains("every entry failed lately; trying them again"));
}

// Answers end the attempt with their own code; the DIRECT behind them is
// never tried.
TEST_F(AutoProxy, RefusalsAreAnswersNotFailovers)
{
    struct Row {
        std::string list;
        int code;
    } rows[] = {
        {"PROXY 127.0.0.1:" + Port("STRAND_PORT_SQUID_DENY") + "; DIRECT", HTTPPROXY_FAIL_REFUSED},
        // No credentials for a proxy that wants them: refused or not
        // authenticated, depending on the handling (-1: either).
        {"SOCKS5 127.0.0.1:" + Port("STRAND_PORT_MICROSOCKS_AUTH") + "; DIRECT", -1},
        {"SOCK4 a:1; QUIC b:2; PROXY c:0", AUTOPROXY_FAIL_NO_ENTRY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        m_capture.Clear();
        Tunnel t(row.list);
        ASSERT_EQ(t->Connect("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        ASSERT_TRUE(t.WaitOutcome());
        PumpFor(300);
        if (row.code == HTTPPROXY_FAIL_REFUSED) {
            EXPECT_EQ(t.Report().nProxyStatus, 403) << "the refusing entry's status, kept after it ended";
        }
        if (row.code >= 0) {
            EXPECT_EQ(t.host.kinds, "F" + std::to_string(row.code));
        } else {
            EXPECT_TRUE(t.host.kinds == "F" + std::to_string(SOCK5PROXY_FAIL_REFUSED) ||
                        t.host.kinds == "F" + std::to_string(SOCK5PROXY_FAIL_AUTH))
                << t.host.kinds;
        }
        EXPECT_FALSE(m_capture.Contains("trying entry 1 DIRECT"));
    }
}

// A SOCKS entry hands the target to the proxy as given: no lookup here
// (echo.strand.test fails locally), the address type by the text.
TEST_F(AutoProxy, SocksEntriesLetTheProxyResolve)
{
    const std::string socks = "SOCKS5 127.0.0.1:" + Port("STRAND_PORT_SOCKS5LOG");
    struct Row {
        std::string list;
        std::string target;
        std::string logged;  // "" when the proxy keeps no log
    } rows[] = {
        {socks, "echo.strand.test", "3 echo.strand.test " + Echo()},
        {socks, "127.0.0.1", "1 127.0.0.1 " + Echo()},
        {socks, "::1", "4 ::1 " + Echo()},
        {"SOCKS 127.0.0.1:" + Port("STRAND_PORT_MICROSOCKS"), "localhost", ""},
        {"SOCKS5 127.0.0.1:" + Port("STRAND_PORT_DANTED"), "127.0.0.1", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list + " to " + row.target);
        SocksLog log;
        Tunnel t(row.list);
        EXPECT_EQ(t.Open(row.target, PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        if (!row.logged.empty()) {
            EXPECT_EQ(log.Since(), row.logged + "\n");
        }
    }
}

// HTTPS entries through squid's TLS port (its certificate names
// 127.0.0.1); one that is no TLS server is moved past.
TEST_F(AutoProxy, HttpsEntriesThroughTheTlsSquid)
{
    std::string pem = ReadFileText(PeerFile("tls", "ca.pem"));
    ASSERT_FALSE(pem.empty()) << "no test CA: is squid_tls up?";
    DWORD cbDer = 0;
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cbDer, nullptr, nullptr));
    std::string der(cbDer, '\0');
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(&der[0]),
                                     &cbDer, nullptr, nullptr));
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    ASSERT_NE(hStore, nullptr);
    CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), cbDer,
                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(hStore, 0);

    const std::string tls = Port("STRAND_PORT_SQUID_TLS");
    const std::string plain = Port("STRAND_PORT_SQUID_NONE");
    struct Row {
        std::string list;
        int entry;
    } rows[] = {
        {"HTTPS 127.0.0.1:" + tls, 0},
        {"HTTPS 127.0.0.1:" + plain + "; HTTPS 127.0.0.1:" + tls, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        Tunnel t(row.list);
        EXPECT_EQ(t.Open("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_EQ(t.Report().nEntry, row.entry);
    }
    // A PAC script over TLS, from a server whose certificate names 127.0.0.1.
    {
        const std::string path = PeerFile("pacserver_tls", "tls.pac");
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string script = "function FindProxyForURL(u, h) { return 'HTTPS 127.0.0.1:" + tls + "'; }\n";
        fwrite(script.data(), 1, script.size(), f);
        fclose(f);
        Tunnel t("https://127.0.0.1:" + Port("STRAND_PORT_PACSERVER_TLS") + "/tls.pac");
        EXPECT_EQ(t.Open("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_STREQ(t.Report().szEntry, ("HTTPS 127.0.0.1:" + tls).c_str());
    }
    // A refused certificate is an answer: the entry behind it is not tried.
    Tunnel t("HTTPS 127.0.0.1:" + Env("STRAND_PORT_SQUID_TLS_UNTRUSTED") + "; DIRECT");
    ASSERT_EQ(t->Connect("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), 1);
    ASSERT_TRUE(t.WaitOutcome());
    PumpFor(200);
    EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPSPROXY_FAIL_CERTIFICATE));
    EXPECT_EQ(t.Report().nEntry, 0);
}

TEST_F(AutoProxy, PacFromDiskChoosesByIsInNetAndDnsResolve)
{
    const std::string squid = Port("STRAND_PORT_SQUID_NONE");
    const std::string script =
        "function FindProxyForURL(url, host) {\n"
        "  alert('asked ' + url);\n"
        "  if (dnsResolve('pac-target.strand.test') != '127.0.0.1') return 'PROXY 127.0.0.1:1';\n"
        "  if (dnsResolve('echo.strand.test') != null) return 'PROXY 127.0.0.1:2';\n"
        "  if (isInNet(host, '127.0.0.0', '255.0.0.0') && shExpMatch(url, 'http://*:" + Echo() + "/') &&\n"
        "      isPlainHostName('a') && dnsDomainIs('a.strand.test', '.strand.test') && dnsDomainLevels(host) == 3)\n"
        "    return 'PROXY 127.0.0.1:" + squid + "';\n"
        "  return 'DIRECT';\n"
        "}\n";
    char szTemp[MAX_PATH];
    GetTempPathA(sizeof(szTemp), szTemp);
    const std::string path = std::string(szTemp) + "strand-autoproxy-" + std::to_string(GetCurrentProcessId()) + ".pac";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    std::string url = "file:///" + path;
    for (char& c : url)
        if (c == '\\')
            c = '/';
    AccessLog log("squid_none");
    {
        Tunnel t(url);
        EXPECT_EQ(t.Open("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_STREQ(t.Report().szEntry, ("PROXY 127.0.0.1:" + squid).c_str());
    }
    DeleteFileA(path.c_str());
    EXPECT_NE(log.Since("CONNECT 127.0.0.1:" + Echo()).find("CONNECT 127.0.0.1:" + Echo()), std::string::npos);
    EXPECT_TRUE(m_capture.Contains("PAC alert: asked http://127.0.0.1:" + Echo() + "/"));
}

TEST_F(AutoProxy, PacOverHttpIsCachedAndItsFailuresEndTheAttempt)
{
    const std::string socks = Port("STRAND_PORT_SOCKS5LOG");
    const std::string good =
        ServePac("good.pac", "function FindProxyForURLEx(url, host) { return isInNetEx(dnsResolveEx(host), "
                             "'127.0.0.0/8') ? 'SOCKS5 127.0.0.1:" + socks + "; DIRECT' : 'DIRECT'; }\n");
    ASSERT_FALSE(good.empty());
    {
        SocksLog log;
        Tunnel t(good);
        EXPECT_EQ(t.Open("pac-target.strand.test", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_EQ(log.Since(), "3 pac-target.strand.test " + Echo() + "\n");
    }
    // Cached: the script's file may go; the next tunnel runs it still.
    DeleteFileA(PeerFile("pacserver", "good.pac").c_str());
    {
        Tunnel t(good);
        EXPECT_EQ(t.Open("pac-target.strand.test", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
    }
    // Every entry failed: the script is fetched again for the next tunnel.
    const std::string dead = std::to_string(ClosedPort());
    const std::string moved = ServePac("moved.pac", "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:" +
                                                        dead + "'; }\n");
    {
        Tunnel t(moved);
        ASSERT_EQ(t->Connect(Loopback(), PeerPort("STRAND_PORT_ECHO_TCP")), 1);  // by address
        ASSERT_TRUE(t.WaitOutcome());
        EXPECT_EQ(t.host.kinds, "F" + std::to_string(HTTPPROXY_FAIL_NO_PROXY));
    }
    ServePac("moved.pac", "function FindProxyForURL(u, h) { return 'SOCKS5 127.0.0.1:" + socks + "'; }\n");
    {
        Tunnel t(moved);
        EXPECT_EQ(t.Open("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_STREQ(t.Report().szEntry, ("SOCKS5 127.0.0.1:" + socks).c_str());
    }

    const std::string base = "http://127.0.0.1:" + Port("STRAND_PORT_PACSERVER") + "/";
    struct Row {
        std::string url;
        const char* detail;
    } rows[] = {
        {base + "silent", "did not answer"},
        {ServePac("loop.pac", "function FindProxyForURL(u, h) { while (true) {} }\n"), "interrupted"},
        {ServePac("throw.pac", "function FindProxyForURL(u, h) { throw 'no proxy for you'; }\n"), "threw"},
        {ServePac("syntax.pac", "function FindProxyForURL(u, h) { return ( ; }\n"), "did not parse"},
        {ServePac("none.pac", "var x = 1;\n"), "no FindProxyForURL"},
        {base + "big.pac", "larger than"},
        {base + "missing.pac", "status 404"},
        {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x.pac", "could not be reached"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        Tunnel t(row.url);
        ASSERT_EQ(t->Connect("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), 1);
        // The bounds (10 s fetch, 5 s run) with room for a loaded machine.
        ASSERT_TRUE(t.WaitOutcome(25000));
        PumpFor(100);
        EXPECT_EQ(t.host.kinds, "F" + std::to_string(AUTOPROXY_FAIL_PAC));
        EXPECT_NE(std::string(t.Report().szDetail).find(row.detail), std::string::npos) << t.Report().szDetail;
    }
}

// ---- the system settings ------------------------------------------------------

namespace {

const char kSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char kConnectionsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Internet Options' values, and the binary blob, for one case; all gone
// again at its end.
class SystemSettings {
public:
    SystemSettings() { Clear(); }
    ~SystemSettings() { Clear(); }
    void Values(DWORD dwEnable, const std::string& server, const std::string& override_,
                const std::string& pacUrl = "")
    {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(hKey, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwEnable), 4);
        RegSetValueExA(hKey, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       static_cast<DWORD>(server.size() + 1));
        RegSetValueExA(hKey, "ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(override_.c_str()),
                       static_cast<DWORD>(override_.size() + 1));
        if (!pacUrl.empty())
            RegSetValueExA(hKey, "AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(pacUrl.c_str()),
                           static_cast<DWORD>(pacUrl.size() + 1));
        RegCloseKey(hKey);
    }
    void Blob(unsigned flags, const std::string& server, const std::string& bypass, const std::string& pacUrl)
    {
        ConnectionSettings settings;
        memset(&settings, 0, sizeof(settings));
        settings.nFlags = flags;
        snprintf(settings.szProxyServer, sizeof(settings.szProxyServer), "%s", server.c_str());
        snprintf(settings.szProxyBypass, sizeof(settings.szProxyBypass), "%s", bypass.c_str());
        snprintf(settings.szAutoConfigUrl, sizeof(settings.szAutoConfigUrl), "%s", pacUrl.c_str());
        unsigned char blob[8192];
        const size_t n = BuildConnectionSettings(settings, 3, blob, sizeof(blob));
        ASSERT_GT(n, 0u);
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(hKey, "DefaultConnectionSettings", 0, REG_BINARY, blob, static_cast<DWORD>(n));
        RegCloseKey(hKey);
    }

private:
    void Clear()
    {
        HKEY hKey = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_ALL_ACCESS, &hKey) == ERROR_SUCCESS) {
            for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"})
                RegDeleteValueA(hKey, name);
            RegCloseKey(hKey);
        }
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kConnectionsKey, 0, KEY_ALL_ACCESS, &hKey) == ERROR_SUCCESS) {
            RegDeleteValueA(hKey, "DefaultConnectionSettings");
            RegCloseKey(hKey);
        }
    }
};

}  // namespace

// Per scheme, socks= carries the tunnel; the bypass list, <local> and
// loopback go direct. Both forms Internet Options writes.
TEST_F(AutoProxy, SystemSettingsInBothForms)
{
    const std::string socks = "127.0.0.1:" + Port("STRAND_PORT_SOCKS5LOG");
    const std::string server = "http=127.0.0.1:1;https=127.0.0.1:2;socks=" + socks;
    const std::string bypass = "<local>;*.direct.strand.test";
    struct Row {
        std::string target;
        std::string logged;  // what the SOCKS proxy saw; "" for direct
    } rows[] = {
        {"echo.strand.test", "3 echo.strand.test " + Echo() + "\n"},
        {"echohost", ""},
        {"x.direct.strand.test", ""},
        {"127.0.0.1", ""},
    };
    for (int form = 0; form < 2; ++form) {
        SystemSettings settings;
        if (form == 0)
            settings.Values(1, server, bypass);
        else
            settings.Blob(CONN_FLAG_DIRECT | CONN_FLAG_PROXY, server, bypass, "");
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(form == 0 ? "values: " : "blob: ") + row.target);
            SocksLog log;
            Tunnel t("");
            EXPECT_EQ(t.Open(row.target, PeerPort("STRAND_PORT_ECHO_TCP")), "S");
            EXPECT_EQ(log.Since(), row.logged);
        }
    }
    // Off, or a proxy the tunnel cannot use: direct.
    SystemSettings settings;
    settings.Values(0, server, bypass);
    SocksLog log;
    Tunnel t("");
    EXPECT_EQ(t.Open("pac-target.strand.test", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
    EXPECT_EQ(log.Since(), "");
}

TEST_F(AutoProxy, SystemSettingsPacUrlAppliesToTheNextConnect)
{
    const std::string socks = Port("STRAND_PORT_SOCKS5LOG");
    const std::string url = ServePac("system.pac", "function FindProxyForURL(u, h) { return 'SOCKS 127.0.0.1:" +
                                                       socks + "'; }\n");
    SystemSettings settings;
    settings.Blob(CONN_FLAG_DIRECT | CONN_FLAG_AUTO_PROXY_URL, "", "", url);
    {
        SocksLog log;
        Tunnel t("");
        EXPECT_EQ(t.Open("pac-target.strand.test", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_EQ(log.Since(), "3 pac-target.strand.test " + Echo() + "\n");
        // Loopback never goes through the system's proxy, PAC or not.
        SocksLog log2;
        Tunnel t2("");
        EXPECT_EQ(t2.Open("127.0.0.1", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
        EXPECT_EQ(log2.Since(), "");
    }
    settings.Blob(CONN_FLAG_DIRECT, "", "", url);
    SocksLog log;
    Tunnel t("");
    EXPECT_EQ(t.Open("pac-target.strand.test", PeerPort("STRAND_PORT_ECHO_TCP")), "S");
    EXPECT_EQ(log.Since(), "");
}

// ---- "detect automatically", inside a network namespace of its own -------------
//
// Run by autoproxy_wpad.sh: port 80 of this namespace's loopback serves
// wpad.dat, and STRAND_WPAD_SOCKS_PORT is a logging SOCKS5 proxy there.
TEST(AutoProxyWpad, FoundByWalkingTheDnsSuffix)
{
    const std::string socksPort = Env("STRAND_WPAD_SOCKS_PORT");
    const std::string echoPort = Env("STRAND_WPAD_ECHO_PORT");
    const std::string socksLog = Env("STRAND_WPAD_SOCKS_LOG");
    ASSERT_FALSE(socksPort.empty() || echoPort.empty() || socksLog.empty()) << "run through autoproxy_wpad.sh";
    // The machine's suffix corp.strand.test: wpad.corp.strand.test has no
    // address, wpad.strand.test has.
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    const char szDomain[] = "corp.strand.test";
    RegSetValueExA(hKey, "Domain", 0, REG_SZ, reinterpret_cast<const BYTE*>(szDomain), sizeof(szDomain));
    RegCloseKey(hKey);
    ASSERT_EQ(SetHostsOverride("!11001 wpad.corp.strand.test\n127.0.0.1 wpad.strand.test\n"
                               "!11001 target.strand.test\n"),
              1);
    ConnectionSettings settings;
    memset(&settings, 0, sizeof(settings));
    settings.nFlags = CONN_FLAG_DIRECT | CONN_FLAG_AUTO_DETECT;
    unsigned char blob[512];
    const size_t n = BuildConnectionSettings(settings, 1, blob, sizeof(blob));
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(hKey, "DefaultConnectionSettings", 0, REG_BINARY, blob, static_cast<DWORD>(n));
    RegCloseKey(hKey);

    const size_t nStart = ReadFileText(socksLog).size();
    {
        Tunnel t("");
        EXPECT_EQ(t.Open("target.strand.test", static_cast<USHORT>(atoi(echoPort.c_str()))), "S");
    }
    EXPECT_EQ(ReadFileText(socksLog).substr(nStart), "3 target.strand.test " + echoPort + "\n");
    SetHostsOverride(nullptr);
}
