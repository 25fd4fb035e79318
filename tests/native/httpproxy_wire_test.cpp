// The HTTP tunnel's wire side: Base64, the CONNECT requests byte for byte,
// and the reading of proxy replies split into chunks at every offset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "httpproxy/Base64.h"
#include "httpproxy/ConnectRequest.h"
#include "httpproxy/LearnedProxies.h"
#include "httpproxy/ProxyReply.h"
#include "tests/native/HttpProxyText.h"

namespace {

// Chunks are not NUL-terminated: each case is copied into storage of its
// exact size, so AddressSanitizer catches a read past the end.
std::vector<char> Chunk(const std::string& s)
{
    // An empty string gives an empty vector, whose data() may be null, so the readers under test
    // must also take a null pointer with length 0.
    return std::vector<char>(s.begin(), s.end());
}

// The count, not a NUL, ends the copy, so binary results holding zero bytes compare whole.
std::string Bytes(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

// ---------------------------------------------------------------- Base64

struct EncodeCase {
    // May hold NUL bytes; such rows pass an explicit length to the string constructor, since a
    // plain literal would stop at the first zero.
    std::string plain;
    std::string encoded;
};

// Read in both directions, by the encoding and the decoding test. The lengths cover each remainder
// modulo 3, hence no, one and two padding signs. The last row reaches the end of the alphabet: FB
// FF splits into the 6-bit values 62, 63 and 60, which are "+", "/" and "8", and one "=" fills the
// group.
const EncodeCase kEncodeCases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {":", "Og=="},
    {"user:pass", "dXNlcjpwYXNz"},
    {std::string("\xFF\xFE\xFD\x00\x01", 5), "//79AAE="},
    {std::string("\xFB\xFF", 2), "+/8="},
};

TEST(Base64, EncodesExactlyTheCountedCharacters)
{
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE(c.encoded);
        int nLen = Base64EncodedLength((int)c.plain.size());
        // This must be an ASSERT: the destination below is sized from the expected text, so
        // encoding after a wrong length could write past it.
        ASSERT_EQ(nLen, (int)c.encoded.size());
        // Exact-size destination plus a guard byte that must stay untouched.
        std::vector<char> dst(c.encoded.size() + 1, '#');
        // Starts at -1 so that the empty row, too, proves the count was written: it must become 0.
        int nWritten = -1;
        ASSERT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(c.plain.data()), (int)c.plain.size(),
                               dst.data(), &nWritten), 1);
        EXPECT_EQ(nWritten, nLen);
        EXPECT_EQ(Bytes(dst.data(), (size_t)nWritten), c.encoded);
        EXPECT_EQ(dst.back(), '#');
        // The string helper is checked here because later tests build their inputs with it.
        EXPECT_EQ(Base64EncodeText(c.plain.data(), c.plain.size()), c.encoded);
    }
}

TEST(Base64, DecodesTheEncodedForms)
{
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE(c.encoded);
        // One byte more than the declared maximum. It must still hold 0xAA afterwards, which shows
        // that the bound covers what the decoder writes, even where padding makes the real output
        // shorter.
        std::vector<unsigned char> dst((size_t)Base64DecodedMaxLength((int)c.encoded.size()) + 1, 0xAA);
        int nWritten = -1;
        ASSERT_EQ(Base64Decode(c.encoded.data(), (int)c.encoded.size(), dst.data(), &nWritten), 1);
        EXPECT_EQ(Bytes(dst.data(), (size_t)nWritten), c.plain);
        EXPECT_EQ(dst.back(), 0xAA);
    }
}

TEST(Base64, DecodeSkipsWhatIsNotAlphabet)
{
    // The decoder collects 6-bit values and gives a byte for each full 8 bits. In "Zg==Zm8=" the
    // signs are skipped, so Z, g, Z, m (25, 32, 25, 38) form one group and give 66 06 66 in hex;
    // the "8" left over has just 6 bits and gives nothing. "Zm9vY" loses its last character in the
    // same way.
    struct {
        const char* text;
        std::string plain;
    } const cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},         // line breaks between groups
        {" Z m 9 v Y m F y ", "foobar"},    // blanks anywhere
        {"Zm9vYg", "foob"},                 // padding missing
        {"Zm9vYmE", "fooba"},
        {"Zg==Zm8=", "f\x06" "f"},         // "=" ends nothing: groups run across it
        {"Zm9vY", "foo"},                   // a lone last character gives no byte
        {"Z\xC3\xA9m9v", "foo"},            // bytes of 0x80 and above are skipped
        {"====", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<unsigned char> bytes = Base64DecodeBytes(c.text, std::strlen(c.text));
        EXPECT_EQ(Bytes(bytes.data(), bytes.size()), c.plain);
    }
}

