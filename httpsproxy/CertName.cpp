/*
 * Decides whether a certificate's DNS name covers the proxy's host name, by comparing bytes
 * without locale or allocation. CertDnsNameMatches cuts one trailing dot from either side, lets
 * IsPlainName turn away odd names and ParseDottedAddress turn away addresses, then compares the
 * whole names or, for a leading "*.", the part from the host's first dot on. No state is kept
 * between calls.
 */
#include "httpsproxy/CertName.h"

#include <cstring>

namespace {

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNoCase(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Letters, digits, '-' and '.', with no empty label: the only names compared.
bool IsPlainName(const char* p, size_t n)
{
    if (n == 0 || p[0] == '.' || p[n - 1] == '.') {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        // Reading p[i + 1] stays inside the n bytes, since the check above has ruled out a dot at
        // the end.
        bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   (c == '.' && p[i + 1] != '.');
        if (!bOk) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseDottedAddress(const char* pszHost, uint8_t aAddress[4])
{
    if (pszHost == nullptr) {
        return false;
    }
    const char* p = pszHost;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') {
                return false;
            }
            ++p;
        }
        unsigned int nValue = 0;
        int nDigits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++nDigits > 3) {
                return false;
            }
            nValue = nValue * 10 + static_cast<unsigned int>(*p - '0');
            ++p;
        }
        if (nDigits == 0 || nValue > 255) {
            return false;
        }
        // Earlier bytes are already written when a later part fails, so aAddress counts only after
        // a true result.
        aAddress[i] = static_cast<uint8_t>(nValue);
    }
    return *p == '\0';
}

bool CertDnsNameMatches(const char* pName, size_t nName, const char* pszHost)
{
    if (pName == nullptr || pszHost == nullptr) {
        return false;
    }
    size_t nHost = std::strlen(pszHost);
    if (nHost > 0 && pszHost[nHost - 1] == '.') {
        --nHost;
    }
    if (nName > 0 && pName[nName - 1] == '.') {
        --nName;
    }
    if (!IsPlainName(pszHost, nHost)) {
        return false;
    }
    uint8_t aIgnored[4];
    // The copy gives the shortened host a terminator: "10.0.0.1." without its last dot parses as
    // an address, while the uncut text would not.
    char szHost[256];
    if (nHost < sizeof(szHost)) {
        std::memcpy(szHost, pszHost, nHost);
        szHost[nHost] = '\0';
        if (ParseDottedAddress(szHost, aIgnored)) {
            return false;  // an address is matched by the IP names only
        }
    }
    if (nName >= 2 && pName[0] == '*' && pName[1] == '.') {
        const char* pRest = pName + 1;  // ".example.com"
        size_t nRest = nName - 1;
        if (!IsPlainName(pRest + 1, nRest - 1) || std::memchr(pRest + 1, '.', nRest - 1) == nullptr) {
            return false;  // "*.com" names a whole top-level domain
        }
        const void* pDot = std::memchr(pszHost, '.', nHost);
        if (pDot == nullptr) {
            return false;
        }
        size_t nFirst = static_cast<size_t>(static_cast<const char*>(pDot) - pszHost);
        return nFirst > 0 && nHost - nFirst == nRest && SameNoCase(pszHost + nFirst, pRest, nRest);
    }
    return IsPlainName(pName, nName) && nName == nHost && SameNoCase(pName, pszHost, nHost);
}
