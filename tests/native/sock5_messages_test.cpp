// SOCKS5 requests compared byte for byte, and the replies of both
// handlings judged from scripted chunks. Every chunk lives in storage of
// exactly its size, so a judge reading past its last byte stops the test.
#include "sock5proxy/Sock5Messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Copies exactly nLen bytes out of achData, so comparing the result checks length and content
// together. A request with nLen 0 gives an empty vector, which is how a refused build compares
// equal to Bytes{} in the username/password rows.
Bytes Sent(const Sock5Request& request)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(request.achData);
    return Bytes(p, p + request.nLen);
}

// Joins the parts in the order given, and an empty part adds nothing. It lets a row put a length
// prefix in front of a long text, such as {0x01, 0xFF}, then 255 bytes of user name, then {0x01,
// 'p'}.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A received chunk as the inner client delivers it: no NUL behind it.
class Chunk {
public:
    // For an empty reply new char[0] still gives a non-null pointer, so the "empty chunk" rows
    // exercise length 0 with real storage, apart from the null pointer case tested separately.
    // Data() points into memory the Chunk owns, so the Chunk must outlive every use of that
    // pointer.
    explicit Chunk(const Bytes& bytes) : m_nLen(static_cast<int>(bytes.size())), m_pData(new char[bytes.size()])
    {
        // data() of an empty vector may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (!bytes.empty())
            std::memcpy(m_pData.get(), bytes.data(), bytes.size());
    }
    const char* Data() const { return m_pData.get(); }
    int Len() const { return m_nLen; }

private:
    int m_nLen;
    std::unique_ptr<char[]> m_pData;
};

// Zeroing the whole record first is what terminates both texts, since the copies bring no NUL of
// their own. The copies are not bounded, so each string must be shorter than its field.
PROXYINFO Record(const std::string& user, const std::string& password)
{
    PROXYINFO info;
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.szUserName, user.data(), user.size());
    std::memcpy(info.szPassword, password.data(), password.size());
    return info;
}

// An IPv4 address in network byte order, as inet_addr gives it.
uint32_t IPv4(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = {a, b, c, d};
    uint32_t ulIP;
    std::memcpy(&ulIP, bytes, 4);
    return ulIP;
}

