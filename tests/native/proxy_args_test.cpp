// strand-nc's proxy forms and curl's proxy environment, as tables.
#include "tools/ProxyArgs.h"

#include <gtest/gtest.h>

namespace {

std::string Describe(const ProxyChoice& c)
{
    static const char* const kKinds[] = {"direct", "http", "https", "socks5", "auto"};
    std::string s = kKinds[c.eKind];
    if (!c.strHost.empty()) s += " " + c.strHost + ":" + std::to_string(c.ushPort);
    if (c.eKind == ProxyChoice::AUTO) s += " [" + c.strSource + "]";
    return s;
}

TEST(ProxyArgs, ProxyOptionForms)
{
    struct Row {
        const char* pszValue;
        const char* pszChoice;  // null: refused
    } rows[] = {
        {"auto", "auto []"},
        {"AUTO", "auto []"},
        {"pac:http://127.0.0.1:8081/a.pac", "auto [http://127.0.0.1:8081/a.pac]"},
        {"pac:file:///C:/x.pac", "auto [file:///C:/x.pac]"},
        {"pac:https://pac.corp/p.pac", "auto [https://pac.corp/p.pac]"},
        {"pac:ftp://x/a.pac", nullptr},
        {"PROXY a:8080; SOCKS5 b:1080; DIRECT", "auto [PROXY a:8080; SOCKS5 b:1080; DIRECT]"},
        {"direct", "auto [direct]"},
        {"SOCKS4 127.0.0.1:1", "auto [SOCKS4 127.0.0.1:1]"},
        {"PROXY a:1;", "auto [PROXY a:1;]"},
        {"http://proxy.example:3128", "http proxy.example:3128"},
        {"http://proxy.example:3128/", "http proxy.example:3128"},
        {"proxy.example:3128", "http proxy.example:3128"},
        {"http://proxy.example", "http proxy.example:1080"},
        {"https://tls.example:8443", "https tls.example:8443"},
        {"https://tls.example", "https tls.example:443"},
        {"socks5://127.0.0.1:1080", "socks5 127.0.0.1:1080"},
        {"SOCKS5://s.example", "socks5 s.example:1080"},
        {"socks5h://s.example:9050", "auto [SOCKS5 s.example:9050]"},
        {"socks5h://[::1]:9050", "auto [SOCKS5 [::1]:9050]"},
        {"socks4://s:1", nullptr},
        {"http://user:pw@proxy:1", nullptr},
        {"http://proxy:0", nullptr},
        {"http://proxy:99999", nullptr},
        {"http://proxy/path", nullptr},
        {"http://proxy :1", nullptr},
        {"::1:80", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        ProxyChoice choice;
        std::string error;
        const bool bOk = ParseProxyValue(row.pszValue, &choice, &error);
        if (row.pszChoice == nullptr) {
            EXPECT_FALSE(bOk) << row.pszValue << " gave " << Describe(choice);
            EXPECT_FALSE(error.empty()) << row.pszValue;
        } else {
            ASSERT_TRUE(bOk) << row.pszValue << ": " << error;
            EXPECT_EQ(Describe(choice), row.pszChoice) << row.pszValue;
        }
    }
}

TEST(ProxyArgs, NoProxyAsCurlMatchesIt)
{
    struct Row {
        const char* pszNoProxy;
        const char* pszHost;
        bool bMatch;
    } rows[] = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "wwwexample.com", false},
        {".example.com", "www.example.com", true},
        {".example.com", "example.com", true},
        {"EXAMPLE.com", "Www.Example.COM", true},
        {"a.example, b.example", "x.b.example", true},
        {" a.example ,b.example ", "a.example", true},
        {"a.example", "example", false},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.1.2.3", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"::1", "[::1]", true},
        {"", "a.example", false},
        {",,", "a.example", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(NoProxyMatches(row.pszNoProxy, row.pszHost), row.bMatch) << row.pszNoProxy << " / " << row.pszHost;
}

TEST(ProxyArgs, EnvironmentLowerCaseFirstAndNoProxyWins)
{
    struct Row {
        const char* pszAllLower;
        const char* pszAll;
        const char* pszNoLower;
        const char* pszNo;
        const char* pszTarget;
        const char* pszChoice;  // null: refused
    } rows[] = {
        {nullptr, nullptr, nullptr, nullptr, "t.example", "direct"},
        {nullptr, "http://p:1", nullptr, nullptr, "t.example", "http p:1"},
        {"socks5://lower:2", "http://upper:1", nullptr, nullptr, "t.example", "socks5 lower:2"},
        {nullptr, "socks5h://s:3", nullptr, nullptr, "t.example", "auto [SOCKS5 s:3]"},
        {nullptr, "http://p:1", nullptr, "example", "t.example", "direct"},
        {nullptr, "http://p:1", "other.example", "example", "t.example", "http p:1"},
        {nullptr, "http://p:1", nullptr, "*", "t.example", "direct"},
        {nullptr, "", nullptr, nullptr, "t.example", "direct"},
        {nullptr, "auto", nullptr, nullptr, "t.example", nullptr},
        {nullptr, "gopher://p:1", nullptr, nullptr, "t.example", nullptr},
    };
    for (const Row& row : rows) {
        ProxyChoice choice;
        std::string error;
        const bool bOk = ProxyFromEnvironment(row.pszAllLower, row.pszAll, row.pszNoLower, row.pszNo, row.pszTarget,
                                              &choice, &error);
        if (row.pszChoice == nullptr) {
            EXPECT_FALSE(bOk) << (row.pszAll ? row.pszAll : "");
        } else {
            ASSERT_TRUE(bOk) << error;
            EXPECT_EQ(Describe(choice), row.pszChoice) << (row.pszAll ? row.pszAll : "");
        }
    }
}

}  // namespace
