// Proxy lists, the system settings' texts and the PAC fetch's texts, as
// tables of inputs and what each must give.
#include "autoproxy/ProxyList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Entries(const ProxyList& list)
{
    std::string text;
    for (int i = 0; i < list.nEntries; ++i) {
        char sz[PROXY_ENTRY_TEXT_MAX];
        FormatProxyEntry(list.aEntries[i], sz, sizeof(sz));
        text += (i ? "|" : "") + std::string(sz);
    }
    return text;
}

TEST(ProxyList, ParsesEntriesInOrder)
{
    struct Row {
        const char* pszIn;
        const char* pszOut;
        int nSkipped;
    } rows[] = {
        {"PROXY a:8080; PROXY b:8080; SOCKS5 c:1080; DIRECT", "PROXY a:8080|PROXY b:8080|SOCKS5 c:1080|DIRECT", 0},
        {"  proxy A.example:3128 ;direct;;", "PROXY A.example:3128|DIRECT", 0},
        {"HTTPS tls.example:8443; SOCKS s:9; HTTP h:1", "HTTPS tls.example:8443|SOCKS5 s:9|PROXY h:1", 0},
        {"PROXY p; HTTPS q; SOCKS r", "PROXY p:80|HTTPS q:443|SOCKS5 r:1080", 0},
        {"PROXY [::1]:3128; SOCKS5 [fe80::1]", "PROXY [::1]:3128|SOCKS5 [fe80::1]:1080", 0},
        {"SOCKS4 a:1; QUIC b:2; PROXY c:0; PROXY d:65536; PROXY :8; PROXY e:; DIRECT x", "", 7},
        {"PROXY a b:1; PROXY [::1; PROXY [::1]x; PROXY a\r\n:1; PROXY ok:1", "PROXY ok:1", 4},
        {"", "", 0},
        {";;; ", "", 0},
    };
    for (const Row& row : rows) {
        ProxyList list;
        const int n = ParseProxyList(row.pszIn, strlen(row.pszIn), &list);
        EXPECT_EQ(n, list.nEntries) << row.pszIn;
        EXPECT_EQ(Entries(list), row.pszOut) << row.pszIn;
        EXPECT_EQ(list.nSkipped, row.nSkipped) << row.pszIn;
    }
}

TEST(ProxyList, KeepsSixteenAndReadsNoFurtherThanItsLength)
{
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += "PROXY p" + std::to_string(i) + ":1;";
    ProxyList list;
    EXPECT_EQ(ParseProxyList(text.data(), text.size(), &list), PROXY_LIST_MAX_ENTRIES);
    EXPECT_EQ(list.nSkipped, 4);
    // Only the counted bytes: "PROXY a:12" cut to "PROXY a:1".
    std::vector<char> exact{'P', 'R', 'O', 'X', 'Y', ' ', 'a', ':', '1'};
    EXPECT_EQ(ParseProxyList(exact.data(), exact.size(), &list), 1);
    EXPECT_EQ(list.aEntries[0].ushPort, 1);
}

TEST(ProxyList, PacUrlForATarget)
{
    struct Row {
        const char* pszHost;
        uint16_t ushPort;
        const char* pszUrl;
    } rows[] = {
        {"www.example", 443, "https://www.example/"},
        {"www.example", 80, "http://www.example/"},
        {"10.0.0.1", 22, "http://10.0.0.1:22/"},
        {"::1", 443, "https://[::1]/"},
    };
    for (const Row& row : rows) {
        char sz[300];
        ASSERT_EQ(BuildPacUrl(row.pszHost, row.ushPort, sz, sizeof(sz)), 1);
        EXPECT_STREQ(sz, row.pszUrl);
    }
    char szSmall[10];
    EXPECT_EQ(BuildPacUrl("www.example", 80, szSmall, sizeof(szSmall)), 0);
}

TEST(SystemSettings, ProxyServerChoosesTheSchemeForATunnel)
{
    struct Row {
        const char* pszValue;
        const char* pszOut;
    } rows[] = {
        {"proxy.corp:3128", "PROXY proxy.corp:3128"},
        {"http://proxy.corp:3128/", "PROXY proxy.corp:3128"},
        {"http=a:1;https=b:2;socks=c:3", "SOCKS5 c:3"},
        {"http=a:1; https=b:2", "PROXY b:2"},
        {"ftp=f:21;HTTPS=b", "PROXY b:80"},
        {"http=a:1", ""},  // plain HTTP's proxy is not asked to tunnel
        {"", ""},
        {"bad host:1", ""},
    };
    for (const Row& row : rows) {
        ProxyList list;
        ParseProxyServer(row.pszValue, &list);
        EXPECT_EQ(Entries(list), row.pszOut) << row.pszValue;
    }
}

