#include "autoproxy/ProxyList.h"

#include <cstdio>
#include <cstring>

namespace {

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool WordIs(const char* p, size_t n, const char* pszWord)
{
    const size_t nWord = strlen(pszWord);
    if (n != nWord) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (Lower(p[i]) != Lower(pszWord[i])) {
            return false;
        }
    }
    return true;
}

void Trim(const char*& p, size_t& n)
{
    while (n > 0 && IsBlank(*p)) {
        ++p;
        --n;
    }
    while (n > 0 && IsBlank(p[n - 1])) {
        --n;
    }
}

// The next ';'-separated part of pText[0, nLen) from *pnAt on, trimmed
// (possibly empty); false when none is left.
bool NextPart(const char* pText, size_t nLen, size_t* pnAt, const char** pp, size_t* pn)
{
    if (*pnAt >= nLen) {
        return false;
    }
    const char* pEnd = static_cast<const char*>(memchr(pText + *pnAt, ';', nLen - *pnAt));
    const size_t nPart = pEnd != nullptr ? static_cast<size_t>(pEnd - (pText + *pnAt)) : nLen - *pnAt;
    *pp = pText + *pnAt;
    *pn = nPart;
    *pnAt += nPart + 1;
    Trim(*pp, *pn);
    return true;
}

bool ParsePort(const char* p, size_t n, uint16_t* pushPort)
{
    if (n == 0 || n > 5) {
        return false;
    }
    unsigned nValue = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
        nValue = nValue * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (nValue == 0 || nValue > 65535) {
        return false;
    }
    *pushPort = static_cast<uint16_t>(nValue);
    return true;
}

bool IsHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool IsIpv6Char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "host", "host:port", "[v6]", "[v6]:port"; the default port when none.
bool ParseHostPort(const char* p, size_t n, uint16_t ushDefault, ProxyEntry* pEntry)
{
    const char* pHost = p;
    size_t nHost = 0;
    const char* pRest = nullptr;
    size_t nRest = 0;
    if (n > 0 && p[0] == '[') {
        const char* pClose = static_cast<const char*>(memchr(p, ']', n));
        if (pClose == nullptr) {
            return false;
        }
        pHost = p + 1;
        nHost = static_cast<size_t>(pClose - pHost);
        for (size_t i = 0; i < nHost; ++i) {
            if (!IsIpv6Char(pHost[i])) {
                return false;
            }
        }
        pRest = pClose + 1;
        nRest = n - static_cast<size_t>(pRest - p);
        if (nRest > 0 && pRest[0] != ':') {
            return false;
        }
    } else {
        const char* pColon = static_cast<const char*>(memchr(p, ':', n));
        nHost = pColon != nullptr ? static_cast<size_t>(pColon - p) : n;
        for (size_t i = 0; i < nHost; ++i) {
            if (!IsHostChar(pHost[i])) {
                return false;
            }
        }
        pRest = p + nHost;
        nRest = n - nHost;
    }
    if (nHost == 0 || nHost > PROXY_ENTRY_HOST_MAX) {
        return false;
    }
    uint16_t ushPort = ushDefault;
    if (nRest > 0 && !ParsePort(pRest + 1, nRest - 1, &ushPort)) {
        return false;  // a colon with no port, or a port that is no number
    }
    memcpy(pEntry->szHost, pHost, nHost);
    pEntry->szHost[nHost] = '\0';
    pEntry->ushPort = ushPort;
    return true;
}

// One entry "WORD host:port" or "DIRECT"; false when unusable.
bool ParseEntry(const char* p, size_t n, ProxyEntry* pEntry)
{
    size_t nWord = 0;
    while (nWord < n && !IsBlank(p[nWord])) {
        ++nWord;
    }
    const char* pArg = p + nWord;
    size_t nArg = n - nWord;
    Trim(pArg, nArg);
    memset(pEntry, 0, sizeof(*pEntry));
    if (WordIs(p, nWord, "DIRECT")) {
        pEntry->nKind = ENTRY_DIRECT;
        return nArg == 0;
    }
    uint16_t ushDefault = 0;
    if (WordIs(p, nWord, "PROXY") || WordIs(p, nWord, "HTTP")) {
        pEntry->nKind = ENTRY_PROXY;
        ushDefault = 80;
    } else if (WordIs(p, nWord, "HTTPS")) {
        pEntry->nKind = ENTRY_HTTPS;
        ushDefault = 443;
    } else if (WordIs(p, nWord, "SOCKS5") || WordIs(p, nWord, "SOCKS")) {
        pEntry->nKind = ENTRY_SOCKS5;
        ushDefault = 1080;
    } else {
        return false;  // SOCKS4, QUIC and the like: nothing here speaks them
    }
    return ParseHostPort(pArg, nArg, ushDefault, pEntry);
}

