#include "httpproxy/ConnectRequest.h"

#include <cstring>

#include "httpproxy/AsciiText.h"
#include "httpproxy/Base64.h"
#include "tunnel/FieldText.h"

namespace {

// Has to be appended last: its closing empty line ends the header block, so a header added after
// it would no longer belong to the request.
const char kRequestTail[] =
    "Accept: */*\r\n"
    "Content-Type: text/html\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "Content-length: 0\r\n"
    "\r\n";

const char kMask[] = "***";

// Credentials and tokens are only ever Base64: anything else could end
// their header line early.
bool IsBase64Text(const CSecretText& text)
{
    // An empty text passes, so a caller that needs a token must test for that itself. "=" is let
    // through by hand because Base64Value gives -1 for it.
    for (size_t i = 0; i < text.Size(); ++i) {
        char c = text.Data()[i];
        if (c != '=' && Base64Value((unsigned char)c) < 0)
            return false;
    }
    return true;
}

// An IPv6 literal goes in brackets ("[::1]:443"), as RFC 7230 writes it.
bool AppendHostAndPort(CSecretText& text, const char* pszHost, size_t nHost, unsigned short ushPort)
{
    const bool bBracket = std::memchr(pszHost, ':', nHost) != nullptr && pszHost[0] != '[';
    return (!bBracket || text.Append('[')) && text.Append(pszHost, nHost) && (!bBracket || text.Append(']')) &&
           text.Append(':') && text.AppendDecimal(ushPort);
}

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n"
bool AppendRequestHead(CSecretText& request, const char* pszHost, size_t nHost, unsigned short ushPort)
{
    return request.Append("CONNECT ") && AppendHostAndPort(request, pszHost, nHost, ushPort) &&
           request.Append(" HTTP/1.1\r\nHost: ") && AppendHostAndPort(request, pszHost, nHost, ushPort) &&
           request.Append("\r\n");
}

// Nothing half built is ever sent: a refused request is left empty.
bool Refuse(CSecretText& request)
{
    request.Clear();
    return false;
}

} // namespace

bool IsRequestHostText(const char* pszHost)
{
    if (pszHost == nullptr || pszHost[0] == '\0')
        return false;
    size_t n = 0;
    for (const char* p = pszHost; *p != '\0'; ++p, ++n) {
        unsigned char c = (unsigned char)*p;
        // n counts the characters before this one, so 259 characters pass (the last has n = 258)
        // and a 260th is refused. The unsigned type keeps bytes of 0x80 and above from comparing
        // as negative and failing the blank test.
        if (c <= 0x20 || c == 0x7F || n >= REQUEST_HOST_MAX_CHARS)
            return false;
    }
    return true;
}

bool BuildNoneRequest(const char* pszHost, unsigned short ushPort, CSecretText& request)
{
    request.Clear();
    if (!IsRequestHostText(pszHost))
        return false;
    if (!AppendRequestHead(request, pszHost, std::strlen(pszHost), ushPort) || !request.Append(kRequestTail))
        return Refuse(request);
    return true;
}

bool BuildBasicRequest(const char* pszHost, unsigned short ushPort, const CSecretText& credentials,
                       CSecretText& request)
{
    // Clearing comes before the checks so that an early return also leaves the request empty. It
    // also means request and credentials must be different objects.
    request.Clear();
    if (!IsRequestHostText(pszHost) || !IsBase64Text(credentials))
        return false;
    if (!AppendRequestHead(request, pszHost, std::strlen(pszHost), ushPort) ||
        !request.Append("Proxy-Authorization: Basic ") || !request.Append(credentials.Data(), credentials.Size()) ||
        !request.Append("\r\n") || !request.Append(kRequestTail))
        return Refuse(request);
    return true;
}

bool BuildNtlmRequest(const char* pszHost, unsigned short ushPort, const CSecretText& token, CSecretText& request)
{
    request.Clear();
    // The whole host is checked, not just the part sent: a blank at position 40 still refuses the
    // request.
    if (!IsRequestHostText(pszHost) || !IsBase64Text(token))
        return false;
    // Both NTLM requests name the target by its short host (a 32-byte text).
    size_t nShort = strnlen(pszHost, NTLM_SHORT_HOST_CHARS);
    if (!AppendRequestHead(request, pszHost, nShort, ushPort) || !request.Append("Proxy-Authorization: NTLM ") ||
        !request.Append(token.Data(), token.Size()) || !request.Append("\r\n") || !request.Append(kRequestTail))
        return Refuse(request);
    return true;
}

bool BuildNegotiateRequest(const char* pszHost, unsigned short ushPort, const CSecretText& token,
                           CSecretText& request)
{
    request.Clear();
    if (!IsRequestHostText(pszHost) || token.Empty() || !IsBase64Text(token))
        return false;
    if (!AppendRequestHead(request, pszHost, strlen(pszHost), ushPort) ||
        !request.Append("Proxy-Authorization: Negotiate ") || !request.Append(token.Data(), token.Size()) ||
        !request.Append("\r\n") || !request.Append(kRequestTail))
        return Refuse(request);
    return true;
}

