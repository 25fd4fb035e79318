#include "httpproxy/ProxyReply.h"

#include <cstring>

#include "httpproxy/AsciiText.h"
#include "httpproxy/Base64.h"

namespace {

const char kNtlmChallengeHeader[] = "Proxy-Authenticate: NTLM ";
const size_t kNtlmChallengeHeaderLen = sizeof(kNtlmChallengeHeader) - 1;

// Longest chunk-size line (size, extensions, CRLF) and trailer section skipped.
const size_t kMaxChunkSizeLine = 4096;
const size_t kMaxTrailers = 16 * 1024;
// Chunk sizes beyond this are no real body; also keeps the sum from overflowing.
const uint64_t kMaxChunkSize = (uint64_t)1 << 48;

const char kTraceMask[] = "***";

size_t TextLength(const char* pData, size_t nLen)
{
    const void* pNul = std::memchr(pData, '\0', nLen);
    return pNul ? (size_t)(static_cast<const char*>(pNul) - pData) : nLen;
}

bool IsFieldEnd(char c)
{
    return c == ' ' || c == '\r' || c == '\n';
}

// Blanks and tabs off the front, and blanks, tabs and CRs off the back of
// p[*pnStart..*pnEnd).
void TrimOws(const char* p, size_t* pnStart, size_t* pnEnd)
{
    while (*pnStart < *pnEnd && (p[*pnStart] == ' ' || p[*pnStart] == '\t'))
        ++*pnStart;
    while (*pnEnd > *pnStart && (p[*pnEnd - 1] == ' ' || p[*pnEnd - 1] == '\t' || p[*pnEnd - 1] == '\r'))
        --*pnEnd;
}

const char* FindByte(const char* p, size_t nStart, size_t nEnd, char c)
{
    const void* pFound = std::memchr(p + nStart, c, nEnd - nStart);
    return static_cast<const char*>(pFound);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool ParseDecimal(const char* p, size_t n, uint64_t& nValue)
{
    if (n == 0)
        return false;
    nValue = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c < '0' || c > '9')
            return false;
        if (nValue > (UINT64_MAX - 9) / 10)
            return false;
        nValue = nValue * 10 + (uint64_t)(c - '0');
    }
    return true;
}

// How a refused reply's body is delimited.
enum BodyFraming {
    BODY_NONE,
    BODY_LENGTH,
    BODY_CHUNKED,
    BODY_MALFORMED,   // or running to the end of the connection
};

