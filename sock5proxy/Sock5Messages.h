// The SOCKS5 negotiation's messages (RFC 1928, RFC 1929 username/password)
// as CSock5Proxy builds and judges them. No Windows header: this builds
// natively too, for the sanitized tests and the fuzzer.
//
// The tunnel has two handlings of the negotiation:
//   CProxy (mode 1)     offers the proxy one method and judges leniently;
//   SuperProxy (mode 2) offers both methods and judges by exact length.
// Both handlings' judges are here; what the tunnel does after a verdict
// (next step, retry, events to the host) stays in CSock5Proxy.
//
// A reply is judged once it is whole, however the receives cut it
// (CSock5ReplyReader gathers it); a chunk is not NUL-terminated and nothing
// reads past its last byte, whatever the handling.
#pragma once

#include <cstdint>

#include "module/ProxyInfo.h"

enum : unsigned char {
    SOCK5_VERSION = 0x05,           // VER of every RFC 1928 message
    SOCK5_AUTH_NONE = 0x00,         // METHOD: no authentication required
    SOCK5_AUTH_USERPASS = 0x02,     // METHOD: username/password (RFC 1929)
    SOCK5_USERPASS_VERSION = 0x01,  // VER of the username/password request
    SOCK5_USERPASS_SUCCESS = 0x00,  // STATUS: credentials accepted
    SOCK5_CMD_CONNECT = 0x01,       // CMD of the CONNECT request
    SOCK5_REP_SUCCEEDED = 0x00,     // REP: the proxy reached the target
    SOCK5_ATYP_IPV4 = 0x01,
    SOCK5_ATYP_DOMAIN = 0x03,
    SOCK5_ATYP_IPV6 = 0x04,
};

enum {
    SOCK5_CPROXY_GREETING_LEN = 3,
    SOCK5_SUPERPROXY_GREETING_LEN = 4,
    SOCK5_CONNECT_REQUEST_LEN = 10,
    SOCK5_CONNECT_REPLY_LEN = 10,     // the IPv4 form
    SOCK5_METHOD_REPLY_LEN = 2,
    SOCK5_STATUS_REPLY_LEN = 2,
    // 4 + a length byte + a 255-byte domain name + 2 bytes of port.
    SOCK5_REPLY_MAX_LEN = 262,
    // ULEN and PLEN are single bytes: longer credentials cannot be carried.
    SOCK5_CREDENTIAL_MAX_LEN = 255,
    SOCK5_USERPASS_REQUEST_MAX_LEN = 3 + 2 * SOCK5_CREDENTIAL_MAX_LEN,
};

// One request, ready to be handed whole to one Send(achData, nLen) call.
// It may carry credentials: it wipes itself when it goes.
struct Sock5Request {
    char achData[SOCK5_USERPASS_REQUEST_MAX_LEN];
    int nLen;

    Sock5Request() : nLen(0) {}
    ~Sock5Request() { Wipe(); }
    Sock5Request(const Sock5Request&) = delete;
    Sock5Request& operator=(const Sock5Request&) = delete;
    void Wipe();
};

// --- Requests, tunnel to proxy ---------------------------------------------
// A builder that returns 0 has found its precondition broken: the request
// is left empty (nLen 0) and nothing is to be sent.

// METHOD that the CProxy greeting offers, for m_cAuthMethod: username/
// password when the record names a user (any non-zero first byte), else
// no authentication.
unsigned char CProxyAuthMethod(const PROXYINFO& proxyInfo);

// The 3-byte CProxy greeting offering cAuthMethod alone.
void BuildCProxyConferInfo(unsigned char cAuthMethod, Sock5Request* pRequest);

// The 4-byte SuperProxy greeting; the same whatever the record holds.
void BuildSuperProxyConferInfo(Sock5Request* pRequest);

// The username/password request of the CProxy handling: empty texts give
// a zero length byte and no bytes behind it. Returns 0 when the user name
// or the password is longer than 255 bytes (or not terminated in its field).
int BuildCProxyUsernamePassword(const PROXYINFO& proxyInfo, Sock5Request* pRequest);

// The username/password request of SendProxyUsernamePassword (SuperProxy
// handling). Returns 0 unless user name and password are 1 to 255 bytes.
int BuildProxyUsernamePassword(const PROXYINFO& proxyInfo, Sock5Request* pRequest);

// The IPv4 CONNECT request of SendSubConferInfo. ulHostIP is in network
// byte order (as inet_addr and the resolver give it), ushPort in host byte
// order. Returns 0 when pszHost (m_szHost) is null or empty or ushPort is 0.
int BuildSubConferInfo(const char* pszHost, uint16_t ushPort, uint32_t ulHostIP,
                       Sock5Request* pRequest);