bool AppendBase64(const void* pSrc, size_t nSrcLen, CSecretText& text)
{
    // Keeps the casts to int in range: 0x3FFFFFFF bytes encode to 1431655764 characters, which
    // still fits an int.
    if (nSrcLen > 0x3FFFFFFF)
        return false;
    int nEncoded = Base64EncodedLength(static_cast<int>(nSrcLen));
    // Room must be reserved before Tail() is used, since the encoder writes there directly; 5
    // bytes need 8 characters.
    if (nEncoded < 0 || !text.ReserveMore(static_cast<size_t>(nEncoded)))
        return false;
    int nWritten = 0;
    static const unsigned char kNone = 0;
    // Base64Encode refuses a null pointer even for length 0, so an empty source gets a valid
    // address that is never read.
    const unsigned char* pBytes = nSrcLen > 0 ? static_cast<const unsigned char*>(pSrc) : &kNone;
    if (!Base64Encode(pBytes, static_cast<int>(nSrcLen), text.Tail(), &nWritten))
        return false;
    text.Grow(static_cast<size_t>(nWritten));
    return true;
}

bool BuildBasicCredentials(const PROXYINFO& info, CSecretText& credentials)
{
    credentials.Clear();
    size_t nUser = FieldTextLength(info.szUserName, sizeof(info.szUserName));
    size_t nPassword = FieldTextLength(info.szPassword, sizeof(info.szPassword));
    // A length equal to the field size means no NUL was found: 259 characters pass, 260 are
    // refused.
    if (nUser == sizeof(info.szUserName) || nPassword == sizeof(info.szPassword))
        return false;
    CSecretText joined;  // user:password, wiped when it goes
    // The colon is always there, so two empty fields still give the non-empty credentials "Og==".
    if (!joined.Append(info.szUserName, nUser) || !joined.Append(':') || !joined.Append(info.szPassword, nPassword) ||
        !AppendBase64(joined.Data(), joined.Size(), credentials))
        return Refuse(credentials);
    return true;
}

// Each call judges c and also advances the line state. In "Proxy-Authorization: Basic dXNl" the
// colon selects the auth path, "B" enters the scheme, the blank after "Basic" ends it, and "d" is
// the first masked byte.
bool CAuthValueMask::IsMasked(char c)
{
    // Line breaks are shown; only LF starts a new line, so a stray CR
    // inside a value does not uncover its rest.
    if (c == '\n') {
        Reset();
        return false;
    }
    if (c == '\r')
        return false;
    switch (m_eState) {
    case LINE_NAME:
        if (c == ':') {
            bool bAuth = EqualsNoCase(m_achName, m_nName, "Proxy-Authorization") ||
                         EqualsNoCase(m_achName, m_nName, "Proxy-Authenticate");
            m_eState = bAuth ? LINE_BEFORE_SCHEME : LINE_PLAIN;
        } else if (m_nName < MAX_NAME) {
            m_achName[m_nName++] = c;
        } else {
            // The 33rd character of a name without a colon makes the line plain until the next LF;
            // the longer auth name has only 19.
            m_eState = LINE_PLAIN;
        }
        return false;
    case LINE_BEFORE_SCHEME:
        if (c != ' ' && c != '\t')
            m_eState = LINE_SCHEME;
        return false;
    case LINE_SCHEME:
        // A scheme with nothing after it, as in "Negotiate" and a line break, never reaches the
        // value states and is shown whole.
        if (c == ' ' || c == '\t')
            m_eState = LINE_BEFORE_VALUE;
        return false;
    case LINE_BEFORE_VALUE:
        // Only blanks stand between scheme and value; anything else is
        // value and hidden, even if it is no token character.
        if (c == ' ')
            return false;
        m_eState = LINE_VALUE;
        return true;
    case LINE_VALUE:
        return true;
    case LINE_PLAIN:
        return false;
    }
    return false;
}

void CAuthValueMask::Reset()
{
    m_eState = LINE_NAME;
    // Resetting the length is enough, as old characters in m_achName are not compared beyond
    // m_nName.
    m_nName = 0;
}

size_t MaskAuthValues(const char* pText, size_t nLen, char* pOut, size_t nOutSize)
{
    if (pOut == nullptr || nOutSize == 0)
        return 0;
    size_t nOut = 0;
    // Terminated before pText is tested, so a null text still leaves a valid empty string.
    pOut[0] = '\0';
    if (pText == nullptr)
        return 0;
    // Bytes, or the mask, while they fit whole.
    auto put = [&](const char* p, size_t n) {
        // nOut never passes nOutSize - 1, so the subtraction cannot wrap. With nOutSize 5 and 2
        // characters written, the mask is cut to 2 asterisks.
        if (n > nOutSize - 1 - nOut)
            n = nOutSize - 1 - nOut;
        std::memcpy(pOut + nOut, p, n);
        nOut += n;
    };
    CAuthValueMask mask;
    bool bInMask = false;
    for (size_t i = 0; i < nLen && pText[i] != '\0' && nOut < nOutSize - 1; ++i) {
        bool bMasked = mask.IsMasked(pText[i]);
        // Only the first byte of a masked run writes the mask. A CR inside a value is shown and
        // ends the run, so the bytes after it produce a second mask.
        if (bMasked && !bInMask)
            put(kMask, sizeof(kMask) - 1);
        else if (!bMasked)
            put(&pText[i], 1);
        bInMask = bMasked;
    }
    pOut[nOut] = '\0';
    return nOut;
}