BodyFraming FindBodyFraming(const char* pHeader, size_t nHeader, int nStatusCode, uint64_t& nLength)
{
    nLength = 0;
    if ((nStatusCode >= 100 && nStatusCode < 300) || nStatusCode == 204 || nStatusCode == 304)
        return BODY_NONE;

    bool bHaveTransferEncoding = false;
    const char* pLastCoding = "";
    size_t nLastCoding = 0;
    bool bHaveLength = false;
    uint64_t nFoundLength = 0;

    // Header lines follow the status line; each runs to its LF.
    const char* pLf = FindByte(pHeader, 0, nHeader, '\n');
    while (pLf != nullptr && (size_t)(pLf - pHeader) + 1 < nHeader) {
        size_t nStart = (size_t)(pLf - pHeader) + 1;
        pLf = FindByte(pHeader, nStart, nHeader, '\n');
        if (pLf == nullptr)
            break;
        size_t nEnd = (size_t)(pLf - pHeader);
        const char* pColon = FindByte(pHeader, nStart, nEnd, ':');
        if (pColon == nullptr)
            continue;
        size_t nColon = (size_t)(pColon - pHeader);
        size_t nValue = nColon + 1, nValueEnd = nEnd;
        TrimOws(pHeader, &nValue, &nValueEnd);
        const char* pName = pHeader + nStart;
        size_t nName = nColon - nStart;
        if (EqualsNoCase(pName, nName, "Transfer-Encoding")) {
            bHaveTransferEncoding = true;
            // Codings are a comma list; only the last one frames the body.
            size_t nItem = nValue;
            while (nItem <= nValueEnd) {
                const char* pComma = FindByte(pHeader, nItem, nValueEnd, ',');
                size_t nItemEnd = pComma != nullptr ? (size_t)(pComma - pHeader) : nValueEnd;
                size_t nCoding = nItem, nCodingEnd = nItemEnd;
                TrimOws(pHeader, &nCoding, &nCodingEnd);
                if (nCodingEnd > nCoding) {
                    pLastCoding = pHeader + nCoding;
                    nLastCoding = nCodingEnd - nCoding;
                }
                nItem = nItemEnd + 1;
            }
        } else if (EqualsNoCase(pName, nName, "Content-Length")) {
            uint64_t nFound = 0;
            if (!ParseDecimal(pHeader + nValue, nValueEnd - nValue, nFound))
                return BODY_MALFORMED;
            if (bHaveLength && nFound != nFoundLength)
                return BODY_MALFORMED;
            bHaveLength = true;
            nFoundLength = nFound;
        }
    }
    if (bHaveTransferEncoding)
        return EqualsNoCase(pLastCoding, nLastCoding, "chunked") ? BODY_CHUNKED : BODY_MALFORMED;
    if (bHaveLength) {
        nLength = nFoundLength;
        return nLength > 0 ? BODY_LENGTH : BODY_NONE;
    }
    // Without framing a proxy that keeps the connection sends no body.
    return BODY_NONE;
}

} // namespace

int ParseStatusCode(const char* pData, size_t nLen)
{
    if (pData == nullptr)
        return 0;
    size_t nEnd = TextLength(pData, nLen);
    size_t i = 0;
    while (i < nEnd && pData[i] != ' ') {
        if (pData[i] == '\r' || pData[i] == '\n')
            return 0;  // the status line has no blank
        ++i;
    }
    if (i == nEnd)
        return 0;
    size_t nField = i + 1;
    size_t j = nField;
    while (j < nEnd && !IsFieldEnd(pData[j]))
        ++j;
    if (j == nEnd)
        return 0;
    // Digits at the start of the field; a long run saturates, never overflows.
    int nCode = 0;
    for (size_t k = nField; k < j && pData[k] >= '0' && pData[k] <= '9'; ++k) {
        if (nCode > 100000)
            break;
        nCode = nCode * 10 + (pData[k] - '0');
    }
    return nCode;
}

int IsValidOK(const char* pData, size_t nLen)
{
    return ParseStatusCode(pData, nLen) == 200 ? 1 : 0;
}

bool FindNtlmChallenge(const char* pData, size_t nLen, size_t* pnStart, size_t* pnLength)
{
    *pnStart = 0;
    *pnLength = 0;
    if (pData == nullptr)
        return false;
    size_t nEnd = TextLength(pData, nLen);
    if (nEnd < kNtlmChallengeHeaderLen)
        return false;
    for (size_t i = 0; i + kNtlmChallengeHeaderLen <= nEnd; ++i) {
        if (std::memcmp(pData + i, kNtlmChallengeHeader, kNtlmChallengeHeaderLen) != 0)
            continue;
        size_t nStart = i + kNtlmChallengeHeaderLen;
        size_t j = nStart;
        while (j < nEnd && !IsFieldEnd(pData[j]))
            ++j;
        if (j == nEnd)
            return false;  // the text ends inside the challenge
        *pnStart = nStart;
        *pnLength = j - nStart;
        return true;
    }
    return false;
}