// The user name alone decides the method: a password without a user still gives 0x00. The last row
// starts its user with byte 0x80, negative where char is signed, to show that such a name counts
// as present.
TEST(Sock5Greeting, CProxyOffersTheOneMethodTheRecordCallsFor)
{
    struct Row {
        const char* pszName;
        std::string user, password;
        unsigned char cMethod;
        Bytes greeting;
    } rows[] = {
        {"no user", "", "", 0x00, {0x05, 0x01, 0x00}},
        {"password without user", "", "secret", 0x00, {0x05, 0x01, 0x00}},
        {"user", "alice", "secret", 0x02, {0x05, 0x01, 0x02}},
        {"user with high first byte", "\x80x", "", 0x02, {0x05, 0x01, 0x02}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        const unsigned char cMethod = CProxyAuthMethod(Record(row.user, row.password));
        EXPECT_EQ(row.cMethod, cMethod);
        Sock5Request request;
        // The greeting is built from the method just computed rather than from the row's, so the
        // two calls are tested chained.
        BuildCProxyConferInfo(cMethod, &request);
        EXPECT_EQ(row.greeting, Sent(request));
    }
}

TEST(Sock5Greeting, SuperProxyOffersBothMethods)
{
    Sock5Request request;
    BuildSuperProxyConferInfo(&request);
    // The extra parentheses around the braced list keep the macro from splitting its argument at
    // the commas inside.
    EXPECT_EQ((Bytes{0x05,    // VER
                     0x02,    // NMETHODS
                     0x00,    // no authentication
                     0x02}),  // username/password
              Sent(request));
}

// The two builders share one layout but not one rule: BuildCProxyUsernamePassword accepts an empty
// user or an empty password, while BuildProxyUsernamePassword refuses either. Both refuse a text
// over 255 bytes, because its length must fit one byte: 256 would be cut to 0x00 and 259 to 0x03,
// framing a different message.
TEST(Sock5UsernamePassword, RequestsOfBothHandlings)
{
    const std::string u255(255, 'u'), p255(255, 'p');
    struct Row {
        const char* pszName;
        std::string user, password;
        bool bCProxyBuilt;
        bool bSuperProxyBuilt;
        Bytes request;  // when built
    } rows[] = {
        {"two and three", "ab", "cde", true, true, {0x01, 0x02, 'a', 'b', 0x03, 'c', 'd', 'e'}},
        {"empty password", "ab", "", true, false, {0x01, 0x02, 'a', 'b', 0x00}},
        {"empty user", "", "pw", true, false, {0x01, 0x00, 0x02, 'p', 'w'}},
        // GBK user name "你好", carried as it is.
        {"GBK user", "\xC4\xE3\xBA\xC3", "\xFF", true, true, {0x01, 0x04, 0xC4, 0xE3, 0xBA, 0xC3, 0x01, 0xFF}},
        {"255-byte user", u255, "p", true, true, Concat({{0x01, 0xFF}, Text(u255), {0x01, 'p'}})},
        {"255-byte password", "u", p255, true, true, Concat({{0x01, 0x01, 'u', 0xFF}, Text(p255)})},
        {"256-byte user", u255 + "u", "p", false, false, {}},
        {"256-byte password", "u", p255 + "p", false, false, {}},
        {"259-byte user", std::string(259, 'u'), "p", false, false, {}},
        {"259-byte password, empty user", "", std::string(259, 'p'), false, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        const PROXYINFO info = Record(row.user, row.password);
        Sock5Request cproxy, superproxy;
        EXPECT_EQ(row.bCProxyBuilt ? 1 : 0, BuildCProxyUsernamePassword(info, &cproxy));
        // A refused build must leave nLen at 0, so that Sent gives an empty vector and no
        // half-written request can go out.
        EXPECT_EQ(row.bCProxyBuilt ? row.request : Bytes{}, Sent(cproxy));
        EXPECT_EQ(row.bSuperProxyBuilt ? 1 : 0, BuildProxyUsernamePassword(info, &superproxy));
        EXPECT_EQ(row.bSuperProxyBuilt ? row.request : Bytes{}, Sent(superproxy));
    }
}

TEST(Sock5UsernamePassword, FieldWithoutNulIsRefused)
{
    // A record whose text fills its whole field: the length byte could not
    // hold it, and nothing behind the field may be taken for it.
    PROXYINFO userFull = Record("", "pw");
    std::memset(userFull.szUserName, 'u', sizeof(userFull.szUserName));
    PROXYINFO passwordFull = Record("user", "");
    std::memset(passwordFull.szPassword, 'p', sizeof(passwordFull.szPassword));
    // Without this the domain would be all zeros, and a length scan that ran on into it would meet
    // a NUL at once. Filled, it offers no such end.
    std::memset(passwordFull.szDomain, 'd', sizeof(passwordFull.szDomain));
    for (const PROXYINFO* pInfo : {&userFull, &passwordFull}) {
        Sock5Request request;
        EXPECT_EQ(0, BuildCProxyUsernamePassword(*pInfo, &request));
        EXPECT_EQ(0, request.nLen);
        EXPECT_EQ(0, BuildProxyUsernamePassword(*pInfo, &request));
        EXPECT_EQ(0, request.nLen);
    }
}

// The address bytes come from ulHostIP and not from the host text: "a.example" goes out as C0 00
// 02 07, the address passed beside it. The port is written high byte first, so 8080, which is
// 0x1F90, becomes 1F 90. BuildConnectByName, tested further down, derives the address from the
// text instead.
TEST(Sock5ConnectRequest, IPv4TargetAndPortInNetworkOrder)
{
    struct Row {
        const char* pszHost;
        uint16_t ushPort;
        uint32_t ulHostIP;
        Bytes request;
    } rows[] = {
        {"10.1.2.3", 443, IPv4(10, 1, 2, 3),
         {0x05,                    // VER
          0x01,                    // CMD CONNECT
          0x00,                    // RSV
          0x01,                    // ATYP IPv4
          0x0A, 0x01, 0x02, 0x03,  // DST.ADDR
          0x01, 0xBB}},            // DST.PORT 443
        {"a.example", 8080, IPv4(192, 0, 2, 7), {0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x07, 0x1F, 0x90}},
        {"1.0.0.255", 1, IPv4(1, 0, 0, 255), {0x05, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x01}},
        {"x", 65535, IPv4(255, 255, 255, 255), {0x05, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszHost);
        Sock5Request request;
        EXPECT_EQ(1, BuildSubConferInfo(row.pszHost, row.ushPort, row.ulHostIP, &request));
        EXPECT_EQ(row.request, Sent(request));
    }
}

TEST(Sock5ConnectRequest, RefusedWithoutTargetOrPort)
{
    struct Row {
        const char* pszName;
        const char* pszHost;
        uint16_t ushPort;
    } rows[] = {
        {"empty host", "", 443},
        {"null host", nullptr, 443},
        {"port 0", "10.1.2.3", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        Sock5Request request;
        // The address passed is a good one in each row, so the refusal can only come from the host
        // text or the port.
        EXPECT_EQ(0, BuildSubConferInfo(row.pszHost, row.ushPort, IPv4(10, 1, 2, 3), &request));
        EXPECT_EQ(0, request.nLen);
    }
}

// The judges differ in two ways. CProxyMethodAccepted wants the METHOD it offered but tolerates
// bytes behind the first two. SuperProxyMethodAccepted wants exactly two bytes and hands back
// whatever METHOD they carry, 0xFF included, so its 1 means a well-formed reply and not a usable
// method.
TEST(Sock5Reply, MethodSelection)
{
    struct Row {
        const char* pszName;
        Bytes reply;
        unsigned char cOffered;  // the CProxy greeting's METHOD
        bool bCProxy;
        bool bSuperProxy;
        unsigned char cSelected;  // SuperProxy: the METHOD it goes on with
    } rows[] = {
        {"no auth as offered", {0x05,   // VER
                                0x00},  // METHOD
         0x00, true, true, 0x00},
        {"user/password as offered", {0x05, 0x02}, 0x02, true, true, 0x02},
        {"user/password, none offered", {0x05, 0x02}, 0x00, false, true, 0x02},
        {"no auth, user/password offered", {0x05, 0x00}, 0x02, false, true, 0x00},
        {"no acceptable method", {0x05, 0xFF}, 0x00, false, true, 0xFF},
        {"wrong version", {0x04, 0x00}, 0x00, false, false, 0},
        {"3-byte chunk", {0x05, 0x00, 0x00}, 0x00, true, false, 0},
        {"1-byte chunk", {0x05}, 0x00, false, false, 0},
        {"empty chunk", {}, 0x00, false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        const Chunk chunk(row.reply);
        EXPECT_EQ(row.bCProxy ? 1 : 0, CProxyMethodAccepted(chunk.Data(), chunk.Len(), row.cOffered));
        // No row selects 0xAA, so finding it afterwards shows that a refusing judge left the
        // output alone.
        unsigned char cSelected = 0xAA;
        EXPECT_EQ(row.bSuperProxy ? 1 : 0, SuperProxyMethodAccepted(chunk.Data(), chunk.Len(), &cSelected));
        EXPECT_EQ(row.bSuperProxy ? row.cSelected : 0xAA, cSelected);
    }
}

// The rows pin down how much each judge reads. CProxyStatusAccepted goes by the second byte, so
// version 0x01 passes as well as 0x05, and so does a third byte behind them.
// SuperProxyStatusAccepted insists on version 0x05, status 0x00 and a length of two.
TEST(Sock5Reply, UsernamePasswordStatus)
{
    struct Row {
        const char* pszName;
        Bytes reply;
        bool bCProxy;
        bool bSuperProxy;
    } rows[] = {
        {"as these proxies send it", {0x05,   // VER as in the greeting
                                      0x00},  // STATUS success
         true, true},
        {"as RFC 1929 sends it", {0x01, 0x00}, true, false},
        {"failure", {0x05, 0x01}, false, false},
        {"RFC 1929 failure", {0x01, 0x01}, false, false},
        {"3-byte chunk", {0x05, 0x00, 0x00}, true, false},
        {"1-byte chunk", {0x00}, false, false},
        {"empty chunk", {}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        const Chunk chunk(row.reply);
        EXPECT_EQ(row.bCProxy ? 1 : 0, CProxyStatusAccepted(chunk.Data(), chunk.Len()));
        EXPECT_EQ(row.bSuperProxy ? 1 : 0, SuperProxyStatusAccepted(chunk.Data(), chunk.Len()));
    }
}

// These texts are compared character for character, spacing and brackets included, so rewording a
// message in ExtractRequestReply means changing it here too.
const char kTooShort[] = "ExtractRequestReply fail! (buf_len<1+1+1+1+4+2)";
const char kBadVer[] = "ExtractRequestReply fail! VER!=0x05) ";
const char kBadRep[] = "ExtractRequestReply fail! REP!=0x00";
const char kBadRsv[] = "ExtractRequestReply fail! RSV!=0x00";
const char kBadAtyp[] = "ExtractRequestReply fail! ATYP!=0x01";

// ExtractRequestReply reports the first thing it finds wrong: an 8-byte domain reply is too short
// before its ATYP is looked at, and a wrong version comes before a wrong REP.
// SuperProxyConnectAccepted instead works out the length from the ATYP and wants the chunk to
// match it: a domain of 3 needs 4+1+3+2 = 10 bytes and IPv6 needs 4+16+2 = 22. That is why it
// refuses the 12-byte IPv4 chunk the other accepts.
TEST(Sock5Reply, ConnectReply)
{
    struct Row {
        const char* pszName;
        Bytes reply;
        const char* pszCProxyError;  // null: accepted
        bool bSuperProxy;
    } rows[] = {
        {"IPv4", {0x05,                    // VER
                  0x00,                    // REP succeeded
                  0x00,                    // RSV
                  0x01,                    // ATYP IPv4
                  0x7F, 0x00, 0x00, 0x01,  // BND.ADDR
                  0x04, 0x38},             // BND.PORT
         nullptr, true},
        {"9 bytes, first four right", {0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x04}, kTooShort, false},
        {"version 4, also REP wrong", {0x04, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, kBadVer, false},
        {"general failure", {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, kBadRep, false},
        {"connection refused", {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, kBadRep, false},
        {"RSV set", {0x05, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0}, kBadRsv, false},
        // The strict judge takes a whole reply as RFC 1928 frames it.
        {"ATYP domain of 3", {0x05, 0x00, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x00, 0x50}, kBadAtyp, true},
        {"ATYP domain, length byte disagrees", {0x05, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0}, kBadAtyp, false},
        {"ATYP IPv6, 22 bytes", {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB},
         kBadAtyp, true},
        {"ATYP IPv6 in 10 bytes", {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0}, kBadAtyp, false},
        {"ATYP unknown", {0x05, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0}, kBadAtyp, false},
        {"12 bytes", {0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x04, 0x38, 0xAB, 0xCD}, nullptr, false},
        {"ATYP domain of 1", {0x05, 0x00, 0x00, 0x03, 0x01, 'h', 0x00, 0x50}, kTooShort, true},
        {"empty chunk", {}, kTooShort, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        const Chunk chunk(row.reply);
        Sock5ConnectReply reply;
        EXPECT_EQ(row.pszCProxyError ? 0 : 1, ExtractRequestReply(chunk.Data(), chunk.Len(), &reply));
        if (row.pszCProxyError) {
            ASSERT_NE(nullptr, reply.pszError);
            EXPECT_STREQ(row.pszCProxyError, reply.pszError);
            EXPECT_EQ(0, reply.nReplyLen);
        } else {
            EXPECT_EQ(nullptr, reply.pszError);
            // The length of the reply itself, 4+4+2, and not of the chunk: the 12-byte row also
            // gives 10, leaving its last two bytes for the caller.
            EXPECT_EQ(10, reply.nReplyLen);
        }
        EXPECT_EQ(row.bSuperProxy ? 1 : 0, SuperProxyConnectAccepted(chunk.Data(), chunk.Len()));
    }
}

// A CONNECT reply in which the proxy says it did not reach the target: its
// REP, whatever the handling would make of the rest.
TEST(Sock5Reply, ConnectRefusalNamesTheReplyCode)
{
    const struct Row {
        const char* pszName;
        Bytes reply;
        // 0 covers success, a wrong version and a chunk under two bytes alike, so it means "no
        // refusal read" and does not prove the tunnel is open. A REP of 0xFF must come back as
        // 255, not as a negative number.
        int nRep;
    } rows[] = {
        {"connection refused", {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, 5},
        {"not allowed by the rules, domain address", {0x05, 0x02, 0x00, 0x03, 0x01, 'x', 0, 0}, 2},
        {"REP 0xFF, undefined", {0x05, 0xFF, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, 255},
        {"REP and nothing behind", {0x05, 0x04}, 4},
        {"success", {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, 0},
        {"version 4 is no SOCKS5 refusal", {0x04, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, 0},
        {"one byte", {0x05}, 0},
        {"empty chunk", {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        const Chunk chunk(row.reply);
        EXPECT_EQ(row.nRep, Sock5ConnectRefusal(chunk.Data(), chunk.Len()));
    }
    EXPECT_EQ(0, Sock5ConnectRefusal(nullptr, 10));
}

TEST(Sock5Reply, CProxyConnectReplyLeavesTheTargetsBytes)
{
    // The target spoke at once: its first bytes share the reply's chunk.
    const Bytes replyAndData = Concat({{0x05, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x1F, 0x90}, Text("hello")});
    const Chunk chunk(replyAndData);
    Sock5ConnectReply reply;
    ASSERT_EQ(1, ExtractRequestReply(chunk.Data(), chunk.Len(), &reply));
    ASSERT_EQ(10, reply.nReplyLen);
    // The chunk holds 15 bytes and the reply takes 10, so the five behind nReplyLen are the
    // target's. A caller that dropped the rest of the chunk would lose them.
    EXPECT_EQ("hello", std::string(chunk.Data() + reply.nReplyLen, chunk.Len() - reply.nReplyLen));
    // The strict judge refuses the same chunk, since 15 bytes do not match the 10 of an IPv4
    // reply. It has to be given the reply alone, which is what CSock5ReplyReader cuts out.
    EXPECT_EQ(0, SuperProxyConnectAccepted(chunk.Data(), chunk.Len()));
}

TEST(Sock5Reply, NullOrNegativeLengthChunkIsRefused)
{
    const Chunk whole(Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    for (const char* pData : {static_cast<const char*>(nullptr), whole.Data()}) {
        // Each pass has one thing wrong: a null pointer with a plausible length of 10, then a
        // well-formed reply with length -1. A judge that checked just one of the two would fail
        // the other pass.
        const int nLen = pData ? -1 : 10;
        SCOPED_TRACE(pData ? "negative length" : "null data");
        unsigned char cSelected = 0xAA;
        Sock5ConnectReply reply;
        EXPECT_EQ(0, CProxyMethodAccepted(pData, nLen, 0x05));
        EXPECT_EQ(0, CProxyStatusAccepted(pData, nLen));
        EXPECT_EQ(0, ExtractRequestReply(pData, nLen, &reply));
        EXPECT_STREQ(kTooShort, reply.pszError);
        EXPECT_EQ(0, SuperProxyMethodAccepted(pData, nLen, &cSelected));
        EXPECT_EQ(0, SuperProxyStatusAccepted(pData, nLen));
        EXPECT_EQ(0, SuperProxyConnectAccepted(pData, nLen));
    }
}

// Each reply is gathered across receives, cut anywhere: the reader takes
// exactly the reply's bytes (its ATYP decides a CONNECT reply's length),
// never more, and leaves what follows for the host.
TEST(Sock5ReplyReader, GathersEachReplyHoweverItIsCut)
{
    struct Row {
        const char* pszName;
        CSock5ReplyReader::Reply eReply;
        Bytes reply;
    } rows[] = {
        {"method", CSock5ReplyReader::REPLY_METHOD, {0x05, 0x02}},
        {"status", CSock5ReplyReader::REPLY_STATUS, {0x01, 0x00}},
        {"CONNECT, IPv4", CSock5ReplyReader::REPLY_CONNECT, {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x1F, 0x90}},
        {"CONNECT, IPv6", CSock5ReplyReader::REPLY_CONNECT,
         {0x05, 0x00, 0x00, 0x04, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}},
        {"CONNECT, domain", CSock5ReplyReader::REPLY_CONNECT,
         {0x05, 0x00, 0x00, 0x03, 0x04, 'h', 'o', 's', 't', 0x1F, 0x90}},
        {"CONNECT, empty domain", CSock5ReplyReader::REPLY_CONNECT, {0x05, 0x00, 0x00, 0x03, 0x00, 0x1F, 0x90}},
        // No framing known: the four bytes are the reply, which no judge takes.
        {"CONNECT, unknown ATYP", CSock5ReplyReader::REPLY_CONNECT, {0x05, 0x00, 0x00, 0x07}},
    };
    const Bytes after = Text("banner");
    for (const Row& row : rows) {
        const Bytes stream = Concat({row.reply, after});
        // The cuts fall inside the reply, right behind it and inside the banner. The last one
        // leaves an empty second piece, so Feed is also called with length 0.
        for (size_t nCut = 1; nCut <= stream.size(); ++nCut) {
            SCOPED_TRACE(std::string(row.pszName) + ", cut at " + std::to_string(nCut));
            CSock5ReplyReader reader;
            reader.Start(row.eReply);
            Bytes rest;
            for (const Bytes& piece : {Bytes(stream.begin(), stream.begin() + nCut), Bytes(stream.begin() + nCut, stream.end())}) {
                const Chunk chunk(piece);
                const int nTaken = reader.Feed(chunk.Data(), chunk.Len());
                // Both bounds are asserted before nTaken is used as an iterator offset, since a
                // value outside the piece would make the next line read out of range.
                ASSERT_GE(nTaken, 0);
                ASSERT_LE(nTaken, chunk.Len());
                // What Feed did not take is collected from both pieces. With the two-byte method
                // reply cut at 5, the first Feed takes 2 and leaves "ban", the second takes 0 and
                // leaves "ner", and together they must be the whole banner.
                rest.insert(rest.end(), piece.begin() + nTaken, piece.end());
            }
            ASSERT_TRUE(reader.Whole());
            EXPECT_EQ(row.reply, Bytes(reader.Data(), reader.Data() + reader.Length()));
            EXPECT_EQ(after, rest);
        }
    }
    // Byte by byte, the longest reply: a 255-byte domain, 262 bytes in all.
    Bytes longest = {0x05, 0x00, 0x00, 0x03, 0xFF};
    longest.insert(longest.end(), 255, 'd');
    longest.push_back(0x00);
    longest.push_back(0x50);
    // 4 header bytes, 1 length byte, 255 of domain and 2 of port make 262. The reader must be able
    // to hold this much, since one length byte cannot announce a longer domain.
    ASSERT_EQ(static_cast<size_t>(SOCK5_REPLY_MAX_LEN), longest.size());
    CSock5ReplyReader reader;
    reader.Start(CSock5ReplyReader::REPLY_CONNECT);
    for (size_t i = 0; i < longest.size(); ++i) {
        // Checked before every byte, the last included, so the reader may not call the reply whole
        // while its length is still unknown or its port is incomplete.
        EXPECT_FALSE(reader.Whole());
        // The braces make a vector holding this one byte; parentheses would take its value as the
        // number of elements.
        const Chunk one(Bytes{longest[i]});
        EXPECT_EQ(1, reader.Feed(one.Data(), one.Len()));
    }
    ASSERT_TRUE(reader.Whole());
    // The reader's output meets the strict judge's demand for an exact length, which shows that
    // the two can be used one after the other.
    EXPECT_EQ(1, SuperProxyConnectAccepted(reader.Data(), reader.Length()));
    const Chunk more(Text("x"));
    EXPECT_EQ(0, reader.Feed(more.Data(), more.Len())) << "nothing beyond the reply";
    EXPECT_EQ(0, reader.Feed(nullptr, 5));
    // Start also discards the reply gathered before: the reader was whole a moment ago and must
    // not be so now.
    reader.Start(CSock5ReplyReader::REPLY_NONE);
    EXPECT_EQ(0, reader.Feed(more.Data(), more.Len())) << "no reply awaited";
    EXPECT_FALSE(reader.Whole());
}

// Reply and target data split behind the reply: the first chunk opens the
// tunnel and whatever of the data it holds is left over for the host.
TEST(Sock5Reply, CProxyReplyWithDataSplitBehindTheReply)
{
    const Bytes replyAndData = Concat({{0x05, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x1F, 0x90}, Text("data")});
    // The split starts at 10 because ExtractRequestReply refuses anything shorter. From there to
    // 14 the head holds none to all four of the data bytes: at 12, for example, "da" is left over.
    for (size_t nSplit = 10; nSplit <= replyAndData.size(); ++nSplit) {
        SCOPED_TRACE(nSplit);
        const Chunk head(Bytes(replyAndData.begin(), replyAndData.begin() + nSplit));
        Sock5ConnectReply reply;
        ASSERT_EQ(1, ExtractRequestReply(head.Data(), head.Len(), &reply));
        EXPECT_EQ(std::string("data", nSplit - 10),
                  std::string(head.Data() + reply.nReplyLen, head.Len() - reply.nReplyLen));
    }
}

}  // namespace

namespace {

// The target as the proxy is to resolve it: the address type follows the
// text, and nothing is looked up.
TEST(Sock5ConnectByName, AddressTypeFollowsTheText)
{
    struct Row {
        const char* pszHost;
        Bytes expected;
    } rows[] = {
        {"10.1.2.3", {0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x01, 0xBB}},
        {"www.example", Concat({{0x05, 0x01, 0x00, 0x03, 11}, Text("www.example"), {0x01, 0xBB}})},
        // Not dotted quads: names.
        {"1.2.3", Concat({{0x05, 0x01, 0x00, 0x03, 5}, Text("1.2.3"), {0x01, 0xBB}})},
        {"01.2.3.4", Concat({{0x05, 0x01, 0x00, 0x03, 8}, Text("01.2.3.4"), {0x01, 0xBB}})},
        {"256.1.1.1", Concat({{0x05, 0x01, 0x00, 0x03, 9}, Text("256.1.1.1"), {0x01, 0xBB}})},
        {"::1", {0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}},
        {"[fe80::a:b]", {0x05, 0x01, 0x00, 0x04, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0x0B, 0x01, 0xBB}},
        {"1:2:3:4:5:6:7:8", {0x05, 0x01, 0x00, 0x04, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0x01, 0xBB}},
        {"::ffff:1.2.3.4", {0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 0x01, 0xBB}},
        // Broken IPv6 texts go as names; the proxy judges them.
        {"1::2::3", Concat({{0x05, 0x01, 0x00, 0x03, 7}, Text("1::2::3"), {0x01, 0xBB}})},
        {"1:2:3:4:5:6:7:8:9", Concat({{0x05, 0x01, 0x00, 0x03, 17}, Text("1:2:3:4:5:6:7:8:9"), {0x01, 0xBB}})},
    };
    for (const Row& row : rows) {
        Sock5Request request;
        ASSERT_EQ(BuildConnectByName(row.pszHost, 443, &request), 1) << row.pszHost;
        EXPECT_EQ(Sent(request), row.expected) << row.pszHost;
    }
    Sock5Request request;
    const std::string longest(255, 'a');
    ASSERT_EQ(BuildConnectByName(longest.c_str(), 1, &request), 1);
    EXPECT_EQ(request.nLen, 4 + 1 + 255 + 2);
    // The same request object still holds the 262-byte build from above, so the nLen of 0 checked
    // next shows that a refusal clears an earlier result.
    EXPECT_EQ(BuildConnectByName(std::string(256, 'a').c_str(), 1, &request), 0);
    EXPECT_EQ(request.nLen, 0);
    // An empty host and port 0 are refused here just as BuildSubConferInfo refuses them.
    EXPECT_EQ(BuildConnectByName("", 1, &request), 0);
    EXPECT_EQ(BuildConnectByName("a", 0, &request), 0);
}

}  // namespace
