// Any chunk a proxy may send, judged by both handlings; and any record,
// turned into username/password requests. Byte 0 of the input is the
// METHOD the CProxy greeting offered, the rest is the chunk (and the
// record's leading bytes). libFuzzer's copy of the input ends where the
// chunk ends, so a judge reading past it is caught.
#include "sock5proxy/Sock5Messages.h"

#include <cstdlib>
#include <cstring>

namespace {

void Require(bool bHolds)
{
    if (!bHolds)
        std::abort();
}

void JudgeReplies(const char* pData, int nLen, unsigned char cOffered)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pData);

    const int bCProxyMethod = CProxyMethodAccepted(pData, nLen, cOffered);
    unsigned char cSelected = 0;
    const int bSuperProxyMethod = SuperProxyMethodAccepted(pData, nLen, &cSelected);
    Require(!bCProxyMethod || (nLen >= 2 && p[0] == 0x05 && p[1] == cOffered));
    Require(!bSuperProxyMethod || (nLen == 2 && p[0] == 0x05 && cSelected == p[1]));
    // Where the strict handling accepts the proxy's choice, so does the
    // lenient one when it offered that method.
    Require(!bSuperProxyMethod || CProxyMethodAccepted(pData, nLen, cSelected));

    const int bCProxyStatus = CProxyStatusAccepted(pData, nLen);
    const int bSuperProxyStatus = SuperProxyStatusAccepted(pData, nLen);
    Require(!bCProxyStatus || (nLen >= 2 && p[1] == 0x00));
    Require(!bSuperProxyStatus || (nLen == 2 && p[0] == 0x05 && p[1] == 0x00));
    Require(!bSuperProxyStatus || bCProxyStatus);

    Sock5ConnectReply reply;
    const int bCProxyConnect = ExtractRequestReply(pData, nLen, &reply);
    const int bSuperProxyConnect = SuperProxyConnectAccepted(pData, nLen);
    if (bCProxyConnect) {
        Require(reply.pszError == nullptr);
        Require(reply.nReplyLen == 10 && nLen >= reply.nReplyLen);
        Require(p[0] == 0x05 && p[1] == 0x00 && p[2] == 0x00 && p[3] == 0x01);
    } else {
        Require(reply.pszError != nullptr && reply.nReplyLen == 0);
        Require(std::strncmp(reply.pszError, "ExtractRequestReply fail! ", 26) == 0);
    }
    Require(!bSuperProxyConnect || (nLen >= 7 && p[0] == 0x05 && p[1] == 0x00 && p[2] == 0x00));
    Require(!bSuperProxyConnect || p[3] == 0x01 || p[3] == 0x03 || p[3] == 0x04);
    // A refusal is never an acceptance, and names the reply's own REP.
    const int nRep = Sock5ConnectRefusal(pData, nLen);
    Require(nRep >= 0 && nRep <= 255);
    Require(nRep == 0 || (nLen >= 2 && p[0] == 0x05 && p[1] == nRep));
    Require(nRep == 0 || (!bCProxyConnect && !bSuperProxyConnect));
    // The two handlings agree on an exact IPv4 reply.
    if (nLen == 10 && p[3] == 0x01)
        Require(bCProxyConnect == bSuperProxyConnect);

    // The chunk as pieces of the proxy's stream, cut where its own bytes say:
    // the reader takes no more than a reply and never reads past a piece,
    // and the strict judge takes every whole IPv4 reply it would take whole.
    for (int nReply = CSock5ReplyReader::REPLY_METHOD; nReply <= CSock5ReplyReader::REPLY_CONNECT; ++nReply) {
        CSock5ReplyReader reader;
        reader.Start(static_cast<CSock5ReplyReader::Reply>(nReply));
        int nOffset = 0;
        while (nOffset < nLen && !reader.Whole()) {
            const int nPiece = 1 + p[nOffset] % 7 < nLen - nOffset ? 1 + p[nOffset] % 7 : nLen - nOffset;
            const int nTaken = reader.Feed(pData + nOffset, nPiece);
            Require(nTaken >= 0 && nTaken <= nPiece);
            Require(reader.Length() <= SOCK5_REPLY_MAX_LEN);
            if (nTaken < nPiece)
                Require(reader.Whole());
            nOffset += nTaken;
        }
        if (reader.Whole() && nReply == CSock5ReplyReader::REPLY_CONNECT && nLen >= 10 && p[3] == 0x01)
            Require(reader.Length() == 10 && SuperProxyConnectAccepted(reader.Data(), reader.Length()) ==
                                                 SuperProxyConnectAccepted(pData, 10));
    }
}

int FieldLen(const char* pszField, size_t nWidth)
{
    const void* pNul = std::memchr(pszField, '\0', nWidth);
    return pNul ? static_cast<int>(static_cast<const char*>(pNul) - pszField) : static_cast<int>(nWidth);
}

// A built request carries exactly the texts of the record behind length
// bytes that agree with them.
void CheckUsernamePassword(const PROXYINFO& info, const Sock5Request& request)
{
    const int nUser = FieldLen(info.szUserName, sizeof(info.szUserName));
    const int nPassword = FieldLen(info.szPassword, sizeof(info.szPassword));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(request.achData);
    Require(nUser <= 255 && nPassword <= 255);
    Require(request.nLen == nUser + nPassword + 3);
    Require(p[0] == 0x01 && p[1] == nUser && p[2 + nUser] == nPassword);
    Require(std::memcmp(p + 2, info.szUserName, nUser) == 0);
    Require(std::memcmp(p + 3 + nUser, info.szPassword, nPassword) == 0);
}

void BuildRequests(const char* pData, int nLen)
{
    PROXYINFO info;
    std::memset(&info, 0, sizeof(info));
    std::memcpy(&info, pData, static_cast<size_t>(nLen) < sizeof(info) ? nLen : sizeof(info));
    const int nUser = FieldLen(info.szUserName, sizeof(info.szUserName));
    const int nPassword = FieldLen(info.szPassword, sizeof(info.szPassword));

    Sock5Request request;
    const int bCProxy = BuildCProxyUsernamePassword(info, &request);
    Require(bCProxy == (nUser <= 255 && nPassword <= 255));
    if (bCProxy)
        CheckUsernamePassword(info, request);
    else
        Require(request.nLen == 0);

    const int bSuperProxy = BuildProxyUsernamePassword(info, &request);
    Require(bSuperProxy == (bCProxy && nUser >= 1 && nPassword >= 1));
    if (bSuperProxy)
        CheckUsernamePassword(info, request);
    else
        Require(request.nLen == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pInput, size_t nSize)
{
    if (nSize < 1 || nSize > 4096)
        return 0;
    const char* pChunk = reinterpret_cast<const char*>(pInput + 1);
    const int nChunk = static_cast<int>(nSize - 1);
    JudgeReplies(pChunk, nChunk, pInput[0]);
    BuildRequests(pChunk, nChunk);
    return 0;
}