bool ExtractNtlmChallenge(const char* pData, size_t nLen, CSecretText& challenge)
{
    challenge.Clear();
    size_t nStart = 0, nText = 0;
    if (!FindNtlmChallenge(pData, nLen, &nStart, &nText) || nText > 0x3FFFFFFF)
        return false;
    int nMax = Base64DecodedMaxLength(static_cast<int>(nText));
    int nDecoded = 0;
    if (nMax < 0 || !challenge.ReserveMore(static_cast<size_t>(nMax)) ||
        !Base64Decode(pData + nStart, static_cast<int>(nText), reinterpret_cast<unsigned char*>(challenge.Tail()),
                      &nDecoded))
        return false;
    challenge.Grow(static_cast<size_t>(nDecoded));
    return true;
}

namespace {

bool IsTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int SchemeOf(const char* p, size_t n)
{
    if (EqualsNoCase(p, n, "Basic"))
        return AUTH_SCHEME_BASIC;
    if (EqualsNoCase(p, n, "NTLM"))
        return AUTH_SCHEME_NTLM;
    if (EqualsNoCase(p, n, "Negotiate"))
        return AUTH_SCHEME_NEGOTIATE;
    return AUTH_SCHEME_OTHER;
}

// The challenges of one Proxy-Authenticate value, p[0..n): for each, its
// scheme word and where the rest of the challenge begins and ends (up to
// the next comma outside a quoted text). fn returns false to stop.
template <typename Fn>
void ForEachChallenge(const char* p, size_t n, Fn fn)
{
    size_t i = 0;
    while (i < n) {
        while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == ','))
            ++i;
        size_t nWord = i;
        while (i < n && IsTokenChar(p[i]))
            ++i;
        size_t nWordEnd = i;
        size_t k = i;
        while (k < n && (p[k] == ' ' || p[k] == '\t'))
            ++k;
        // A word followed by "=" is a parameter of the challenge before.
        bool bScheme = nWordEnd > nWord && (k == n || p[k] != '=');
        // On to the next comma outside a quoted text.
        bool bQuoted = false;
        while (i < n && (bQuoted || p[i] != ',')) {
            if (p[i] == '\\' && bQuoted && i + 1 < n)
                ++i;
            else if (p[i] == '"')
                bQuoted = !bQuoted;
            ++i;
        }
        if (bScheme && !fn(p + nWord, nWordEnd - nWord, nWordEnd, i))
            return;
    }
}

// Each Proxy-Authenticate line's value (name in any case) of a header block.
template <typename Fn>
void ForEachAuthenticateValue(const char* pHeader, size_t nLen, Fn fn)
{
    static const char kName[] = "Proxy-Authenticate";
    const size_t nName = sizeof(kName) - 1;
    size_t nLine = 0;
    while (nLine < nLen) {
        const void* pEnd = std::memchr(pHeader + nLine, '\n', nLen - nLine);
        size_t nLineEnd = pEnd ? (size_t)(static_cast<const char*>(pEnd) - pHeader) : nLen;
        const char* p = pHeader + nLine;
        size_t n = nLineEnd - nLine;
        if (n > nName && p[nName] == ':' && EqualsNoCase(p, nName, kName) &&
            !fn(p + nName + 1, n - nName - 1))
            return;
        nLine = nLineEnd + 1;
    }
}

}  // namespace

int OfferedAuthSchemes(const char* pHeader, size_t nLen)
{
    if (pHeader == nullptr)
        return 0;
    nLen = TextLength(pHeader, nLen);
    int nSchemes = 0;
    ForEachAuthenticateValue(pHeader, nLen, [&](const char* p, size_t n) {
        ForEachChallenge(p, n, [&](const char* pWord, size_t nWord, size_t, size_t) {
            nSchemes |= SchemeOf(pWord, nWord);
            return true;
        });
        return true;
    });
    return nSchemes;
}