bool StartsWithNoCase(const char* psz, const char* pszPrefix)
{
    for (; *pszPrefix != '\0'; ++psz, ++pszPrefix) {
        if (Lower(*psz) != Lower(*pszPrefix)) {
            return false;
        }
    }
    return true;
}

uint32_t ReadLe32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(unsigned char* p, uint32_t n)
{
    p[0] = static_cast<unsigned char>(n);
    p[1] = static_cast<unsigned char>(n >> 8);
    p[2] = static_cast<unsigned char>(n >> 16);
    p[3] = static_cast<unsigned char>(n >> 24);
}

// A length-prefixed text of the blob into a field; false when it runs past
// the blob's end.
bool ReadBlobText(const unsigned char* pData, size_t nLen, size_t& nAt, char* pszOut, size_t nSize)
{
    if (nLen - nAt < 4) {
        return false;
    }
    const uint32_t nText = ReadLe32(pData + nAt);
    nAt += 4;
    if (nText > nLen - nAt) {
        return false;
    }
    const size_t nCopy = nText < nSize - 1 ? nText : nSize - 1;
    memcpy(pszOut, pData + nAt, nCopy);
    pszOut[nCopy] = '\0';
    nAt += nText;
    return true;
}

bool WriteBlobText(const char* psz, unsigned char* pOut, size_t nSize, size_t& nAt)
{
    const size_t nText = strlen(psz);
    if (nSize - nAt < 4 + nText) {
        return false;
    }
    WriteLe32(pOut + nAt, static_cast<uint32_t>(nText));
    memcpy(pOut + nAt + 4, psz, nText);
    nAt += 4 + nText;
    return true;
}

bool IsLoopback(const char* pszHost)
{
    if (WildcardMatch("localhost", 9, pszHost) || WildcardMatch("*.localhost", 11, pszHost) ||
        WildcardMatch("[::1]", 5, pszHost) || WildcardMatch("::1", 3, pszHost)) {
        return true;
    }
    // 127.0.0.0/8 as a dotted literal: four numbers, the first 127.
    if (strncmp(pszHost, "127.", 4) != 0) {
        return false;
    }
    int nDots = 0;
    for (const char* p = pszHost + 4; *p != '\0'; ++p) {
        if (*p == '.') {
            ++nDots;
        } else if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return nDots == 2;
}

}  // namespace

int ParseProxyList(const char* pText, size_t nLen, ProxyList* pList)
{
    memset(pList, 0, sizeof(*pList));
    if (pText == nullptr) {
        return 0;
    }
    size_t nAt = 0;
    const char* p = nullptr;
    size_t n = 0;
    while (NextPart(pText, nLen, &nAt, &p, &n)) {
        if (n == 0) {
            continue;  // "a;;b" and a trailing ';'
        }
        ProxyEntry entry;
        if (!ParseEntry(p, n, &entry) || pList->nEntries == PROXY_LIST_MAX_ENTRIES) {
            ++pList->nSkipped;
            continue;
        }
        pList->aEntries[pList->nEntries++] = entry;
    }
    return pList->nEntries;
}

void FormatProxyEntry(const ProxyEntry& entry, char* pszOut, size_t nSize)
{
    if (nSize == 0) {
        return;
    }
    const char* pszWord = entry.nKind == ENTRY_PROXY ? "PROXY" : entry.nKind == ENTRY_HTTPS ? "HTTPS" : "SOCKS5";
    if (entry.nKind == ENTRY_DIRECT) {
        snprintf(pszOut, nSize, "DIRECT");
    } else if (strchr(entry.szHost, ':') != nullptr) {
        snprintf(pszOut, nSize, "%s [%s]:%u", pszWord, entry.szHost, static_cast<unsigned>(entry.ushPort));
    } else {
        snprintf(pszOut, nSize, "%s %s:%u", pszWord, entry.szHost, static_cast<unsigned>(entry.ushPort));
    }
}

