#include "sock5proxy/Sock5Messages.h"

#include <cstring>

#include "tunnel/FieldText.h"

namespace {

// Reads a chunk's bytes as octets; chars above 0x7F would compare negative.
const unsigned char* Octets(const char* pData)
{
    return reinterpret_cast<const unsigned char*>(pData);
}

// A missing NUL makes the text as long as its field: too long to carry.
int FieldTextLen(const char* pszField, size_t nWidth)
{
    return static_cast<int>(FieldTextLength(pszField, nWidth));
}

void ClearRequest(Sock5Request* pRequest)
{
    pRequest->Wipe();
}

/* +----+------+----------+------+----------+
   |VER | ULEN |  UNAME   | PLEN |  PASSWD  |
   +----+------+----------+------+----------+
   | 1  |  1   | 0 to 255 |  1   | 0 to 255 |
   +----+------+----------+------+----------+
   VER 0x01; UNAME and PASSWD without their NUL. The caller has checked that
   both lengths fit their length bytes. */
void WriteUsernamePassword(const char* pszUser, int nUserLen, const char* pszPassword,
                           int nPasswordLen, Sock5Request* pRequest)
{
    char* p = pRequest->achData;
    *p++ = static_cast<char>(SOCK5_USERPASS_VERSION);
    *p++ = static_cast<char>(nUserLen);
    std::memcpy(p, pszUser, static_cast<size_t>(nUserLen));
    p += nUserLen;
    *p++ = static_cast<char>(nPasswordLen);
    std::memcpy(p, pszPassword, static_cast<size_t>(nPasswordLen));
    p += nPasswordLen;
    pRequest->nLen = static_cast<int>(p - pRequest->achData);
}

const char* const kReplyTooShort = "ExtractRequestReply fail! (buf_len<1+1+1+1+4+2)";
const char* const kReplyBadVer = "ExtractRequestReply fail! VER!=0x05) ";
const char* const kReplyBadRep = "ExtractRequestReply fail! REP!=0x00";
const char* const kReplyBadRsv = "ExtractRequestReply fail! RSV!=0x00";
const char* const kReplyBadAtyp = "ExtractRequestReply fail! ATYP!=0x01";

}  // namespace

void Sock5Request::Wipe()
{
    WipeBytes(achData, sizeof(achData));
    nLen = 0;
}

unsigned char CProxyAuthMethod(const PROXYINFO& proxyInfo)
{
    return proxyInfo.szUserName[0] != '\0' ? SOCK5_AUTH_USERPASS : SOCK5_AUTH_NONE;
}

/* CProxy greeting, one method offered:
   +----+----------+----------+
   |VER | NMETHODS | METHOD   |
   +----+----------+----------+
   |0x05|   0x01   |0x00/0x02 |
   +----+----------+----------+ */
void BuildCProxyConferInfo(unsigned char cAuthMethod, Sock5Request* pRequest)
{
    pRequest->achData[0] = static_cast<char>(SOCK5_VERSION);
    pRequest->achData[1] = 0x01;
    pRequest->achData[2] = static_cast<char>(cAuthMethod);
    pRequest->nLen = SOCK5_CPROXY_GREETING_LEN;
}

/* SuperProxy greeting, both methods offered:
   +----+----------+----------+----------+
   |VER | NMETHODS | METHOD   | METHOD   |
   +----+----------+----------+----------+
   |0x05|   0x02   |   0x00   |   0x02   |
   +----+----------+----------+----------+ */
void BuildSuperProxyConferInfo(Sock5Request* pRequest)
{
    pRequest->achData[0] = static_cast<char>(SOCK5_VERSION);
    pRequest->achData[1] = 0x02;
    pRequest->achData[2] = static_cast<char>(SOCK5_AUTH_NONE);
    pRequest->achData[3] = static_cast<char>(SOCK5_AUTH_USERPASS);
    pRequest->nLen = SOCK5_SUPERPROXY_GREETING_LEN;
}

int BuildCProxyUsernamePassword(const PROXYINFO& proxyInfo, Sock5Request* pRequest)
{
    ClearRequest(pRequest);
    const int nUserLen = FieldTextLen(proxyInfo.szUserName, sizeof(proxyInfo.szUserName));
    const int nPasswordLen = FieldTextLen(proxyInfo.szPassword, sizeof(proxyInfo.szPassword));
    if (nUserLen > SOCK5_CREDENTIAL_MAX_LEN || nPasswordLen > SOCK5_CREDENTIAL_MAX_LEN)
        return 0;  // a length byte cannot hold it
    WriteUsernamePassword(proxyInfo.szUserName, nUserLen, proxyInfo.szPassword, nPasswordLen,
                          pRequest);
    return 1;
}

