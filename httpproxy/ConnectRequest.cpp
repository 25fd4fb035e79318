#include "httpproxy/ConnectRequest.h"

#include <cstring>

#include "httpproxy/AsciiText.h"
#include "httpproxy/Base64.h"

namespace {

const char kRequestTail[] =
    "Accept: */*\r\n"
    "Content-Type: text/html\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "Content-length: 0\r\n"
    "\r\n";

const char kMask[] = "***";

// A host goes into the request line as is: a blank, CR, LF or other control
// byte would end the line or the header early.
bool IsHostText(const char* pszHost)
{
    if (pszHost == nullptr || pszHost[0] == '\0')
        return false;
    for (const char* p = pszHost; *p != '\0'; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Credentials and tokens are only ever Base64: anything else could end
// their header line early.
bool IsBase64Text(const std::string& strText)
{
    for (char c : strText) {
        if (c != '=' && Base64Value((unsigned char)c) < 0)
            return false;
    }
    return true;
}

std::string HostAndPort(const char* pszHost, unsigned short ushPort)
{
    return std::string(pszHost) + ":" + std::to_string(ushPort);
}

// Longer names than this are no auth header; keeps the name buffer small.
const size_t kMaxAuthHeaderName = 32;

} // namespace

bool BuildNoneRequest(const char* pszHost, unsigned short ushPort, std::string& strRequest)
{
    strRequest.clear();
    if (!IsHostText(pszHost))
        return false;
    strRequest = "CONNECT " + HostAndPort(pszHost, ushPort) + " HTTP/1.1\r\n" + kRequestTail;
    return true;
}

bool BuildBasicRequest(const char* pszHost, unsigned short ushPort, const std::string& strCredentials,
                       std::string& strRequest)
{
    strRequest.clear();
    if (!IsHostText(pszHost) || !IsBase64Text(strCredentials))
        return false;
    strRequest = "CONNECT " + HostAndPort(pszHost, ushPort) + " HTTP/1.1\r\n" +
                 "Proxy-Authorization: Basic " + strCredentials + "\r\n" + kRequestTail;
    return true;
}

bool BuildNtlmRequest(const char* pszHost, unsigned short ushPort, const std::string& strToken,
                      std::string& strRequest)
{
    strRequest.clear();
    if (pszHost == nullptr)
        return false;
    // Both NTLM requests name the target by its short host (a 32-byte text).
    std::string strShortHost(pszHost, strnlen(pszHost, NTLM_SHORT_HOST_CHARS));
    if (!IsHostText(strShortHost.c_str()) || !IsBase64Text(strToken))
        return false;
    std::string strTarget = HostAndPort(strShortHost.c_str(), ushPort);
    strRequest = "CONNECT " + strTarget + " HTTP/1.1\r\n" +
                 "Host: " + strTarget + "\r\n" +
                 "Proxy-Authorization: NTLM " + strToken + "\r\n" + kRequestTail;
    return true;
}

bool BuildBasicCredentials(const PROXYINFO& info, std::string& strCredentials)
{
    strCredentials.clear();
    size_t nUser = strnlen(info.szUserName, sizeof(info.szUserName));
    size_t nPassword = strnlen(info.szPassword, sizeof(info.szPassword));
    if (nUser == sizeof(info.szUserName) || nPassword == sizeof(info.szPassword))
        return false;
    std::string strJoined = std::string(info.szUserName, nUser) + ":" + std::string(info.szPassword, nPassword);
    strCredentials = Base64EncodeText(strJoined.data(), strJoined.size());
    return true;
}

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
            bool bAuth = EqualsNoCase(m_strName, "Proxy-Authorization") || EqualsNoCase(m_strName, "Proxy-Authenticate");
            m_eState = bAuth ? LINE_BEFORE_SCHEME : LINE_PLAIN;
        } else if (m_strName.size() < kMaxAuthHeaderName) {
            m_strName += c;
        } else {
            m_eState = LINE_PLAIN;
        }
        return false;
    case LINE_BEFORE_SCHEME:
        if (c != ' ' && c != '\t')
            m_eState = LINE_SCHEME;
        return false;
    case LINE_SCHEME:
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
    m_strName.clear();
}

std::string MaskAuthValues(const char* pText, size_t nLen)
{
    std::string strOut;
    if (pText == nullptr)
        return strOut;
    CAuthValueMask mask;
    bool bInMask = false;
    for (size_t i = 0; i < nLen && pText[i] != '\0'; ++i) {
        bool bMasked = mask.IsMasked(pText[i]);
        if (bMasked && !bInMask)
            strOut += kMask;
        else if (!bMasked)
            strOut += pText[i];
        bInMask = bMasked;
    }
    return strOut;
}