TEST(Base64, AlphabetValues)
{
    // The argument is an int, so both 0xFF and -1 are tried: a byte above 0x7F arrives as a
    // negative number where char is signed. "@" and "[" are the direct neighbours of "A" and "Z"
    // and catch a range check that is off by one. The "-" and "_" of the URL form of Base64 are
    // not accepted.
    struct {
        int c;
        int value;
    } const cases[] = {
        {'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52}, {'9', 61}, {'+', 62}, {'/', 63},
        {'=', -1}, {'-', -1}, {'_', -1}, {'\0', -1}, {0x80, -1}, {0xFF, -1}, {-1, -1}, {'@', -1}, {'[', -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64Value(c.c), c.value) << "byte " << c.c;
}

TEST(Base64, RefusesNullPointersAndNegativeLengths)
{
    unsigned char src[3] = {1, 2, 3};
    char text[8] = {};
    unsigned char out[8] = {};
    // A refused call must leave the count alone, so the 77 has to survive all eight calls below.
    // The zeroed text buffer serves the same purpose for the output.
    int n = 77;
    EXPECT_EQ(Base64Encode(nullptr, 3, text, &n), 0);
    EXPECT_EQ(Base64Encode(src, 3, nullptr, &n), 0);
    EXPECT_EQ(Base64Encode(src, 3, text, nullptr), 0);
    EXPECT_EQ(Base64Encode(src, -1, text, &n), 0);
    EXPECT_EQ(Base64Decode(nullptr, 4, out, &n), 0);
    EXPECT_EQ(Base64Decode("AAAA", 4, nullptr, &n), 0);
    EXPECT_EQ(Base64Decode("AAAA", 4, out, nullptr), 0);
    EXPECT_EQ(Base64Decode("AAAA", -4, out, &n), 0);
    EXPECT_EQ(n, 77);
    EXPECT_EQ(text[0], '\0');
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    std::string plain;
    // The pass with index i tests a text of i bytes, so lengths 0 to 299 are tried, the empty one
    // first.
    for (int i = 0; i < 300; ++i) {
        std::string text = Base64EncodeText(plain.data(), plain.size());
        std::vector<unsigned char> back = Base64DecodeBytes(text.data(), text.size());
        ASSERT_EQ(Bytes(back.data(), back.size()), plain) << "length " << i;
        // Since 37 is odd, 256 consecutive steps give each byte value once: 11, 48, 85 and so on,
        // wrapping at 256. The lengths tested therefore also cover the whole byte range, NUL
        // included.
        plain += (char)(i * 37 + 11);
    }
}

// ---------------------------------------------------------------- requests

const char kTail[] =
    "Accept: */*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";

// Copies by the stored size, so a NUL counted into the text by mistake would show up in a
// comparison.
std::string Text(const CSecretText& text)
{
    return std::string(text.Data(), text.Size());
}

// A Base64 value as the builders take it.
struct Value {
    // Used as a temporary, as in Value("AAAA").text: it lives until the end of the full
    // expression, long enough for the builder to read the text. Keeping a reference to the text
    // beyond that statement would dangle.
    explicit Value(const std::string& s) { text.Append(s.data(), s.size()); }
    CSecretText text;
};

TEST(ConnectRequest, NoneRequestBytes)
{
    CSecretText req;
    ASSERT_TRUE(BuildNoneRequest("example", 80, req));
    // The request is compared as a whole, so header order, spelling and line ends are all fixed
    // here. Host and port appear twice, in the CONNECT line and in the Host header.
    EXPECT_EQ(Text(req),
              "CONNECT example:80 HTTP/1.1\r\n"
              "Host: example:80\r\n"
              "Accept: */*\r\n"
              "Content-Type: text/html\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Content-length: 0\r\n"
              "\r\n");
    // The size must count the characters of the request alone, not a terminating NUL that would
    // then be sent to the proxy.
    EXPECT_EQ(Text(req).find('\0'), std::string::npos);
}

TEST(ConnectRequest, Ipv6LiteralInBrackets)
{
    for (const char* pszHost : {"::1", "[::1]"}) {
        CSecretText req;
        ASSERT_TRUE(BuildNoneRequest(pszHost, 443, req));
        EXPECT_EQ(Text(req).substr(0, Text(req).find("Accept")), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n")
            << pszHost;
    }
}

TEST(ConnectRequest, BasicRequestBytes)
{
    // Zeroing the structure gives both fields their terminating NUL, which BuildBasicCredentials
    // requires.
    PROXYINFO info = {};
    std::strcpy(info.szUserName, "user");
    std::strcpy(info.szPassword, "pass");
    CSecretText cred, req;
    // Basic takes two steps: first user and password are joined with a colon and encoded, then the
    // request builder puts the encoded text into its header unchanged.
    ASSERT_TRUE(BuildBasicCredentials(info, cred));
    EXPECT_EQ(Text(cred), "dXNlcjpwYXNz");
    ASSERT_TRUE(BuildBasicRequest("10.0.0.1", 443, cred, req));
    EXPECT_EQ(Text(req),
              "CONNECT 10.0.0.1:443 HTTP/1.1\r\n"
              "Host: 10.0.0.1:443\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
              "Accept: */*\r\n"
              "Content-Type: text/html\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Content-length: 0\r\n"
              "\r\n");
}

TEST(ConnectRequest, NtlmRequestBytes)
{
    CSecretText req;
    ASSERT_TRUE(BuildNtlmRequest("example", 8080, Value("TlRMTVNTUAABAAAAB4IIog==").text, req));
    EXPECT_EQ(Text(req),
              "CONNECT example:8080 HTTP/1.1\r\n"
              "Host: example:8080\r\n"
              "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAB4IIog==\r\n"
              "Accept: */*\r\n"
              "Content-Type: text/html\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Content-length: 0\r\n"
              "\r\n");
    // Host (7) and port (4) are written twice and the token has 24 characters; the fixed text
    // around them is 146, which makes 192 bytes. A change to any fixed header has to change this
    // number as well.
    EXPECT_EQ(req.Size(), 146u + 2 * (7u + 4u) + 24u);
}

TEST(ConnectRequest, NegotiateRequestBytes)
{
    // The whole host, unlike NTLM's short one.
    const std::string host = "a-forty-character-target-host.example.or";
    // The host has 40 characters, past the 31 at which the NTLM builder cuts, so a shared
    // shortening step would show in the comparison below.
    CSecretText req;
    ASSERT_TRUE(BuildNegotiateRequest(host.c_str(), 443, Value("YIIBhwYGKwYBBQUCoIIBezCC+/8=").text, req));
    EXPECT_EQ(Text(req),
              "CONNECT " + host + ":443 HTTP/1.1\r\n"
              "Host: " + host + ":443\r\n"
              "Proxy-Authorization: Negotiate YIIBhwYGKwYBBQUCoIIBezCC+/8=\r\n"
              "Accept: */*\r\n"
              "Content-Type: text/html\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Content-length: 0\r\n"
              "\r\n");
    // An empty token, or one that would break the line, goes nowhere.
    for (const char* bad : {"", "YII Bhw", "YII\r\nX: 1"}) {
        SCOPED_TRACE(bad);
        // On the first pass req still holds the good request built above, so finding it empty
        // proves that a refusal clears the output and does not leave an older request to be sent.
        EXPECT_FALSE(BuildNegotiateRequest("example", 80, Value(bad).text, req));
        EXPECT_TRUE(req.Empty());
    }
}

TEST(ConnectRequest, NtlmRequestsCarryTheShortHost)
{
    // 40 characters: the none and Basic requests carry all of them, both
    // places of the NTLM requests the first 31; 259: the longest host
    // Connect takes; 31 and 32 at the edge of the cut.
    for (size_t nLen : {31u, 32u, 40u, 259u}) {
        // At 31 characters the short host equals the full one; at 32 it loses exactly one
        // character.
        SCOPED_TRACE(nLen);
        std::string host(nLen, 'h');
        // The dot makes the name a dotted one. For 31 and 32 it falls inside the first 31
        // characters, for 40 and 259 behind them, so the cut is seen to go by length and not by
        // label.
        host[nLen - 4] = '.';
        const std::string shortHost = host.substr(0, 31);
        // 65535 is the longest port text, and with 259 host characters it gives the longest first
        // two lines this test builds.
        const std::string head = "CONNECT " + host + ":65535 HTTP/1.1\r\nHost: " + host + ":65535\r\n";
        CSecretText req;
        ASSERT_TRUE(BuildNoneRequest(host.c_str(), 65535, req));
        EXPECT_EQ(Text(req), head + kTail);
        ASSERT_TRUE(BuildBasicRequest(host.c_str(), 65535, Value("Og==").text, req));
        EXPECT_EQ(Text(req), head + "Proxy-Authorization: Basic Og==\r\n" + kTail);
        ASSERT_TRUE(BuildNtlmRequest(host.c_str(), 65535, Value("AAAA").text, req));
        // Both places are compared: shortening just one of them would make the CONNECT target and
        // the Host header disagree.
        EXPECT_EQ(Text(req), "CONNECT " + shortHost + ":65535 HTTP/1.1\r\nHost: " + shortHost +
                                 ":65535\r\nProxy-Authorization: NTLM AAAA\r\n" + kTail);
    }
}

TEST(ConnectRequest, LongTokenGoesWhole)
{
    // A token past 765 bytes: its Base64 text is past 1023 characters.
    std::string token = Base64EncodeText(std::string(3000, '\x5A').data(), 3000);
    // 3000 bytes encode to 4000 characters, as each 3 bytes give 4 and nothing is left over for
    // padding.
    CSecretText req;
    ASSERT_TRUE(BuildNtlmRequest("example", 80, Value(token).text, req));
    // The search includes the line end and the next header, so a token cut short or followed by
    // stray characters is not found.
    EXPECT_NE(Text(req).find("Proxy-Authorization: NTLM " + token + "\r\nAccept: */*\r\n"), std::string::npos);
}

// What Connect refuses: a target that cannot be written into a request.
TEST(ConnectRequest, RefusesWhatWouldBreakTheFormat)
{
    // One character more than the 259 that are accepted further down.
    const std::string tooLong(260, 'h');
    // The builders write the host straight into header lines, so a blank, CR, LF or other control
    // character would end the target early or start another header. "\x01" stands apart from "abc"
    // because a hex escape would take a, b and c as further digits. The last host has its blank
    // behind a long run of h: the NTLM builder must refuse it too, though it writes just the first
    // 31 characters of a host.
    const char* const badHosts[] = {nullptr,      "",          "exa mple", "example\r\nX-Injected: 1",
                                    "ex\tample",  "ex\x7f",    "ex\rample", "ex\nample",
                                    "\x01" "abc", tooLong.c_str(), "example ", "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh x"};
    CSecretText req;
    for (const char* host : badHosts) {
        // The trace message is built from the pointer, and the first host is null, so it needs a
        // text of its own.
        SCOPED_TRACE(host ? host : "(null)");
        EXPECT_FALSE(IsRequestHostText(host));
        // Filled anew for each host, so the check for an empty request shows that the refusal
        // itself cleared it.
        req.Append("stale");
        EXPECT_FALSE(BuildNoneRequest(host, 80, req));
        EXPECT_TRUE(req.Empty());
        EXPECT_FALSE(BuildBasicRequest(host, 80, Value("Og==").text, req));
        EXPECT_FALSE(BuildNtlmRequest(host, 80, Value("AAAA").text, req));
    }
    EXPECT_TRUE(IsRequestHostText(std::string(259, 'h').c_str()));
    // Hosts may hold bytes above 0x7F, while the authorization values below may not: "AA\x80" is
    // refused. The two checks are therefore different and cannot be merged.
    EXPECT_TRUE(IsRequestHostText("d\xE9j\xE0.example"));
    // The same limits hold for Basic and NTLM values: a line break or blank would end the value
    // early or add a header, and the whole request is refused rather than the value trimmed.
    for (const char* value : {"Og==\r\nX: y", "a b", "AA\nAA", "AA\x80"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(BuildBasicRequest("example", 80, Value(value).text, req));
        EXPECT_FALSE(BuildNtlmRequest("example", 80, Value(value).text, req));
        EXPECT_TRUE(req.Empty());
    }
}

TEST(ConnectRequest, BasicCredentialsAreNeverCut)
{
    // User and password are std::string here so that their exact lengths are known when they are
    // copied into the fixed fields.
    struct {
        std::string user;
        std::string password;
    } const cases[] = {
        {"", ""},                                         // a lone colon
        {std::string(259, 'u'), std::string(259, 'p')},   // joined: 519 characters
        {"d\xE9j\xE0", "p:w"},                            // bytes above 0x7F, a colon in the password
    };
    for (const auto& c : cases) {
        PROXYINFO info = {};
        // Copies without a terminator; the zeroed structure supplies it, as 259 characters still
        // leave a NUL behind them in the field.
        std::memcpy(info.szUserName, c.user.data(), c.user.size());
        std::memcpy(info.szPassword, c.password.data(), c.password.size());
        CSecretText cred;
        ASSERT_TRUE(BuildBasicCredentials(info, cred));
        // Decoding the result shows that nothing was lost: 259 + 1 + 259 = 519 bytes, held in 692
        // Base64 characters. The colon inside a password goes through unescaped, so the first
        // colon is the one that separates the two.
        std::vector<unsigned char> joined = Base64DecodeBytes(cred.Data(), cred.Size());
        EXPECT_EQ(Bytes(joined.data(), joined.size()), c.user + ":" + c.password);
    }
}

TEST(ConnectRequest, BasicCredentialsRefuseAFieldWithoutItsNul)
{
    PROXYINFO info = {};
    // Fills the field to its last byte, so there is no NUL in it. The builder must find that out
    // within the field and refuse, since reading on would run into the neighbouring members.
    std::memset(info.szUserName, 'u', sizeof(info.szUserName));
    CSecretText cred;
    cred.Append("stale");
    EXPECT_FALSE(BuildBasicCredentials(info, cred));
    EXPECT_TRUE(cred.Empty());

    // The same for the password, with a valid empty user name, so the refusal can come from this
    // field alone.
    PROXYINFO info2 = {};
    std::memset(info2.szPassword, 'p', sizeof(info2.szPassword));
    EXPECT_FALSE(BuildBasicCredentials(info2, cred));
}

// The schemes a 407 offers decide which attempts may carry credentials.
TEST(ProxyReply, OfferedAuthSchemes)
{
    struct {
        const char* header;
        // A bit mask: each scheme found adds its bit, in whatever order or on whichever line it
        // stands, and a header without schemes gives 0.
        int schemes;
    } const cases[] = {
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n", AUTH_SCHEME_NTLM},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"a, NTLM b\", charset=\"UTF-8\"\r\n\r\n",
         AUTH_SCHEME_BASIC},
        {"HTTP/1.1 407 x\r\nproxy-authenticate: negotiate\r\nPROXY-AUTHENTICATE: ntlm\r\n\r\n",
         AUTH_SCHEME_NEGOTIATE | AUTH_SCHEME_NTLM},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate, NTLM, Basic realm=\"r\", Digest nonce=1\r\n\r\n",
         AUTH_SCHEME_NEGOTIATE | AUTH_SCHEME_NTLM | AUTH_SCHEME_BASIC | AUTH_SCHEME_OTHER},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate oYG2MIGz==\r\n\r\n", AUTH_SCHEME_NEGOTIATE},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"Negotiate\", NegotiateX\r\n\r\n",
         AUTH_SCHEME_BASIC | AUTH_SCHEME_OTHER},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=x, nonce=\"1,2\", Basic realm=y\r\n\r\n",
         AUTH_SCHEME_OTHER | AUTH_SCHEME_BASIC},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA==\r\n\r\n", AUTH_SCHEME_NTLM},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate:\r\nX-Basic: Basic\r\n\r\n", 0},
        {"HTTP/1.1 407 x\r\nContent-Length: 0\r\n\r\n", 0},
    };
    // The rows fix how a list is read. Commas inside quotes do not separate, so the NTLM in
    // realm="a, NTLM b" is no offer. A name followed by "=", such as charset or nonce, is a
    // parameter of the scheme before it. Scheme names compare as whole words without regard to
    // case, so NegotiateX counts as AUTH_SCHEME_OTHER. A token after the scheme changes nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(OfferedAuthSchemes(c.header, std::strlen(c.header)), c.schemes);
    }
}