bool FindNegotiateToken(const char* pHeader, size_t nLen, size_t* pnStart, size_t* pnLength)
{
    *pnStart = 0;
    *pnLength = 0;
    if (pHeader == nullptr)
        return false;
    nLen = TextLength(pHeader, nLen);
    bool bFound = false;
    ForEachAuthenticateValue(pHeader, nLen, [&](const char* pValue, size_t nValue) {
        ForEachChallenge(pValue, nValue, [&](const char* pWord, size_t nWord, size_t nRest, size_t nEnd) {
            if (!EqualsNoCase(pWord, nWord, "Negotiate"))
                return true;
            // At least one blank between the scheme and its token.
            size_t i = nRest;
            while (i < nEnd && (pValue[i] == ' ' || pValue[i] == '\t'))
                ++i;
            if (i == nRest)
                return true;
            size_t j = i;
            while (j < nEnd && pValue[j] != ' ' && pValue[j] != '\t' && pValue[j] != ',' && pValue[j] != '\r' &&
                   pValue[j] != '\n')
                ++j;
            if (j == i)
                return true;  // the scheme alone: an offer, no token
            *pnStart = (size_t)(pValue + i - pHeader);
            *pnLength = j - i;
            bFound = true;
            return false;
        });
        return !bFound;
    });
    return bFound;
}

bool ExtractNegotiateToken(const char* pHeader, size_t nLen, CSecretText& token)
{
    token.Clear();
    size_t nStart = 0, nToken = 0;
    if (!FindNegotiateToken(pHeader, nLen, &nStart, &nToken))
        return false;
    return token.Append(pHeader + nStart, nToken);
}

ReplyVerdict JudgeReply(int iAuthMethod, int iStep, int nStatusCode)
{
    bool bOK = nStatusCode == 200;
    switch (iAuthMethod) {
    case AUTH_NONE:
    case AUTH_BASE:
        return bOK ? REPLY_ACCEPTED : REPLY_REFUSED;
    case AUTH_NTLM:
        if (iStep == AUTH_NTLM_STEP1)
            return bOK ? REPLY_ACCEPTED : REPLY_ANSWER_CHALLENGE;
        if (iStep == AUTH_NTLM_STEP2)
            return bOK ? REPLY_ACCEPTED : REPLY_REFUSED;
        return REPLY_REFUSED;  // no NTLM request went out in this attempt
    case AUTH_NEGOTIATE:
        if (iStep != AUTH_NEGOTIATE_LEG)
            return REPLY_REFUSED;  // no Negotiate request went out in this attempt
        if (bOK)
            return REPLY_ACCEPTED;
        return nStatusCode == 407 ? REPLY_ANSWER_CHALLENGE : REPLY_REFUSED;
    default:
        return REPLY_REFUSED;
    }
}

CProxyReplyReader::CProxyReplyReader()
{
    Reset();
}

void CProxyReplyReader::Reset()
{
    StartHeader();
    m_nLeftoverOffset = 0;
    m_nLeftoverLength = 0;
    m_szTrace[0] = '\0';
    m_nTrace = 0;
    m_bTraceDone = false;
    m_bTraceInMask = false;
}

void CProxyReplyReader::StartHeader()
{
    m_eState = READ_HEADER;
    m_header.Clear();
    m_nLineStart = 0;
    m_nStatusCode = 0;
    m_nBodyLeft = 0;
    m_nTrailerBytes = 0;
    StartLine();
    m_mask.Reset();
}

void CProxyReplyReader::StartLine()
{
    m_nLineBytes = 0;
    m_bLineCr = false;
    m_bLineOnlyCr = false;
    m_eSizePart = SIZE_DIGITS;
    m_nSizeDigits = 0;
    m_nChunkSize = 0;
}

void CProxyReplyReader::TraceAppend(const char* p, size_t n)
{
    size_t nRoom = MAX_TRACE_TEXT - m_nTrace;
    if (n > nRoom)
        n = nRoom;
    std::memcpy(m_szTrace + m_nTrace, p, n);
    m_nTrace += n;
    m_szTrace[m_nTrace] = '\0';
    if (m_nTrace >= MAX_TRACE_TEXT)
        m_bTraceDone = true;
}