TEST(SystemSettings, BypassRules)
{
    struct Row {
        const char* pszOverride;
        const char* pszHost;
        bool bDirect;
    } rows[] = {
        // Loopback never goes through a proxy of the system settings.
        {"", "localhost", true},
        {"", "LOCALHOST", true},
        {"", "127.0.0.1", true},
        {"", "127.10.20.30", true},
        {"", "::1", true},
        {"", "127.example", false},
        {"", "1270.0.0.1", false},
        {"<local>", "intranet", true},
        {"<local>", "intranet.corp", false},
        {"<LOCAL>", "box", true},
        {"*.corp.example", "a.corp.example", true},
        {"*.corp.example", "corp.example", false},
        {"*.corp.example", "a.corp.example.evil", false},
        {"10.*", "10.1.2.3", true},
        {"10.*", "110.1.2.3", false},
        {"a.example ; *.b.example;<local>", "x.b.example", true},
        {"http://c.example:8080", "c.example", true},
        {"d?.example", "d1.example", true},
        {"*", "anything.example", true},
        {"**.e.example", "x.e.example", true},
        {";;", "x.example", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(BypassesProxy(row.pszOverride, row.pszHost), row.bDirect)
            << row.pszOverride << " / " << row.pszHost;
}

TEST(SystemSettings, ConnectionSettingsBlobRoundTripsAndRefusesShortOnes)
{
    ConnectionSettings in;
    memset(&in, 0, sizeof(in));
    in.nFlags = CONN_FLAG_DIRECT | CONN_FLAG_AUTO_DETECT | CONN_FLAG_AUTO_PROXY_URL;
    strcpy(in.szProxyServer, "p.corp:3128");
    strcpy(in.szProxyBypass, "<local>");
    strcpy(in.szAutoConfigUrl, "http://pac.corp/proxy.pac");
    unsigned char blob[512];
    const size_t n = BuildConnectionSettings(in, 7, blob, sizeof(blob));
    ASSERT_GT(n, 12u);
    EXPECT_EQ(blob[0], 0x46);
    EXPECT_EQ(blob[4], 7);
    ConnectionSettings out;
    ASSERT_TRUE(ParseConnectionSettings(blob, n, &out));
    EXPECT_EQ(out.nFlags, in.nFlags);
    EXPECT_STREQ(out.szProxyServer, in.szProxyServer);
    EXPECT_STREQ(out.szProxyBypass, in.szProxyBypass);
    EXPECT_STREQ(out.szAutoConfigUrl, in.szAutoConfigUrl);
    // Every cut short of the third text's end is refused, never read past.
    const size_t nTexts = 12 + 4 * 3 + strlen(in.szProxyServer) + strlen(in.szProxyBypass) + strlen(in.szAutoConfigUrl);
    for (size_t nCut = 0; nCut < nTexts; ++nCut) {
        std::vector<unsigned char> cut(blob, blob + nCut);
        EXPECT_FALSE(ParseConnectionSettings(cut.data(), cut.size(), &out)) << nCut;
    }
    // A length that points past the end.
    blob[12] = 0xFF;
    EXPECT_FALSE(ParseConnectionSettings(blob, n, &out));
}

TEST(Wpad, CandidatesWalkTheSuffixDownToTwoLabels)
{
    char names[8][64];
    ASSERT_EQ(WpadCandidates("a.b.example.com", &names[0][0], 64, 8), 3);
    EXPECT_STREQ(names[0], "wpad.a.b.example.com");
    EXPECT_STREQ(names[1], "wpad.b.example.com");
    EXPECT_STREQ(names[2], "wpad.example.com");
    EXPECT_EQ(WpadCandidates("com", &names[0][0], 64, 8), 0);
    EXPECT_EQ(WpadCandidates("", &names[0][0], 64, 8), 0);
    EXPECT_EQ(WpadCandidates("example.com.", &names[0][0], 64, 8), 1);
    EXPECT_EQ(WpadCandidates("a.b.c.d", &names[0][0], 64, 2), 2);
}

TEST(PacFetch, RequestAndReply)
{
    char szHost[64];
    uint16_t ushPort = 0;
    char szRequest[512];
    bool bTls = true;
    ASSERT_EQ(BuildPacRequest("http://127.0.0.1:8081/by-host.pac", szHost, sizeof(szHost), &ushPort, &bTls,
                              szRequest, sizeof(szRequest)),
              1);
    EXPECT_FALSE(bTls);
    EXPECT_STREQ(szHost, "127.0.0.1");
    EXPECT_EQ(ushPort, 8081);
    EXPECT_STREQ(szRequest, "GET /by-host.pac HTTP/1.0\r\nHost: 127.0.0.1:8081\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(BuildPacRequest("http://wpad.corp", szHost, sizeof(szHost), &ushPort, &bTls, szRequest,
                              sizeof(szRequest)),
              1);
    EXPECT_STREQ(szRequest, "GET / HTTP/1.0\r\nHost: wpad.corp\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(BuildPacRequest("HTTPS://pac.corp/p.pac", szHost, sizeof(szHost), &ushPort, &bTls, szRequest,
                              sizeof(szRequest)),
              1);
    EXPECT_TRUE(bTls);
    EXPECT_EQ(ushPort, 443);
    EXPECT_STREQ(szRequest, "GET /p.pac HTTP/1.0\r\nHost: pac.corp\r\nConnection: close\r\n\r\n");
    for (const char* pszBad : {"ftp://a/", "http://u@a/", "http://a/x y", "http://a:0/", "http:///", "https//a/"})
        EXPECT_EQ(BuildPacRequest(pszBad, szHost, sizeof(szHost), &ushPort, &bTls, szRequest, sizeof(szRequest)), 0)
            << pszBad;

    struct Row {
        const char* pszReply;
        int nStatus;
        const char* pszBody;
    } rows[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\nfunction F(){}", 200, "function F(){}"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 404, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, ""},
        {"HTTP/1.1 2x0 OK\r\n\r\n", 0, ""},
        {"SSH-2.0\r\n\r\n", 0, ""},
        {"HTTP/1.0 200 OK\r\n", -1, ""},
    };
    for (const Row& row : rows) {
        size_t nOffset = 0;
        size_t nBody = 0;
        const std::string reply = row.pszReply;
        EXPECT_EQ(ParsePacReply(reply.data(), reply.size(), &nOffset, &nBody), row.nStatus) << row.pszReply;
        if (row.nStatus > 0)
            EXPECT_EQ(reply.substr(nOffset, nBody), row.pszBody);
    }
}

}  // namespace