// ---------------------------------------------------------------- masks

TEST(TraceMask, HidesCredentialAndTokenValues)
{
    // The header name, the scheme and the blanks around it stay readable; the value becomes three
    // asterisks whatever its length, so the trace does not give the length away. A blank inside
    // the value is swallowed too: "oYG2 MIGz" gives one "***". A lone CR is kept but does not end
    // the line, so the text behind it becomes a second "***". X-Proxy-Authorization is another
    // header and stays as it is.
    struct {
        std::string text;
        std::string masked;
    } const cases[] = {
        {"CONNECT a:80 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n\r\n",
         "CONNECT a:80 HTTP/1.1\r\nProxy-Authorization: Basic ***\r\nAccept: */*\r\n\r\n"},
        {"Host: a:80\r\nProxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n",
         "Host: a:80\r\nProxy-Authorization: NTLM ***\r\n"},
        {"HTTP/1.1 407 x\r\nproxy-authenticate: NTLM TlRMTVNTUAACAAAA\r\n\r\n",
         "HTTP/1.1 407 x\r\nproxy-authenticate: NTLM ***\r\n\r\n"},
        {"Proxy-Authorization:Basic\tabc\rdef\r\nX: 1\r\n",        // a stray CR keeps masking
         "Proxy-Authorization:Basic\t***\r***\r\nX: 1\r\n"},
        {"Proxy-Authorization: Basic abc", "Proxy-Authorization: Basic ***"},   // cut inside the value
        {"Proxy-Authorization: Negotiate YIIBhwYGKwYBBQUC\r\n", "Proxy-Authorization: Negotiate ***\r\n"},
        {"HTTP/1.1 200 OK\r\nPROXY-AUTHENTICATE: negotiate oYG2MIGz\r\n\r\n",
         "HTTP/1.1 200 OK\r\nPROXY-AUTHENTICATE: negotiate ***\r\n\r\n"},
        {"Proxy-Authenticate:  Negotiate   oYG2 MIGz\r\n", "Proxy-Authenticate:  Negotiate   ***\r\n"},
        {"Proxy-Authenticate: NTLM\r\nX-Proxy-Authorization: Basic abc\r\n",
         "Proxy-Authenticate: NTLM\r\nX-Proxy-Authorization: Basic abc\r\n"},
        {std::string("Proxy-Authorization: Basic ab\0cd", 32), "Proxy-Authorization: Basic ***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MaskAuthValuesText(c.text), c.masked);
    }
}

TEST(TraceMask, SameMaskWhenTheTextComesInPieces)
{
    const std::string text = "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAADAAMADAAAAA\r\nVia: 1.1 squid\r\n";
    std::string whole;
    // Both ends are included, so one pass has an empty first piece and one an empty second piece.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        CAuthValueMask mask;
        // IsMasked judges one character at a time, so this text has one asterisk for each hidden
        // character and keeps its length, unlike MaskAuthValues, which shortens a value to three.
        std::string shown;
        for (char c : text)
            shown += mask.IsMasked(c) ? '*' : c;
        // The unsplit result of the first pass is the reference for all cuts.
        if (cut == 0)
            whole = shown;
        // The same mask state driven over two pieces.
        CAuthValueMask mask2;
        // The position within the header lives in the mask object alone, so both loops must use
        // the same one; a fresh object for the second piece would forget that it is inside a
        // value.
        std::string shown2;
        for (size_t i = 0; i < cut; ++i)
            shown2 += mask2.IsMasked(text[i]) ? '*' : text[i];
        for (size_t i = cut; i < text.size(); ++i)
            shown2 += mask2.IsMasked(text[i]) ? '*' : text[i];
        EXPECT_EQ(shown2, whole);
    }
    // The hidden part must be gone and the next header readable again, which shows that the mask
    // is lifted at the line end.
    EXPECT_EQ(whole.find("TlRM"), std::string::npos);
    EXPECT_NE(whole.find("Via: 1.1 squid"), std::string::npos);
}

