// The proxy's name against its certificate's names, as the HTTPS tunnel
// checks them.
#include <gtest/gtest.h>

#include <cstring>

#include "httpsproxy/CertName.h"

namespace {

struct NameCase {
    const char* pszName;  // a DNS name of the subjectAltName
    const char* pszHost;  // the proxy's host
    bool bMatches;
};

bool Matches(const NameCase& c)
{
    return CertDnsNameMatches(c.pszName, std::strlen(c.pszName), c.pszHost);
}

}  // namespace

TEST(CertName, DnsNamesAndWildcards)
{
    const NameCase cases[] = {
        {"proxy.example.com", "proxy.example.com", true},
        {"PROXY.Example.COM", "proxy.example.com", true},
        {"proxy.example.com.", "proxy.example.com", true},
        {"proxy.example.com", "proxy.example.com.", true},
        {"proxy.example.com", "other.example.com", false},
        {"proxy.example.com", "proxy.example.com.evil", false},
        {"example.com", "proxy.example.com", false},
        {"proxy.example.com", "example.com", false},
        // The wildcard is one whole label, the left-most, of one label.
        {"*.example.com", "proxy.example.com", true},
        {"*.example.com", "a.b.example.com", false},
        {"*.example.com", "example.com", false},
        {"*.example.com", ".example.com", false},
        {"p*.example.com", "proxy.example.com", false},
        {"*oxy.example.com", "proxy.example.com", false},
        {"proxy.*.com", "proxy.example.com", false},
        {"*.*.com", "a.b.com", false},
        {"*", "proxy", false},
        {"*.com", "example.com", false},
        // Names that are not plain ASCII host names match nothing.
        {"", "", false},
        {"proxy..example.com", "proxy..example.com", false},
        {"proxy.example.com\x01", "proxy.example.com\x01", false},
        // An address is matched by the IP names of the certificate only.
        {"127.0.0.1", "127.0.0.1", false},
        {"*.0.0.1", "127.0.0.1", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(c.bMatches, Matches(c)) << "name '" << c.pszName << "', host '" << c.pszHost << "'";
    }
}

TEST(CertName, NameWithEmbeddedNulIsComparedWhole)
{
    // A certificate name "good.example.com\0.evil.com" must not pass as good.example.com.
    const char name[] = "good.example.com\0.evil.com";
    EXPECT_FALSE(CertDnsNameMatches(name, sizeof(name) - 1, "good.example.com"));
}

TEST(CertName, DottedAddresses)
{
    struct {
        const char* pszText;
        bool bAddress;
        unsigned char a[4];
    } cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"256.0.0.1", false, {}},
        {"127.0.0", false, {}},
        {"127.0.0.1.", false, {}},
        {"127.0.0.1 ", false, {}},
        {"127..0.1", false, {}},
        {"0127.0.0.1", false, {}},
        {"+1.0.0.1", false, {}},
        {"proxy.example.com", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        uint8_t a[4] = {9, 9, 9, 9};
        EXPECT_EQ(c.bAddress, ParseDottedAddress(c.pszText, a)) << c.pszText;
        if (c.bAddress) {
            EXPECT_EQ(0, std::memcmp(a, c.a, 4)) << c.pszText;
        }
    }
}