void CProxyReplyReader::TraceByte(char c, bool bMasked)
{
    if (m_bTraceDone)
        return;
    if (c == '\0') {
        m_bTraceDone = true;
        return;
    }
    if (bMasked) {
        if (!m_bTraceInMask)
            TraceAppend(kTraceMask, sizeof(kTraceMask) - 1);
    } else {
        TraceAppend(&c, 1);
    }
    m_bTraceInMask = bMasked;
}

bool CProxyReplyReader::ReadHeaderByte(char c, bool* pbEnded)
{
    *pbEnded = false;
    if (!m_header.Append(c))
        return false;
    if (c != '\n')
        return true;
    size_t nEnd = m_header.Size();
    const char* p = m_header.Data();
    size_t nLine = nEnd - m_nLineStart;  // includes the LF
    bool bBlank = nLine == 1 || (nLine == 2 && p[m_nLineStart] == '\r');
    if (m_nLineStart == 0)
        m_nStatusCode = ParseStatusCode(p, nEnd);
    m_nLineStart = nEnd;
    *pbEnded = bBlank;
    return true;
}

bool CProxyReplyReader::LineByte(char c)
{
    if (m_nLineBytes >= kMaxChunkSizeLine)
        return false;
    m_bLineOnlyCr = m_nLineBytes == 0 && c == '\r';
    ++m_nLineBytes;
    return true;
}

//   chunk-size [ OWS ] [ ";" chunk-ext ] CRLF
//
// Read as it comes; a CR counts only when no LF follows it (one CR before
// the LF is the line's end), so it is judged one byte late.
bool CProxyReplyReader::ChunkSizeByte(char c)
{
    if (!LineByte(c))
        return false;
    if (m_bLineCr && !JudgeSizeByte('\r'))
        return false;
    m_bLineCr = c == '\r';
    return m_bLineCr || JudgeSizeByte(c);
}

bool CProxyReplyReader::JudgeSizeByte(char c)
{
    switch (m_eSizePart) {
    case SIZE_DIGITS:
        if (HexValue(c) >= 0) {
            m_nChunkSize = m_nChunkSize * 16 + (uint64_t)HexValue(c);
            ++m_nSizeDigits;
            return m_nChunkSize <= kMaxChunkSize;
        }
        if (m_nSizeDigits == 0)
            return false;
        m_eSizePart = SIZE_BLANKS;
        [[fallthrough]];  // the byte after the digits
    case SIZE_BLANKS:
        if (c == ' ' || c == '\t')
            return true;
        if (c != ';')
            return false;
        m_eSizePart = SIZE_EXTENSION;
        return true;
    case SIZE_EXTENSION:
        return true;
    }
    return false;
}

bool CProxyReplyReader::EndChunkSizeLine()
{
    if (m_nSizeDigits == 0)
        return false;
    uint64_t nSize = m_nChunkSize;
    StartLine();
    if (nSize == 0) {
        m_eState = SKIP_TRAILERS;
        m_nTrailerBytes = 0;
    } else {
        m_eState = SKIP_CHUNK_DATA;
        m_nBodyLeft = nSize;
    }
    return true;
}

// The blank trailer line ends the body.
bool CProxyReplyReader::EndTrailerLine()
{
    bool bBlank = m_nLineBytes == 0 || m_bLineOnlyCr;
    StartLine();
    if (bBlank)
        StartHeader();
    return true;
}