// ---------------------------------------------------------------- replies

TEST(ProxyReply, StatusCode)
{
    // The code is the run of digits right after the first blank of the status line, and something
    // must follow it. "HTTP/1.1 200" at the end of the text gives 0, because another digit could
    // still arrive. Leading zeros are harmless, so "0200" is 200, and a run too long for a number
    // stops at 999999 instead of overflowing into some valid code. In the last row the literal is
    // split so that the zeros do not join the octal escape before them.
    struct {
        std::string text;
        int code;
    } const cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.1 200\r\n", 200},
        {"HTTP/1.1 200\n", 200},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", 407},
        {"XYZ 200 whatever version\r\n", 200},   // the version is not looked at
        {"HTTP/1.1 200OK\r\n", 200},             // digits at the start of the field
        {"HTTP/1.1 0200 OK\r\n", 200},
        {"HTTP/1.1 200", 0},                     // the code is the last thing
        {"HTTP/1.1 20", 0},
        {"HTTP/1.1", 0},                         // no blank
        {"", 0},
        {"HTTP/1.1 OK\r\n", 0},                  // no digits
        {"HTTP/1.1  200 OK\r\n", 0},             // empty field
        {"HTTP/1.1\r\nVia: 1.1 200\r\n", 0},     // no blank on the status line
        {"HTTP/1.1 99999999999999999999 OK\r\n", 999999},
        {std::string("HTTP/1.1 200\0\r\n", 15), 0},   // the text ends at its NUL
        {std::string("HTTP/1.1 2\0" "00 OK\r\n", 18), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> chunk = Chunk(c.text);
        EXPECT_EQ(ParseStatusCode(chunk.data(), chunk.size()), c.code);
        // IsValidOK must agree with the parser on each row: 1 for exactly 200 and 0 for anything
        // else, including replies that could not be parsed.
        EXPECT_EQ(IsValidOK(chunk.data(), chunk.size()), c.code == 200 ? 1 : 0);
    }
    // A null pointer is refused even when the length claims that there are bytes.
    EXPECT_EQ(ParseStatusCode(nullptr, 10), 0);
}