int BuildPacUrl(const char* pszHost, uint16_t ushPort, char* pszOut, size_t nSize)
{
    if (pszHost == nullptr || pszHost[0] == '\0' || nSize == 0) {
        return 0;
    }
    const bool bV6 = strchr(pszHost, ':') != nullptr;
    const char* pszOpen = bV6 ? "[" : "";
    const char* pszClose = bV6 ? "]" : "";
    int n = 0;
    if (ushPort == 443) {
        n = snprintf(pszOut, nSize, "https://%s%s%s/", pszOpen, pszHost, pszClose);
    } else if (ushPort == 80) {
        n = snprintf(pszOut, nSize, "http://%s%s%s/", pszOpen, pszHost, pszClose);
    } else {
        n = snprintf(pszOut, nSize, "http://%s%s%s:%u/", pszOpen, pszHost, pszClose, static_cast<unsigned>(ushPort));
    }
    return n > 0 && static_cast<size_t>(n) < nSize ? 1 : 0;
}

int ParseProxyServer(const char* pszValue, ProxyList* pList)
{
    memset(pList, 0, sizeof(*pList));
    if (pszValue == nullptr) {
        return 0;
    }
    const size_t nLen = strlen(pszValue);
    if (memchr(pszValue, '=', nLen) == nullptr) {
        const char* p = pszValue;
        size_t n = nLen;
        Trim(p, n);
        if (n >= 7 && StartsWithNoCase(p, "http://")) {
            p += 7;
            n -= 7;
        }
        while (n > 0 && p[n - 1] == '/') {
            --n;
        }
        ProxyEntry entry;
        memset(&entry, 0, sizeof(entry));
        entry.nKind = ENTRY_PROXY;
        if (n == 0 || !ParseHostPort(p, n, 80, &entry)) {
            pList->nSkipped = n > 0 ? 1 : 0;
            return 0;
        }
        pList->aEntries[0] = entry;
        pList->nEntries = 1;
        return 1;
    }
    // The per-scheme form: the scheme that carries a raw TCP tunnel best.
    static const struct {
        const char* pszScheme;
        int nKind;
        uint16_t ushDefault;
    } kOrder[] = {{"socks=", ENTRY_SOCKS5, 1080}, {"https=", ENTRY_PROXY, 80}};
    for (const auto& scheme : kOrder) {
        size_t nAt = 0;
        const char* p = nullptr;
        size_t n = 0;
        while (NextPart(pszValue, nLen, &nAt, &p, &n)) {
            const size_t nScheme = strlen(scheme.pszScheme);
            if (n <= nScheme || !StartsWithNoCase(p, scheme.pszScheme)) {
                continue;
            }
            p += nScheme;
            n -= nScheme;
            Trim(p, n);
            ProxyEntry entry;
            memset(&entry, 0, sizeof(entry));
            entry.nKind = scheme.nKind;
            if (ParseHostPort(p, n, scheme.ushDefault, &entry)) {
                pList->aEntries[0] = entry;
                pList->nEntries = 1;
                return 1;
            }
            ++pList->nSkipped;
        }
    }
    return 0;
}

bool WildcardMatch(const char* pszPattern, size_t nPattern, const char* pszText)
{
    // Iterative matching with one backtrack point: linear in practice, no
    // recursion however many stars.
    size_t p = 0;
    size_t t = 0;
    size_t nStar = static_cast<size_t>(-1);
    size_t nStarText = 0;
    const size_t nText = strlen(pszText);
    while (t < nText) {
        if (p < nPattern && (pszPattern[p] == '?' || Lower(pszPattern[p]) == Lower(pszText[t]))) {
            ++p;
            ++t;
        } else if (p < nPattern && pszPattern[p] == '*') {
            nStar = p++;
            nStarText = t;
        } else if (nStar != static_cast<size_t>(-1)) {
            p = nStar + 1;
            t = ++nStarText;
        } else {
            return false;
        }
    }
    while (p < nPattern && pszPattern[p] == '*') {
        ++p;
    }
    return p == nPattern;
}