int BuildProxyUsernamePassword(const PROXYINFO& proxyInfo, Sock5Request* pRequest)
{
    ClearRequest(pRequest);
    const int nUserLen = FieldTextLen(proxyInfo.szUserName, sizeof(proxyInfo.szUserName));
    const int nPasswordLen = FieldTextLen(proxyInfo.szPassword, sizeof(proxyInfo.szPassword));
    if (nUserLen < 1 || nUserLen > SOCK5_CREDENTIAL_MAX_LEN)
        return 0;
    if (nPasswordLen < 1 || nPasswordLen > SOCK5_CREDENTIAL_MAX_LEN)
        return 0;
    WriteUsernamePassword(proxyInfo.szUserName, nUserLen, proxyInfo.szPassword, nPasswordLen,
                          pRequest);
    return 1;
}

/* +----+-----+-------+------+----------+----------+
   |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
   +----+-----+-------+------+----------+----------+
   |0x05|0x01 | 0x00  | 0x01 |    4     |    2     |
   +----+-----+-------+------+----------+----------+
   DST.ADDR: the address's bytes as they stand in memory (already network
   order); DST.PORT: high byte first. */
int BuildSubConferInfo(const char* pszHost, uint16_t ushPort, uint32_t ulHostIP,
                       Sock5Request* pRequest)
{
    ClearRequest(pRequest);
    if (pszHost == nullptr || pszHost[0] == '\0')
        return 0;  // no target was given to Connect
    if (ushPort == 0)
        return 0;
    char* p = pRequest->achData;
    p[0] = static_cast<char>(SOCK5_VERSION);
    p[1] = static_cast<char>(SOCK5_CMD_CONNECT);
    p[2] = 0x00;
    p[3] = static_cast<char>(SOCK5_ATYP_IPV4);
    std::memcpy(p + 4, &ulHostIP, 4);
    p[8] = static_cast<char>(ushPort >> 8);
    p[9] = static_cast<char>(ushPort & 0xFF);
    pRequest->nLen = SOCK5_CONNECT_REQUEST_LEN;
    return 1;
}

/* Method selection reply:
   +----+--------+
   |VER | METHOD |
   +----+--------+
   | 1  |   1    |
   +----+--------+
   CProxy: VER 0x05 and the METHOD offered; bytes behind are not looked at. */
int CProxyMethodAccepted(const char* pData, int nLen, unsigned char cAuthMethod)
{
    if (pData == nullptr || nLen < 2)
        return 0;  // too short to hold VER and METHOD
    const unsigned char* p = Octets(pData);
    return p[0] == SOCK5_VERSION && p[1] == cAuthMethod;
}

/* Username/password status reply:
   +----+--------+
   |VER | STATUS |
   +----+--------+
   | 1  |   1    |
   +----+--------+
   CProxy: STATUS 0x00, whatever VER says. */
int CProxyStatusAccepted(const char* pData, int nLen)
{
    if (pData == nullptr || nLen < 2)
        return 0;  // too short to hold STATUS
    return Octets(pData)[1] == SOCK5_USERPASS_SUCCESS;
}

/* CONNECT reply:
   +----+-----+-------+------+----------+----------+
   |VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
   +----+-----+-------+------+----------+----------+
   |0x05|0x00 | 0x00  | 0x01 |    4     |    2     |
   +----+-----+-------+------+----------+----------+
   CProxy: only the IPv4 form passes, so the reply is the chunk's first 10
   bytes; BND.ADDR and BND.PORT are not used. */
int ExtractRequestReply(const char* pData, int nLen, Sock5ConnectReply* pReply)
{
    pReply->pszError = nullptr;
    pReply->nReplyLen = 0;
    if (pData == nullptr || nLen < SOCK5_CONNECT_REPLY_LEN) {
        pReply->pszError = kReplyTooShort;
        return 0;
    }
    const unsigned char* p = Octets(pData);
    if (p[0] != SOCK5_VERSION) {
        pReply->pszError = kReplyBadVer;
        return 0;
    }
    if (p[1] != SOCK5_REP_SUCCEEDED) {
        pReply->pszError = kReplyBadRep;
        return 0;
    }
    if (p[2] != 0x00) {
        pReply->pszError = kReplyBadRsv;
        return 0;
    }
    if (p[3] != SOCK5_ATYP_IPV4) {
        pReply->pszError = kReplyBadAtyp;
        return 0;
    }
    pReply->nReplyLen = SOCK5_CONNECT_REPLY_LEN;
    return 1;
}