CProxyReplyReader::Result CProxyReplyReader::Feed(const char* pData, size_t nLen)
{
    m_szTrace[0] = '\0';
    m_nTrace = 0;
    m_bTraceDone = false;
    m_bTraceInMask = false;
    m_nLeftoverOffset = 0;
    m_nLeftoverLength = 0;
    if (pData == nullptr)
        nLen = 0;

    if (m_eState == REPLY_REFUSED)
        return READ_REFUSED;
    if (m_eState == REPLY_NO_MEMORY)
        return READ_NO_MEMORY;
    if (m_eState == REPLY_COMPLETE) {
        m_nLeftoverLength = nLen;
        for (size_t i = 0; i < nLen && !m_bTraceDone; ++i)
            TraceByte(pData[i], false);
        return READ_COMPLETE;
    }

    size_t i = 0;
    while (i < nLen) {
        char c = pData[i];
        switch (m_eState) {
        case READ_HEADER: {
            if (c == '\0' || m_header.Size() >= MAX_HEADER_BLOCK) {
                m_eState = REPLY_REFUSED;
                return READ_REFUSED;
            }
            TraceByte(c, m_mask.IsMasked(c));
            ++i;
            bool bEnded = false;
            if (!ReadHeaderByte(c, &bEnded)) {
                m_eState = REPLY_NO_MEMORY;
                return READ_NO_MEMORY;
            }
            if (bEnded) {
                m_eState = REPLY_COMPLETE;
                m_nLeftoverOffset = i;
                m_nLeftoverLength = nLen - i;
                for (size_t k = i; k < nLen && !m_bTraceDone; ++k)
                    TraceByte(pData[k], false);
                return READ_COMPLETE;
            }
            break;
        }
        case SKIP_LENGTH:
        case SKIP_CHUNK_DATA: {
            size_t nTake = nLen - i;
            if ((uint64_t)nTake > m_nBodyLeft)
                nTake = (size_t)m_nBodyLeft;
            for (size_t k = 0; k < nTake && !m_bTraceDone; ++k)
                TraceByte(pData[i + k], false);
            i += nTake;
            m_nBodyLeft -= nTake;
            if (m_nBodyLeft == 0) {
                if (m_eState == SKIP_LENGTH)
                    StartHeader();
                else
                    m_eState = SKIP_CHUNK_DATA_CR;
            }
            break;
        }
        case SKIP_CHUNK_DATA_CR:
        case SKIP_CHUNK_DATA_LF:
            // Chunk data ends in CRLF (a bare LF is let pass).
            TraceByte(c, false);
            ++i;
            if (c == '\n')
                m_eState = SKIP_CHUNK_SIZE;
            else if (c == '\r' && m_eState == SKIP_CHUNK_DATA_CR)
                m_eState = SKIP_CHUNK_DATA_LF;
            else {
                m_eState = REPLY_REFUSED;
                return READ_REFUSED;
            }
            break;
        case SKIP_CHUNK_SIZE:
        case SKIP_TRAILERS: {
            TraceByte(c, false);
            ++i;
            bool bOk;
            if (m_eState == SKIP_TRAILERS && ++m_nTrailerBytes > kMaxTrailers)
                bOk = false;
            else if (c == '\n')
                bOk = m_eState == SKIP_CHUNK_SIZE ? EndChunkSizeLine() : EndTrailerLine();
            else
                bOk = m_eState == SKIP_CHUNK_SIZE ? ChunkSizeByte(c) : LineByte(c);
            if (!bOk) {
                m_eState = REPLY_REFUSED;
                return READ_REFUSED;
            }
            break;
        }
        case REPLY_COMPLETE:
        case REPLY_REFUSED:
        case REPLY_NO_MEMORY:
            break;  // left above, before the loop
        }
    }
    return READ_NEED_MORE;
}

bool CProxyReplyReader::NextReply()
{
    if (m_eState != REPLY_COMPLETE)
        return false;
    uint64_t nLength = 0;
    BodyFraming eFraming = FindBodyFraming(m_header.Data(), m_header.Size(), m_nStatusCode, nLength);
    if (eFraming == BODY_MALFORMED)
        return false;
    StartHeader();
    if (eFraming == BODY_LENGTH) {
        m_eState = SKIP_LENGTH;
        m_nBodyLeft = nLength;
    } else if (eFraming == BODY_CHUNKED) {
        m_eState = SKIP_CHUNK_SIZE;
    }
    return true;
}