bool BypassesProxy(const char* pszOverride, const char* pszHost)
{
    if (pszHost == nullptr || pszHost[0] == '\0') {
        return false;
    }
    if (IsLoopback(pszHost)) {
        return true;
    }
    if (pszOverride == nullptr) {
        return false;
    }
    const size_t nLen = strlen(pszOverride);
    size_t nAt = 0;
    const char* p = nullptr;
    size_t n = 0;
    while (NextPart(pszOverride, nLen, &nAt, &p, &n)) {
        if (n == 0) {
            continue;
        }
        if (WordIs(p, n, "<local>")) {
            if (strchr(pszHost, '.') == nullptr && strchr(pszHost, ':') == nullptr) {
                return true;
            }
            continue;
        }
        // "http://name:8080": the scheme and the port say nothing of the host.
        const char* pSep = nullptr;
        for (size_t i = 0; i + 2 < n; ++i) {
            if (p[i] == ':' && p[i + 1] == '/' && p[i + 2] == '/') {
                pSep = p + i + 3;
                break;
            }
        }
        if (pSep != nullptr) {
            n -= static_cast<size_t>(pSep - p);
            p = pSep;
        }
        const char* pColon = static_cast<const char*>(memchr(p, ':', n));
        if (pColon != nullptr && p[0] != '[') {
            n = static_cast<size_t>(pColon - p);
        }
        if (WildcardMatch(p, n, pszHost)) {
            return true;
        }
    }
    return false;
}

bool ParseConnectionSettings(const unsigned char* pData, size_t nLen, ConnectionSettings* pSettings)
{
    memset(pSettings, 0, sizeof(*pSettings));
    if (pData == nullptr || nLen < 12) {
        return false;
    }
    pSettings->nFlags = ReadLe32(pData + 8);
    size_t nAt = 12;
    return ReadBlobText(pData, nLen, nAt, pSettings->szProxyServer, sizeof(pSettings->szProxyServer)) &&
           ReadBlobText(pData, nLen, nAt, pSettings->szProxyBypass, sizeof(pSettings->szProxyBypass)) &&
           ReadBlobText(pData, nLen, nAt, pSettings->szAutoConfigUrl, sizeof(pSettings->szAutoConfigUrl));
}

size_t BuildConnectionSettings(const ConnectionSettings& settings, uint32_t nCounter, unsigned char* pOut,
                               size_t nSize)
{
    // The tail Internet Options writes after the three texts: the last
    // detection's time and results, unused here.
    const size_t nTail = 32;
    if (nSize < 12) {
        return 0;
    }
    WriteLe32(pOut, 0x46);
    WriteLe32(pOut + 4, nCounter);
    WriteLe32(pOut + 8, settings.nFlags);
    size_t nAt = 12;
    if (!WriteBlobText(settings.szProxyServer, pOut, nSize, nAt) ||
        !WriteBlobText(settings.szProxyBypass, pOut, nSize, nAt) ||
        !WriteBlobText(settings.szAutoConfigUrl, pOut, nSize, nAt) || nSize - nAt < nTail) {
        return 0;
    }
    memset(pOut + nAt, 0, nTail);
    return nAt + nTail;
}

int WpadCandidates(const char* pszSuffix, char* pszNames, size_t nWidth, int nMax)
{
    if (pszSuffix == nullptr || nWidth == 0) {
        return 0;
    }
    const char* p = pszSuffix;
    while (*p == '.') {
        ++p;
    }
    int nCount = 0;
    while (nCount < nMax) {
        // Two labels at least: "example.com", never "com".
        const char* pDot = strchr(p, '.');
        if (pDot == nullptr || pDot[1] == '\0') {
            break;
        }
        const int n = snprintf(pszNames + static_cast<size_t>(nCount) * nWidth, nWidth, "wpad.%s", p);
        if (n <= 0 || static_cast<size_t>(n) >= nWidth) {
            break;
        }
        ++nCount;
        p = pDot + 1;
    }
    return nCount;
}