// SuperProxy method selection: the 2-byte reply drawn over
// CProxyMethodAccepted, exactly, with VER 0x05.
int SuperProxyMethodAccepted(const char* pData, int nLen, unsigned char* pcMethod)
{
    if (pData == nullptr || nLen != 2)
        return 0;
    const unsigned char* p = Octets(pData);
    if (p[0] != SOCK5_VERSION)
        return 0;
    *pcMethod = p[1];
    return 1;
}

// SuperProxy status: the 2-byte reply drawn over CProxyStatusAccepted,
// exactly 05 00.
int SuperProxyStatusAccepted(const char* pData, int nLen)
{
    if (pData == nullptr || nLen != 2)
        return 0;
    const unsigned char* p = Octets(pData);
    return p[0] == SOCK5_VERSION && p[1] == SOCK5_USERPASS_SUCCESS;
}

// SuperProxy CONNECT reply: the layout drawn over ExtractRequestReply,
// with the address of ATYP 0x01, 0x03 or 0x04 as RFC 1928 frames it.
int SuperProxyConnectAccepted(const char* pData, int nLen)
{
    if (pData == nullptr || nLen < 4)
        return 0;
    const unsigned char* p = Octets(pData);
    if (p[0] != SOCK5_VERSION || p[1] != SOCK5_REP_SUCCEEDED || p[2] != 0x00)
        return 0;
    switch (p[3]) {
    case SOCK5_ATYP_IPV4:
        return nLen == 4 + 4 + 2;
    case SOCK5_ATYP_IPV6:
        return nLen == 4 + 16 + 2;
    case SOCK5_ATYP_DOMAIN:
        return nLen >= 5 && nLen == 4 + 1 + p[4] + 2;
    default:
        return 0;
    }
}

int Sock5ConnectRefusal(const char* pData, int nLen)
{
    if (pData == nullptr || nLen < 2)
        return 0;
    const unsigned char* p = Octets(pData);
    return p[0] == SOCK5_VERSION ? p[1] : 0;
}

void CSock5ReplyReader::Start(Reply eReply)
{
    WipeBytes(m_achData, sizeof(m_achData));
    m_nLen = 0;
    m_eReply = eReply;
}

int CSock5ReplyReader::NeededLength() const
{
    switch (m_eReply) {
    case REPLY_METHOD:
        return SOCK5_METHOD_REPLY_LEN;
    case REPLY_STATUS:
        return SOCK5_STATUS_REPLY_LEN;
    case REPLY_CONNECT:
        break;
    case REPLY_NONE:
    default:
        return 0;
    }
    /* +----+-----+-------+------+----------+----------+
       |VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
       +----+-----+-------+------+----------+----------+
       | 1  |  1  |   1   |  1   | Variable |    2     |
       +----+-----+-------+------+----------+----------+ */
    if (m_nLen < 4)
        return 4;
    switch (m_achData[3]) {
    case SOCK5_ATYP_IPV4:
        return 4 + 4 + 2;
    case SOCK5_ATYP_IPV6:
        return 4 + 16 + 2;
    case SOCK5_ATYP_DOMAIN:
        if (m_nLen < 5)
            return 5;
        return 4 + 1 + m_achData[4] + 2;
    default:
        return 4;  // no framing known: the four bytes are the whole reply
    }
}

int CSock5ReplyReader::Feed(const char* pData, int nLen)
{
    if (pData == nullptr || nLen <= 0 || m_eReply == REPLY_NONE)
        return 0;
    int nTaken = 0;
    // The length may grow as its bytes arrive (ATYP, the domain's length).
    while (nTaken < nLen && m_nLen < NeededLength()) {
        int nCopy = NeededLength() - m_nLen;
        if (nCopy > nLen - nTaken)
            nCopy = nLen - nTaken;
        std::memcpy(m_achData + m_nLen, pData + nTaken, static_cast<size_t>(nCopy));
        m_nLen += nCopy;
        nTaken += nCopy;
    }
    return nTaken;
}

