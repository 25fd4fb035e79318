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