int ParsePacReply(const char* pData, size_t nLen, size_t* pBodyOffset, size_t* pBodyLen)
{
    *pBodyOffset = 0;
    *pBodyLen = 0;
    size_t nEnd = 0;
    for (size_t i = 0; i + 3 < nLen; ++i) {
        if (pData[i] == '\r' && pData[i + 1] == '\n' && pData[i + 2] == '\r' && pData[i + 3] == '\n') {
            nEnd = i + 4;
            break;
        }
    }
    if (nEnd == 0) {
        return -1;
    }
    // "HTTP/1.x NNN"
    if (nEnd < 12 || memcmp(pData, "HTTP/1.", 7) != 0 || pData[8] != ' ') {
        return 0;
    }
    int nStatus = 0;
    for (int i = 9; i < 12; ++i) {
        if (pData[i] < '0' || pData[i] > '9') {
            return 0;
        }
        nStatus = nStatus * 10 + (pData[i] - '0');
    }
    // Header lines: Content-Length cuts the body; chunked coding is not
    // ours to undo (the request says HTTP/1.0).
    size_t nBody = nLen - nEnd;
    size_t nAt = 0;
    while (nAt < nEnd) {
        const char* pLine = pData + nAt;
        const char* pCrLf = static_cast<const char*>(memchr(pLine, '\n', nEnd - nAt));
        const size_t nLine = pCrLf != nullptr ? static_cast<size_t>(pCrLf - pLine) + 1 : nEnd - nAt;
        nAt += nLine;
        static const char kLength[] = "content-length:";
        static const char kCoding[] = "transfer-encoding:";
        if (nLine > sizeof(kLength) && WordIs(pLine, sizeof(kLength) - 1, kLength)) {
            size_t nValue = 0;
            bool bDigits = false;
            for (size_t i = sizeof(kLength) - 1; i < nLine; ++i) {
                if (pLine[i] >= '0' && pLine[i] <= '9') {
                    if (nValue > (static_cast<size_t>(1) << 30)) {
                        return 0;
                    }
                    nValue = nValue * 10 + static_cast<size_t>(pLine[i] - '0');
                    bDigits = true;
                } else if (!IsBlank(pLine[i])) {
                    return 0;
                }
            }
            if (!bDigits || nValue > nBody) {
                return 0;  // the body ended short of what was announced
            }
            nBody = nValue;
        } else if (nLine > sizeof(kCoding) && WordIs(pLine, sizeof(kCoding) - 1, kCoding)) {
            return 0;
        }
    }
    *pBodyOffset = nEnd;
    *pBodyLen = nBody;
    return nStatus;
}

int BuildPacRequest(const char* pszUrl, char* pszHost, size_t nHostSize, uint16_t* pushPort, bool* pbTls,
                    char* pszRequest, size_t nRequestSize)
{
    if (pszUrl == nullptr || (!StartsWithNoCase(pszUrl, "http://") && !StartsWithNoCase(pszUrl, "https://"))) {
        return 0;
    }
    const bool bTls = StartsWithNoCase(pszUrl, "https://");
    const uint16_t ushDefault = bTls ? 443 : 80;
    const char* pAuthority = pszUrl + (bTls ? 8 : 7);
    const char* pPath = strchr(pAuthority, '/');
    const size_t nAuthority = pPath != nullptr ? static_cast<size_t>(pPath - pAuthority) : strlen(pAuthority);
    if (memchr(pAuthority, '@', nAuthority) != nullptr) {
        return 0;  // no credentials in a PAC URL
    }
    ProxyEntry entry;
    memset(&entry, 0, sizeof(entry));
    if (!ParseHostPort(pAuthority, nAuthority, ushDefault, &entry) || strlen(entry.szHost) >= nHostSize) {
        return 0;
    }
    const char* pszPath = pPath != nullptr ? pPath : "/";
    for (const char* p = pszPath; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) {
            return 0;  // no line breaks or blanks smuggled into the request
        }
    }
    const char* pszHostWord = strchr(entry.szHost, ':') != nullptr ? "[%s]" : "%s";
    char szHostHeader[PROXY_ENTRY_HOST_MAX + 3];
    snprintf(szHostHeader, sizeof(szHostHeader), pszHostWord, entry.szHost);
    int n = 0;
    if (entry.ushPort == ushDefault) {
        n = snprintf(pszRequest, nRequestSize, "GET %s HTTP/1.0\r\nHost: %s\r\nConnection: close\r\n\r\n", pszPath,
                     szHostHeader);
    } else {
        n = snprintf(pszRequest, nRequestSize, "GET %s HTTP/1.0\r\nHost: %s:%u\r\nConnection: close\r\n\r\n",
                     pszPath, szHostHeader, static_cast<unsigned>(entry.ushPort));
    }
    if (n <= 0 || static_cast<size_t>(n) >= nRequestSize) {
        return 0;
    }
    memcpy(pszHost, entry.szHost, strlen(entry.szHost) + 1);
    *pushPort = entry.ushPort;
    *pbTls = bTls;
    return 1;
}