int ParseIpv4Literal(const char* pszText, unsigned char (&abAddr)[4])
{
    // Four decimal parts of 0 to 255, nothing else: "1.2.3" and "01.2.3.4"
    // are names here.
    const char* p = pszText;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9'))
            return 0;
        unsigned nValue = 0;
        int nDigits = 0;
        while (*p >= '0' && *p <= '9' && nDigits < 4) {
            nValue = nValue * 10 + static_cast<unsigned>(*p++ - '0');
            ++nDigits;
        }
        if (nValue > 255 || nDigits > 3)
            return 0;
        abAddr[i] = static_cast<unsigned char>(nValue);
        if (i < 3 && *p++ != '.')
            return 0;
    }
    return *p == '\0';
}

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int ParseIpv6Literal(const char* pszText, unsigned char (&abAddr)[16])
{
    // RFC 4291 text: up to eight groups of hex, one "::" for a run of zero
    // groups, an IPv4 tail in the last 32 bits.
    unsigned char abGroups[16];
    std::memset(abGroups, 0, sizeof(abGroups));
    int nGroups = 0;
    int nGap = -1;  // group index where "::" stands
    const char* p = pszText;
    if (p[0] == ':') {
        if (p[1] != ':')
            return 0;
        nGap = 0;
        p += 2;
    }
    while (*p != '\0') {
        if (nGroups == 8)
            return 0;
        // An IPv4 tail: the last group holds a dot.
        if (std::strchr(p, '.') != nullptr && std::strchr(p, ':') == nullptr) {
            unsigned char abV4[4];
            if (nGroups > 6 || !ParseIpv4Literal(p, abV4))
                return 0;
            std::memcpy(abGroups + nGroups * 2, abV4, 4);
            nGroups += 2;
            break;
        }
        int nValue = 0;
        int nDigits = 0;
        while (HexValue(*p) >= 0 && nDigits < 5) {
            nValue = nValue * 16 + HexValue(*p++);
            ++nDigits;
        }
        if (nDigits == 0 || nDigits > 4)
            return 0;
        abGroups[nGroups * 2] = static_cast<unsigned char>(nValue >> 8);
        abGroups[nGroups * 2 + 1] = static_cast<unsigned char>(nValue & 0xFF);
        ++nGroups;
        if (*p == '\0')
            break;
        if (*p != ':')
            return 0;
        ++p;
        if (*p == ':') {
            if (nGap >= 0)
                return 0;  // a second "::"
            nGap = nGroups;
            ++p;
        } else if (*p == '\0') {
            return 0;  // a single trailing colon
        }
    }
    if (nGap < 0 ? nGroups != 8 : nGroups > 7)
        return 0;
    std::memset(abAddr, 0, 16);
    if (nGap < 0) {
        std::memcpy(abAddr, abGroups, 16);
    } else {
        std::memcpy(abAddr, abGroups, static_cast<size_t>(nGap) * 2);
        const int nTail = nGroups - nGap;
        std::memcpy(abAddr + 16 - nTail * 2, abGroups + nGap * 2, static_cast<size_t>(nTail) * 2);
    }
    return 1;
}

int BuildConnectByName(const char* pszHost, uint16_t ushPort, Sock5Request* pRequest)
{
    ClearRequest(pRequest);
    if (pszHost == nullptr || pszHost[0] == '\0' || ushPort == 0)
        return 0;
    char* p = pRequest->achData;
    p[0] = static_cast<char>(SOCK5_VERSION);
    p[1] = static_cast<char>(SOCK5_CMD_CONNECT);
    p[2] = 0x00;
    int nAt = 4;
    unsigned char abV4[4];
    unsigned char abV6[16];
    // "[::1]" as the host kit's and curl's texts write it.
    char szInner[64];
    const size_t nHost = std::strlen(pszHost);
    const char* pszV6 = pszHost;
    if (pszHost[0] == '[' && nHost >= 2 && nHost - 2 < sizeof(szInner) && pszHost[nHost - 1] == ']') {
        std::memcpy(szInner, pszHost + 1, nHost - 2);
        szInner[nHost - 2] = '\0';
        pszV6 = szInner;
    }
    if (ParseIpv4Literal(pszHost, abV4)) {
        p[3] = static_cast<char>(SOCK5_ATYP_IPV4);
        std::memcpy(p + nAt, abV4, 4);
        nAt += 4;
    } else if (ParseIpv6Literal(pszV6, abV6)) {
        p[3] = static_cast<char>(SOCK5_ATYP_IPV6);
        std::memcpy(p + nAt, abV6, 16);
        nAt += 16;
    } else {
        if (nHost > 255)
            return 0;  // one length byte
        p[3] = static_cast<char>(SOCK5_ATYP_DOMAIN);
        p[nAt++] = static_cast<char>(nHost);
        std::memcpy(p + nAt, pszHost, nHost);
        nAt += static_cast<int>(nHost);
    }
    p[nAt++] = static_cast<char>(ushPort >> 8);
    p[nAt++] = static_cast<char>(ushPort & 0xFF);
    pRequest->nLen = nAt;
    return 1;
}