// The CONNECT request with the target as given, for a proxy that resolves
// names itself:
//   +----+-----+-------+------+----------+----------+
//   |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
//   +----+-----+-------+------+----------+----------+
//   | 1  |  1  | X'00' |  1   | Variable |    2     |
//   +----+-----+-------+------+----------+----------+
// A dotted IPv4 literal goes as ATYP 01 (4 bytes), an IPv6 literal (with
// or without brackets) as ATYP 04 (16 bytes), anything else as ATYP 03: a
// length byte and the name. Returns 0 for no host, a name over 255 bytes
// or port 0.
int BuildConnectByName(const char* pszHost, uint16_t ushPort, Sock5Request* pRequest);

// Text to address, for the literals above; 1 when the whole text is one.
int ParseIpv4Literal(const char* pszText, unsigned char (&abAddr)[4]);
int ParseIpv6Literal(const char* pszText, unsigned char (&abAddr)[16]);

// --- Replies of the CProxy handling (OnCProxyReceived) ---------------------
// Each returns 1 when the chunk is accepted, 0 when it is refused. A chunk
// too short for the bytes a test reads is refused.

// SOCK5_STEP1: VER 0x05 and the METHOD that the greeting offered.
int CProxyMethodAccepted(const char* pData, int nLen, unsigned char cAuthMethod);

// SOCK5_STEP2: STATUS 0x00; the version byte is not looked at.
int CProxyStatusAccepted(const char* pData, int nLen);

// What ExtractRequestReply found in a CONNECT reply chunk.
struct Sock5ConnectReply {
    // Refused: the error line the tunnel writes, else null.
    const char* pszError;
    // Accepted: how many bytes of the chunk the reply took
    // (SOCK5_CONNECT_REPLY_LEN). The bytes behind them already belong to
    // the target: the tunnel hands them to the host after its
    // OnConnectSuccess. Refused: 0.
    int nReplyLen;
};

// SOCK5_STEP3: accepts a chunk of at least 10 bytes beginning 05 00 00 01.
// Returns 1 or 0 and fills *pReply either way.
int ExtractRequestReply(const char* pData, int nLen, Sock5ConnectReply* pReply);

// --- Replies of the SuperProxy handling (OnReceived) -----------------------

// SOCK5_STEP1: exactly 2 bytes, VER 0x05. On acceptance *pcMethod is the
// proxy's METHOD, which selects the next request (0x02 username/password,
// 0x00 CONNECT, anything else nothing); on refusal it is left alone.
int SuperProxyMethodAccepted(const char* pData, int nLen, unsigned char* pcMethod);

// SOCK5_STEP2: exactly 05 00. These proxies answer the sub-negotiation with
// VER 0x05, not the 0x01 of RFC 1929.
int SuperProxyStatusAccepted(const char* pData, int nLen);

// SOCK5_STEP3: a whole reply (as CSock5ReplyReader frames it) beginning
// 05 00 00 with ATYP 0x01, 0x03 or 0x04.
int SuperProxyConnectAccepted(const char* pData, int nLen);

// --- The CONNECT reply's refusal, either handling ---------------------------

// SOCK5_STEP3: a reply in which the proxy says that it did not reach the
// target (VER 0x05, REP other than 0x00):
//   +----+-----+-------+------+----------+----------+
//   |VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
//   +----+-----+-------+------+----------+----------+
// Returns that REP (1 to 255), else 0 (a success, or no SOCKS5 reply).
int Sock5ConnectRefusal(const char* pData, int nLen);

// --- Gathering a reply across receives -------------------------------------

// Gathers the one reply the tunnel waits for from the chunks of the proxy
// connection, never more than that reply's bytes:
//
//   method selection   VER METHOD                          2 bytes
//   status             VER STATUS                          2 bytes
//   CONNECT reply      VER REP RSV ATYP BND.ADDR BND.PORT  4 + address + 2:
//                      ATYP 01: 4 bytes, 04: 16 bytes, 03: a length byte
//                      and that many; any other ATYP: the reply ends
//                      after its 4 bytes (no judge accepts it)
//
//   reader.Start(CSock5ReplyReader::REPLY_METHOD);
//   ...
//   int nTaken = reader.Feed(pData, nLen);   // bytes of the chunk it took
//   if (reader.Whole()) judge reader.Data(), reader.Length();
//                       pData + nTaken .. pData + nLen are not the reply's
class CSock5ReplyReader {
public:
    enum Reply { REPLY_NONE, REPLY_METHOD, REPLY_STATUS, REPLY_CONNECT };

    CSock5ReplyReader() { Start(REPLY_NONE); }
    ~CSock5ReplyReader() { Start(REPLY_NONE); }

    // Begins the reply; what was gathered before is wiped.
    void Start(Reply eReply);

    // Takes from pData[0..nLen) the bytes the reply still lacks and returns
    // how many it took (0 for a null chunk, or once the reply is whole).
    int Feed(const char* pData, int nLen);

    bool Whole() const { return m_eReply != REPLY_NONE && m_nLen == NeededLength(); }
    const char* Data() const { return reinterpret_cast<const char*>(m_achData); }
    int Length() const { return m_nLen; }

private:
    // The reply's length as far as its bytes so far tell it.
    int NeededLength() const;

    Reply m_eReply;
    int m_nLen;
    unsigned char m_achData[SOCK5_REPLY_MAX_LEN];
};