TEST(ProxyReply, NtlmChallenge)
{
    // The search wants the exact spelling, a blank after NTLM, and a blank or line end behind the
    // token. A token that runs to the end of the text is not reported, since its rest may still be
    // missing. With "NTLM \r\n" the blank is there and the token has length 0, which counts as
    // found; without the blank it does not.
    struct {
        std::string text;
        bool found;
        std::string challenge;
    } const cases[] = {
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM TlRMTVNT\r\n\r\n", true, "TlRMTVNT"},
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM QUJD\r\n", true, "QUJD"},
        {"Proxy-Authenticate: NTLM QUJD realm\r\n", true, "QUJD"},
        {"Proxy-Authenticate: NTLM \r\n", true, ""},            // empty token goes on
        {"Proxy-Authenticate: NTLM QUJD", false, ""},           // the text ends in the challenge
        {"proxy-authenticate: NTLM QUJD\r\n", false, ""},       // this case only
        {"Proxy-Authenticate: ntlm QUJD\r\n", false, ""},
        {"Proxy-Authenticate: NTLM\r\n", false, ""},
        {"Proxy-Authenticate: NTLM", false, ""},
        {std::string("Proxy-Authenticate: NTLM QU\0JD\r\n", 32), false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> chunk = Chunk(c.text);
        // The old content must be gone in the rows without a challenge, so a caller cannot mistake
        // an earlier token for a new one.
        std::string challenge = "stale";
        EXPECT_EQ(FindNtlmChallengeText(chunk.data(), chunk.size(), challenge), c.found);
        EXPECT_EQ(challenge, c.challenge);
    }
}

// The proxy's Negotiate token, for the next leg or the 200's proof: the
// scheme in any case, on any Proxy-Authenticate line or in a list, cut where
// the token ends (Base64Decode would join whatever followed).
TEST(ProxyReply, NegotiateToken)
{
    // Two differences from the NTLM search matter: names match in any case, and the end of the
    // text ends the token. The word Negotiate inside a quoted realm is skipped, an offer without a
    // token does not stop the search on later lines, and just a blank or tab may separate scheme
    // and token.
    struct {
        std::string text;
        bool found;
        std::string token;
    } const cases[] = {
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate oYG2MIGz+/8=\r\n\r\n", true, "oYG2MIGz+/8="},
        {"HTTP/1.1 407 x\r\nproxy-authenticate: NEGOTIATE oYG2\r\n\r\n", true, "oYG2"},
        {"Proxy-Authenticate: NTLM TlRM\r\nProxy-Authenticate: Negotiate oYG2\r\n", true, "oYG2"},
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Negotiate oYG2\r\n", true, "oYG2"},
        {"Proxy-Authenticate: Basic realm=\"Negotiate x\", Negotiate oYG2, NTLM\r\n", true, "oYG2"},
        {"Proxy-Authenticate: Negotiate oYG2,NTLM\r\n", true, "oYG2"},
        {"Proxy-Authenticate: Negotiate oYG2 realm\r\n", true, "oYG2"},
        {"Proxy-Authenticate: Negotiate\toYG2\r\n", true, "oYG2"},
        {"Proxy-Authenticate: Negotiate oYG2", true, "oYG2"},            // the block's end ends it too
        {"Proxy-Authenticate: Negotiate\r\n", false, ""},               // an offer, no token
        {"Proxy-Authenticate: Negotiate , NTLM\r\n", false, ""},
        {"Proxy-Authenticate: NegotiateX oYG2\r\n", false, ""},
        {"Proxy-Authenticate: Negotiate\x01oYG2\r\n", false, ""},       // no blank after the scheme
        {"Proxy-Authenticate: Negotiate/oYG2\r\n", false, ""},
        {"X-Proxy-Authenticate: Negotiate oYG2\r\n", false, ""},
        {"Proxy-Authorization: Negotiate oYG2\r\n", false, ""},
        {std::string("Proxy-Authenticate: Nego\0tiate oYG2\r\n", 38), false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> chunk = Chunk(c.text);
        CSecretText token;
        token.Append("stale");
        EXPECT_EQ(ExtractNegotiateToken(chunk.data(), chunk.size(), token), c.found);
        // The token comes back still in Base64, whereas ExtractNtlmChallenge returns decoded
        // bytes. A miss leaves it empty.
        EXPECT_EQ(Text(token), c.found ? c.token : "");
    }
    // Both start at 1, so the sum of 0 afterwards shows that a failed search resets the offsets
    // and leaves no old range behind.
    size_t nStart = 1, nLength = 1;
    EXPECT_FALSE(FindNegotiateToken(nullptr, 10, &nStart, &nLength));
    EXPECT_EQ(nStart + nLength, 0u);
}

TEST(ProxyReply, ChallengeOfAnySizeIsDecodedWhole)
{
    // 3000 bytes make a challenge of 4000 characters, so a fixed buffer of some smaller size on
    // the way would cut it.
    std::string raw(3000, '\0');
    // The pattern repeats after 256 bytes and holds each byte value, zeros included, so decoding
    // must not treat a NUL as the end.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = (char)(i * 7);
    std::string reply = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + Base64EncodeText(raw.data(), raw.size()) +
                        "\r\n\r\n";
    std::vector<char> chunk = Chunk(reply);
    CSecretText challenge;
    ASSERT_TRUE(ExtractNtlmChallenge(chunk.data(), chunk.size(), challenge));
    // Built from pointer and size because the decoded challenge contains zero bytes.
    EXPECT_EQ(std::string(challenge.Data(), challenge.Size()), raw);
}

TEST(ProxyReply, JudgementTable)
{
    // The verdict depends on method, step and status together. None and Basic go by the status
    // alone: 200 is accepted and the rest refused, whatever the step. NTLM in step 1 answers a
    // challenge even when the status is 0, while Negotiate wants a real 407. NTLM in step 2 takes
    // a 407 as the final refusal. For both of these methods a 200 without a running step is
    // refused, as is a 200 for an unknown method.
    struct {
        int method, step, status;
        ReplyVerdict verdict;
    } const cases[] = {
        {AUTH_NONE, AUTH_NTLM_NOSTEP, 200, REPLY_ACCEPTED},
        {AUTH_NONE, AUTH_NTLM_NOSTEP, 407, REPLY_REFUSED},
        {AUTH_BASE, AUTH_NTLM_STEP1, 200, REPLY_ACCEPTED},
        {AUTH_BASE, AUTH_NTLM_NOSTEP, 0, REPLY_REFUSED},
        {AUTH_BASE, AUTH_NTLM_NOSTEP, 201, REPLY_REFUSED},
        {AUTH_NTLM, AUTH_NTLM_STEP1, 200, REPLY_ACCEPTED},
        {AUTH_NTLM, AUTH_NTLM_STEP1, 407, REPLY_ANSWER_CHALLENGE},
        {AUTH_NTLM, AUTH_NTLM_STEP1, 0, REPLY_ANSWER_CHALLENGE},
        {AUTH_NTLM, AUTH_NTLM_STEP2, 200, REPLY_ACCEPTED},
        {AUTH_NTLM, AUTH_NTLM_STEP2, 407, REPLY_REFUSED},
        {AUTH_NTLM, AUTH_NTLM_NOSTEP, 200, REPLY_REFUSED},
        {AUTH_NTLM, AUTH_NTLM_NOSTEP, 407, REPLY_REFUSED},
        {AUTH_NEGOTIATE, AUTH_NEGOTIATE_LEG, 200, REPLY_ACCEPTED},
        {AUTH_NEGOTIATE, AUTH_NEGOTIATE_LEG, 407, REPLY_ANSWER_CHALLENGE},
        {AUTH_NEGOTIATE, AUTH_NEGOTIATE_LEG, 403, REPLY_REFUSED},
        {AUTH_NEGOTIATE, AUTH_NEGOTIATE_LEG, 0, REPLY_REFUSED},
        {AUTH_NEGOTIATE, AUTH_NEGOTIATE_NOSTEP, 200, REPLY_REFUSED},
        {AUTH_NEGOTIATE, AUTH_NEGOTIATE_NOSTEP, 407, REPLY_REFUSED},
        {AUTH_UNKNOWN, AUTH_NTLM_NOSTEP, 200, REPLY_REFUSED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JudgeReply(c.method, c.step, c.status), c.verdict)
            << c.method << " " << c.step << " " << c.status;
}

// ---------------------------------------------------------------- reader

// One reply as the reader reported it.
struct Reply {
    int status;
    std::string header;
    // Headers are compared byte for byte, with their line ends and closing blank line, so a block
    // that is a byte too long or too short is noticed.
    bool operator==(const Reply& o) const { return status == o.status && header == o.header; }
};

// What a tunnel sees of a byte stream cut into chunks: every complete reply,
// the bytes handed on after an accepted one, and whether it was refused.
// A 200 opens the tunnel; any other reply is answered and the next one read.
struct Outcome {
    std::vector<Reply> replies;
    // Gathers the rest of the chunk that completed the 200 and all chunks after it, so it must
    // equal the target's bytes wherever the cuts fall.
    std::string delivered;
    // When both refused and open stay false, the stream ended while the reader was still waiting
    // for more.
    bool refused = false;
    bool open = false;
    // One entry for each Feed call, also for the call that was refused.
    std::vector<std::string> traces;
};

// Plays the part of the tunnel: it feeds one chunk after another, takes each reply the reader
// completes, and stops using the reader once a 200 has come. The cuts must be in ascending order
// and within the stream, as each chunk runs from the previous cut to the next.
Outcome Drive(const std::string& stream, const std::vector<size_t>& cuts)
{
    Outcome out;
    CProxyReplyReader reader;
    size_t nStart = 0;
    std::vector<size_t> ends(cuts);
    // The end of the stream is added as the last cut, so an empty list of cuts means one single
    // chunk.
    ends.push_back(stream.size());
    for (size_t nEnd : ends) {
        // A cut at 0 or at the end gives an empty chunk, so the reader is also fed 0 bytes and
        // must simply go on waiting.
        std::vector<char> chunk = Chunk(stream.substr(nStart, nEnd - nStart));
        nStart = nEnd;
        // After the 200 the bytes belong to the target, so they bypass the reader even if they
        // look like a header.
        if (out.open) {
            out.delivered.append(chunk.begin(), chunk.end());
            continue;
        }
        const char* p = chunk.data();
        size_t n = chunk.size();
        // One chunk can hold the end of a reply, its body and the next reply, so the chunk is fed
        // again from the leftover until the reader wants more, accepts or refuses. With nothing
        // left over the next pass feeds 0 bytes, and READ_NEED_MORE ends the loop.
        for (;;) {
            CProxyReplyReader::Result r = reader.Feed(p, n);
            out.traces.push_back(TraceText(reader));
            if (r == CProxyReplyReader::READ_REFUSED) {
                out.refused = true;
                return out;
            }
            if (r == CProxyReplyReader::READ_NEED_MORE)
                break;
            // Status and header are copied before NextReply, which turns the reader to the
            // following reply.
            out.replies.push_back({reader.StatusCode(), HeaderText(reader)});
            if (reader.StatusCode() == 200) {
                out.open = true;
                // The offset counts from the pointer given to the last Feed, that is from p, and
                // not from the start of the chunk.
                out.delivered.append(p + reader.LeftoverOffset(), reader.LeftoverLength());
                break;
            }
            // NextReply prepares skipping the body of the reply just read. It fails where the end
            // of that body cannot be known, since the start of the next reply could then not be
            // found either.
            if (!reader.NextReply()) {
                out.refused = true;
                return out;
            }
            // The leftover still refers to the last Feed after NextReply. It begins with the body,
            // which the reader skips itself in the next call.
            size_t nOff = reader.LeftoverOffset(), nLeft = reader.LeftoverLength();
            p += nOff;
            n = nLeft;
        }
    }
    return out;
}

// Every way to cut the stream in two, and every byte on its own.
std::vector<std::vector<size_t>> AllCuts(size_t nLen)
{
    // For a length of 3 this gives the lists {}, {0}, {1}, {2}, {3} and {1, 2}: one uncut, four
    // with a single cut and one byte by byte, so nLen + 3 in general.
    std::vector<std::vector<size_t>> cuts;
    cuts.push_back({});
    for (size_t i = 0; i <= nLen; ++i)
        cuts.push_back({i});
    std::vector<size_t> each;
    // Runs from 1 to nLen - 1, because Drive adds the end itself.
    for (size_t i = 1; i < nLen; ++i)
        each.push_back(i);
    cuts.push_back(each);
    return cuts;
}

TEST(ProxyReplyReader, AcceptedReplyHandsOnOnlyTheTargetBytes)
{
    // The block ends at the first empty line, whether its lines end in CR LF or bare LF, also when
    // the two are mixed as in the last row.
    struct {
        std::string header;
        int status;
    } const cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.1 200 OK\r\nVia: 1.1 squid\r\nProxy-Agent: tinyproxy/1.11\r\n\r\n", 200},
        {"HTTP/1.0 200 OK\n\n", 200},             // bare LF line ends
        {"HTTP/1.1 200 OK\r\n\n", 200},
    };
    const std::string target = std::string("SSH-2\0\r\n\r\n", 10);   // looks like a header end, is data
    for (const auto& c : cases) {
        // The cuts run over header and target together, so they also fall within the closing blank
        // line, exactly behind it and inside the target's data.
        for (const std::vector<size_t>& cuts : AllCuts(c.header.size() + target.size())) {
            SCOPED_TRACE(c.header + " cuts " + std::to_string(cuts.size()) +
                         (cuts.empty() ? "" : " at " + std::to_string(cuts[0])));
            Outcome out = Drive(c.header + target, cuts);
            EXPECT_FALSE(out.refused);
            // ASSERT, because the two lines below index the first reply.
            ASSERT_EQ(out.replies.size(), 1u);
            EXPECT_EQ(out.replies[0].status, c.status);
            EXPECT_EQ(out.replies[0].header, c.header);
            EXPECT_EQ(out.delivered, target);
        }
    }
}

TEST(ProxyReplyReader, WaitsForTheWholeHeaderBlock)
{
    // Each text is fed in one call. A block that lacks just its last LF is still incomplete, even
    // though the status could be read long before. An empty line alone completes a block. A NUL
    // within the header is refused, whereas behind the header it is ordinary data.
    struct {
        std::string text;
        CProxyReplyReader::Result result;
    } const cases[] = {
        {"HTTP/1.1 200", CProxyReplyReader::READ_NEED_MORE},
        {"HTTP/1.1 200 OK\r\n", CProxyReplyReader::READ_NEED_MORE},
        {"HTTP/1.1 200 OK\r\nVia: x\r\n\r", CProxyReplyReader::READ_NEED_MORE},
        {"HTTP/1.1 200 OK\r\n\r\n", CProxyReplyReader::READ_COMPLETE},
        {"\r\n", CProxyReplyReader::READ_COMPLETE},      // no status line: status 0
        {std::string("HTTP/1.1 200 OK\r\n\0\r\n", 20), CProxyReplyReader::READ_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CProxyReplyReader reader;
        std::vector<char> chunk = Chunk(c.text);
        EXPECT_EQ(reader.Feed(chunk.data(), chunk.size()), c.result);
    }
}

TEST(ProxyReplyReader, HeaderBlockIsBoundedAt16K)
{
    const std::string head = "HTTP/1.1 407 x\r\nX-Pad: ";
    // The limit itself must pass and one byte more must fail, so the comparison in the reader is
    // held to the exact byte.
    for (size_t nBlock : {CProxyReplyReader::MAX_HEADER_BLOCK, CProxyReplyReader::MAX_HEADER_BLOCK + 1}) {
        // The padding is the block size less the 23 characters of head and the 4 of the closing
        // line ends, which the next line verifies.
        std::string reply = head + std::string(nBlock - head.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(reply.size(), nBlock);
        CProxyReplyReader reader;
        CProxyReplyReader::Result r = CProxyReplyReader::READ_NEED_MORE;
        // Feeding in pieces of 1000 shows that the limit applies to the sum of all calls and not
        // to a single chunk. The loop ends with the first answer other than READ_NEED_MORE.
        for (size_t i = 0; i < reply.size() && r == CProxyReplyReader::READ_NEED_MORE; i += 1000) {
            std::vector<char> chunk = Chunk(reply.substr(i, 1000));
            r = reader.Feed(chunk.data(), chunk.size());
        }
        if (nBlock == CProxyReplyReader::MAX_HEADER_BLOCK) {
            EXPECT_EQ(r, CProxyReplyReader::READ_COMPLETE);
            EXPECT_EQ(reader.StatusCode(), 407);
        } else {
            EXPECT_EQ(r, CProxyReplyReader::READ_REFUSED);
            std::vector<char> more = Chunk("\r\n\r\n");
            // A refusal is final: the blank line that would complete the block no longer helps.
            // After Reset the same object reads a new reply normally.
            EXPECT_EQ(reader.Feed(more.data(), more.size()), CProxyReplyReader::READ_REFUSED);
            reader.Reset();
            std::vector<char> ok = Chunk("HTTP/1.1 200 OK\r\n\r\n");
            EXPECT_EQ(reader.Feed(ok.data(), ok.size()), CProxyReplyReader::READ_COMPLETE);
        }
    }
}

// Stops after the challenge line without the blank line that ends a header block, so tests can add
// framing headers and must then add the "\r\n" themselves.
const std::string kChallengeReply =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAADAAMADAAAAA=\r\n";

TEST(ProxyReplyReader, SkipsTheBodyBeforeTheNextReply)
{
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::string target = "220 smtp ready\r\n";
    // Some bodies contain a complete 200 status line. A reader that searched for the next reply
    // instead of counting would take it for the proxy's consent and open the tunnel too early. The
    // first body has exactly its 28 bytes, and the chunk size 1B is 27: 15 for the status line, 4
    // for the line ends and 8 digits. Equal repeated lengths are accepted, chunked wins over a
    // Content-Length, and without either header there is no body.
    struct {
        const char* name;
        std::string framing;
        std::string body;
    } const cases[] = {
        {"length", "Content-Length: 28\r\n", "<html>HTTP/1.1 200 OK</html>"},
        {"length twice", "Content-Length: 5\r\nContent-Length:  5 \r\n", "12345"},
        {"no length", "", ""},
        {"length 0", "Content-Length: 0\r\n", ""},
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nHTTP/\r\n1B;ext=\"1\"\r\nHTTP/1.1 200 OK\r\n\r\n12345678\r\n0\r\n\r\n"},
        {"chunked trailers", "Transfer-Encoding: gzip, Chunked\r\nContent-Length: 3\r\n",
         "3  ;x\r\nabc\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n"},
        {"chunked bare LF", "Transfer-Encoding: chunked\r\n", "3\nabc\n0\n\n"},
        {"CR inside an extension", "Transfer-Encoding: chunked\r\n", "3;a\rb\r\nabc\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The framing goes before the blank line, so it is part of the header that the reader must
        // report.
        std::string first = kChallengeReply + c.framing + "\r\n";
        std::string stream = first + c.body + ok + target;
        for (const std::vector<size_t>& cuts : AllCuts(stream.size())) {
            SCOPED_TRACE(std::string(c.name) + " cuts " + std::to_string(cuts.size()) +
                         (cuts.empty() ? "" : " at " + std::to_string(cuts[0])));
            Outcome out = Drive(stream, cuts);
            EXPECT_FALSE(out.refused);
            ASSERT_EQ(out.replies.size(), 2u);
            // The first header comes back without its body, and the second begins exactly at the
            // next status line: one byte skipped too many or too few would spoil it.
            EXPECT_EQ(out.replies[0], (Reply{407, first}));
            EXPECT_EQ(out.replies[1], (Reply{200, ok}));
            EXPECT_EQ(out.delivered, target);
        }
    }
}

TEST(ProxyReplyReader, RefusesBodiesItCannotSkip)
{
    // In each row the end of the body is unknown, contradictory or beyond a limit. Guessing would
    // let body bytes pass as the next reply, so the reader has to give up. A transfer coding
    // without chunked has no end mark, and numbers too large must not wrap round to a small
    // length. Overlong size lines and trailers are refused so that a proxy cannot keep the reader
    // busy without end.
    struct {
        const char* name;
        std::string framing;
        std::string body;
    } const cases[] = {
        {"runs to close", "Transfer-Encoding: gzip\r\n", "xx"},
        {"lengths differ", "Content-Length: 5\r\nContent-Length: 6\r\n", "12345"},
        {"length list", "Content-Length: 5, 5\r\n", "12345"},
        {"length sign", "Content-Length: +5\r\n", "12345"},
        {"length huge", "Content-Length: 99999999999999999999999\r\n", "1"},
        {"length empty", "Content-Length:\r\n", ""},
        {"bad size", "Transfer-Encoding: chunked\r\n", "zz\r\n"},
        {"size junk", "Transfer-Encoding: chunked\r\n", "5 x\r\n"},
        {"size huge", "Transfer-Encoding: chunked\r\n", "fffffffffffffffffff\r\n"},
        {"no CRLF after data", "Transfer-Encoding: chunked\r\n", "3\r\nabcX\r\n0\r\n\r\n"},
        {"CR then junk", "Transfer-Encoding: chunked\r\n", "3\r\nabc\rX"},
        {"CR before the CR LF of a size", "Transfer-Encoding: chunked\r\n", "3\r\r\nabc\r\n0\r\n\r\n"},
        {"size line too long", "Transfer-Encoding: chunked\r\n", "1;" + std::string(5000, 'e') + "\r\n"},
        {"trailers too long", "Transfer-Encoding: chunked\r\n", "0\r\nX: " + std::string(17000, 't') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good 200 follows each body, so a reader that wrongly carried on would have something
        // to accept. Drive reports a refusal by NextReply and one by a later Feed in the same way.
        Outcome out = Drive(kChallengeReply + c.framing + "\r\n" + c.body + "HTTP/1.1 200 OK\r\n\r\n", {});
        EXPECT_TRUE(out.refused);
        EXPECT_FALSE(out.open);
    }
    // Without a complete reply there is no body to skip, so a new reader must say no.
    CProxyReplyReader reader;
    EXPECT_FALSE(reader.NextReply());    // no reply read yet
}

TEST(ProxyReplyReader, RepliesWithoutBodyAreNotSkipped)
{
    for (const char* status : {"100", "204", "304"}) {
        SCOPED_TRACE(status);
        // These statuses have no body whatever Content-Length says. Skipping 10 bytes would
        // swallow "HTTP/1.1 2" from the next status line and the 200 would be lost.
        std::string first = std::string("HTTP/1.1 ") + status + " x\r\nContent-Length: 10\r\n\r\n";
        Outcome out = Drive(first + "HTTP/1.1 200 OK\r\n\r\n", {});
        ASSERT_EQ(out.replies.size(), 2u);
        EXPECT_EQ(out.replies[1].status, 200);
    }
}

TEST(ProxyReplyReader, FedAgainWhenCompleteEverythingIsLeftOver)
{
    CProxyReplyReader reader;
    std::vector<char> a = Chunk("HTTP/1.1 200 OK\r\n\r\nab");
    ASSERT_EQ(reader.Feed(a.data(), a.size()), CProxyReplyReader::READ_COMPLETE);
    // The header takes 19 bytes, 15 for the status line and 4 for the line ends, so "ab" starts at
    // offset 19.
    EXPECT_EQ(reader.LeftoverOffset(), 19u);
    EXPECT_EQ(reader.LeftoverLength(), 2u);
    std::vector<char> b = Chunk("cde");
    ASSERT_EQ(reader.Feed(b.data(), b.size()), CProxyReplyReader::READ_COMPLETE);
    // A reader that is complete consumes nothing more: the new chunk is left over from its first
    // byte, and the status remains that of the finished reply.
    EXPECT_EQ(reader.LeftoverOffset(), 0u);
    EXPECT_EQ(reader.LeftoverLength(), 3u);
    EXPECT_EQ(reader.StatusCode(), 200);
}

TEST(ProxyReplyReader, TraceTextNeverShowsTheChallenge)
{
    // Must be the same token as in kChallengeReply, since a part of it is searched for below.
    const std::string token = "TlRMTVNTUAACAAAADAAMADAAAAA=";
    // The length of 0 leaves nothing after the header, so each way of cutting gives exactly one
    // reply.
    const std::string stream = kChallengeReply + "Content-Length: 0\r\n\r\n";
    for (const std::vector<size_t>& cuts : AllCuts(stream.size())) {
        Outcome out = Drive(stream, cuts);
        ASSERT_EQ(out.replies.size(), 1u);
        std::string all;
        for (const std::string& t : out.traces) {
            EXPECT_EQ(t.find("TlRM"), std::string::npos);
            // With the stream fed byte by byte a single trace is too short to show a leak, so the
            // pieces are also joined and searched as one text.
            all += t;
        }
        // Four characters from the middle of the token: they would betray a mask that covers just
        // the beginning of the value or is lost at a cut.
        EXPECT_EQ(all.find(token.substr(10, 4)), std::string::npos);
        // The joined traces show the three asterisks directly behind the scheme, even when the
        // value came in several chunks.
        EXPECT_NE(all.find("Proxy-Authenticate: NTLM ***"), std::string::npos);
    }
}

TEST(ProxyReplyReader, TraceTextStopsAtNulAndAt1023)
{
    CProxyReplyReader reader;
    // The length of 24 takes in the NUL and the "cd" behind it. The trace covers the fed chunk and
    // not just the header, so "ab" is shown, and it ends at the NUL.
    std::vector<char> a = Chunk(std::string("HTTP/1.1 200 OK\r\n\r\nab\0cd", 24));
    ASSERT_EQ(reader.Feed(a.data(), a.size()), CProxyReplyReader::READ_COMPLETE);
    EXPECT_EQ(TraceText(reader), "HTTP/1.1 200 OK\r\n\r\nab");

    CProxyReplyReader reader2;
    std::vector<char> b = Chunk("HTTP/1.1 407 x\r\nX: " + std::string(3000, 'x'));
    ASSERT_EQ(reader2.Feed(b.data(), b.size()), CProxyReplyReader::READ_NEED_MORE);
    // The chunk has 3019 bytes, yet the trace holds the first 1023 of them. The limit is one of
    // the trace alone: the reader itself has taken the whole chunk and waits for more.
    EXPECT_EQ(TraceText(reader2).size(), 1023u);
    EXPECT_EQ(TraceText(reader2), Bytes(b.data(), 1023));
}

} // namespace

// ---------------------------------------------------------------- learned proxies

TEST(LearnedProxies, EachProxyLearnsForItself)
{
    CLearnedProxies table;
    CLearnedProxies::Learned learned = {-1, -1};
    EXPECT_FALSE(table.Find("proxy.example", 3128, &learned));
    table.Succeeded("proxy.example", 3128, AUTH_BASE, 0);
    ASSERT_TRUE(table.Find("PROXY.Example", 3128, &learned)) << "names are case-blind";
    EXPECT_EQ(learned.iAuthMethod, AUTH_BASE);
    EXPECT_EQ(learned.bUse443, 0);
    EXPECT_FALSE(table.Find("proxy.example", 8080, nullptr)) << "another port is another proxy";
    EXPECT_FALSE(table.Find("other.example", 3128, nullptr));

    // What opened last is what is learned, its port included.
    table.Succeeded("proxy.example", 3128, AUTH_NTLM, 1);
    ASSERT_TRUE(table.Find("proxy.example", 3128, &learned));
    EXPECT_EQ(learned.iAuthMethod, AUTH_NTLM);
    EXPECT_EQ(learned.bUse443, 1);
    table.Succeeded("proxy.example", 3128, AUTH_NONE, 0);
    ASSERT_TRUE(table.Find("proxy.example", 3128, &learned));
    EXPECT_EQ(learned.iAuthMethod, AUTH_NONE);
    EXPECT_EQ(learned.bUse443, 0);
    EXPECT_EQ(table.Count(), 1u);

    // A failed route is forgotten only while it is still the one held.
    table.Forget("proxy.example", 3128, CLearnedProxies::Learned{AUTH_NTLM, 1});
    EXPECT_TRUE(table.Find("proxy.example", 3128, nullptr)) << "another tunnel learned none meanwhile";
    table.Forget("PROXY.example", 3128, CLearnedProxies::Learned{AUTH_NONE, 0});
    EXPECT_FALSE(table.Find("proxy.example", 3128, nullptr));
    EXPECT_EQ(table.Count(), 0u);
    table.Succeeded("proxy.example", 3128, AUTH_BASE, 0);

    // A host that does not end inside its 32-byte field is never held.
    const std::string longHost(CLearnedProxies::PROXY_HOST_SIZE, 'h');
    table.Succeeded(longHost.c_str(), 3128, AUTH_NONE, 0);
    EXPECT_FALSE(table.Find(longHost.c_str(), 3128, nullptr));
    EXPECT_FALSE(table.Find(nullptr, 3128, nullptr));
    EXPECT_EQ(table.Count(), 1u);
}

TEST(LearnedProxies, PastTheBoundTheProxyUsedLongestAgoIsForgotten)
{
    CLearnedProxies table;
    const int nMax = CLearnedProxies::MAX_PROXIES;
    auto name = [](int i) { return "p" + std::to_string(i); };
    // Fills the table exactly, in order, so p0 is the entry used longest ago at this point.
    for (int i = 0; i < nMax; ++i)
        table.Succeeded(name(i).c_str(), 80, AUTH_NONE, 0);
    EXPECT_EQ(table.Count(), (size_t)nMax);
    // p0 is used again, so p1 is now the one used longest ago.
    ASSERT_TRUE(table.Find(name(0).c_str(), 80, nullptr));
    // The table is full, so this entry needs the place of another. The count staying at the
    // maximum shows a replacement.
    table.Succeeded("newcomer", 80, AUTH_NTLM, 0);
    EXPECT_EQ(table.Count(), (size_t)nMax);
    CLearnedProxies::Learned learned = {};
    ASSERT_TRUE(table.Find("newcomer", 80, &learned));
    EXPECT_EQ(learned.iAuthMethod, AUTH_NTLM);
    // The order of use was changed by the Find above, so p0 survives: a lookup that succeeds
    // counts as use, not just a call to Succeeded.
    EXPECT_TRUE(table.Find(name(0).c_str(), 80, nullptr));
    EXPECT_FALSE(table.Find(name(1).c_str(), 80, nullptr)) << "forgotten: its next tunnel probes again";
    // Starts at 2 because p0 and p1 are already checked. All the others must still be there, so
    // exactly one entry was given up.
    for (int i = 2; i < nMax; ++i)
        EXPECT_TRUE(table.Find(name(i).c_str(), 80, nullptr)) << name(i);
}
