// The CONNECT requests the HTTP tunnel sends to the proxy, one per
// authentication method, and their trace texts. Each request is built into
// a text sized to fit it, so the bytes on the wire always have the full
// format; a builder that cannot keep the format, or cannot get memory,
// refuses (returns false and leaves the request empty), and the caller
// sends nothing. Requests and credentials are secret texts: wiped when
// they go.
#pragma once

#include <cstddef>

#include "tunnel/SecretText.h"
#include "module/ProxyInfo.h"

// Authentication method of an attempt (CHttpProxy::m_iAuthMethod).
enum {
    AUTH_UNKNOWN = 0,
    AUTH_NONE = 1,
    AUTH_BASE = 2,
    AUTH_NTLM = 3,
    AUTH_NEGOTIATE = 4,  // SPNEGO through SSPI: Kerberos, or NTLM inside it
};

// Progress of the NTLM exchange of an attempt (CHttpProxy::m_iNtlmStep).
enum {
    AUTH_NTLM_NOSTEP = 10,
    AUTH_NTLM_STEP1 = 11,
    AUTH_NTLM_STEP2 = 12,
};

// Progress of the Negotiate exchange of an attempt: as many legs as the
// proxy asks for, each a request with a token, on the same connection.
enum {
    AUTH_NEGOTIATE_NOSTEP = 20,  // no Negotiate request sent in this attempt
    AUTH_NEGOTIATE_LEG = 21,     // a request with a token has been sent; its reply is awaited
};

// A target host that can be written into a request: 1 to 259 bytes, none
// of them a blank, a control byte or DEL (they would end the request line
// or a header early).
enum { REQUEST_HOST_MAX_CHARS = 259 };
bool IsRequestHostText(const char* pszHost);

// AUTH_NONE, host and port of the target (a name the proxy resolves, or
// dotted text), port in decimal; the Host line names the same (HTTP/1.1
// requires one, and proxies such as Apache's refuse a CONNECT without it):
//
//   CONNECT <host>:<port> HTTP/1.1\r\n
//   Host: <host>:<port>\r\n
//   Accept: */*\r\n
//   Content-Type: text/html\r\n
//   Proxy-Connection: Keep-Alive\r\n
//   Content-length: 0\r\n                  (lower-case l, as proxies have seen it)
//   \r\n
//
// Refused: a host that IsRequestHostText refuses.
bool BuildNoneRequest(const char* pszHost, unsigned short ushPort, CSecretText& request);

// AUTH_BASE, with the credentials text of BuildBasicCredentials:
//
//   CONNECT <host>:<port> HTTP/1.1\r\n
//   Host: <host>:<port>\r\n
//   Proxy-Authorization: Basic <credentials>\r\n
//   Accept: */*\r\n
//   Content-Type: text/html\r\n
//   Proxy-Connection: Keep-Alive\r\n
//   Content-length: 0\r\n
//   \r\n
//
// Refused: the host as above, or credentials that are not Base64 text.
bool BuildBasicRequest(const char* pszHost, unsigned short ushPort, const CSecretText& credentials,
                       CSecretText& request);

// The short host of the NTLM requests: the target host's first 31 characters.
enum { NTLM_SHORT_HOST_CHARS = 31 };

// AUTH_NTLM, both the negotiate and the authenticate request, with the
// Base64 token text; the short host goes into both places:
//
//   CONNECT <short host>:<port> HTTP/1.1\r\n
//   Host: <short host>:<port>\r\n
//   Proxy-Authorization: NTLM <token>\r\n
//   Accept: */*\r\n
//   Content-Type: text/html\r\n
//   Proxy-Connection: Keep-Alive\r\n
//   Content-length: 0\r\n
//   \r\n
//
// Refused: the host as above, or a token that is not Base64 text.
bool BuildNtlmRequest(const char* pszHost, unsigned short ushPort, const CSecretText& token, CSecretText& request);

// AUTH_NEGOTIATE, every leg, with the Base64 token text of that leg; the
// whole target host, as in the none and Basic requests:
//
//   CONNECT <host>:<port> HTTP/1.1\r\n
//   Host: <host>:<port>\r\n
//   Proxy-Authorization: Negotiate <token>\r\n
//   Accept: */*\r\n
//   Content-Type: text/html\r\n
//   Proxy-Connection: Keep-Alive\r\n
//   Content-length: 0\r\n
//   \r\n
//
// Refused: the host as above, or a token that is empty or not Base64 text.
bool BuildNegotiateRequest(const char* pszHost, unsigned short ushPort, const CSecretText& token,
                           CSecretText& request);

// The Basic credentials: Base64 of user name, colon, password
//
//   base64( <szUserName> ":" <szPassword> )
//
// taken whole from the record (each field up to 259 characters). Refused
// when either field has no NUL inside its 260 bytes: a cut credential is
// never sent.
bool BuildBasicCredentials(const PROXYINFO& info, CSecretText& credentials);

// Appends the Base64 form of pSrc[0..nSrcLen) (Base64Encode's) to text.
bool AppendBase64(const void* pSrc, size_t nSrcLen, CSecretText& text);

// Tells, byte by byte, which bytes of a text are credential or token values
// that a trace line must not show: the rest of a "Proxy-Authorization:" or
// "Proxy-Authenticate:" line (header name in any case) after its scheme word.
//
//   Proxy-Authorization: Basic dXNlcjpwYXNz\r\n
//   |--- shown ----------------|-- masked --|shown
//
// State carries over between calls, so a text that arrives in pieces is
// masked the same as when it comes whole.
class CAuthValueMask {
public:
    // True when c belongs to a value to mask. Call for every byte in order.
    bool IsMasked(char c);
    // At the start of a new text.
    void Reset();

private:
    // Longer names than this are no auth header.
    enum { MAX_NAME = 32 };
    enum LineState { LINE_NAME, LINE_BEFORE_SCHEME, LINE_SCHEME, LINE_BEFORE_VALUE, LINE_VALUE, LINE_PLAIN };
    LineState m_eState = LINE_NAME;
    char m_achName[MAX_NAME] = {};
    size_t m_nName = 0;
};

// The text with each masked run replaced by "***" (the value's length is
// not shown either), into pOut of nOutSize bytes: at most nOutSize - 1
// characters and a NUL, cut where it does not fit. Stops at the first NUL,
// like a trace line. Returns the characters written.
size_t MaskAuthValues(const char* pText, size_t nLen, char* pOut, size_t nOutSize);

// A masked text for a trace line, in fixed storage of a line's length.
class CMaskedText {
public:
    enum { MAX_CHARS = 1023 };
    CMaskedText(const char* pText, size_t nLen) { MaskAuthValues(pText, nLen, m_sz, sizeof(m_sz)); }
    explicit CMaskedText(const CSecretText& text) { MaskAuthValues(text.Data(), text.Size(), m_sz, sizeof(m_sz)); }
    const char* Text() const { return m_sz; }

private:
    char m_sz[MAX_CHARS + 1];
};
