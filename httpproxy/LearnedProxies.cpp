#include "httpproxy/LearnedProxies.h"

#include <cstring>

#include "httpproxy/AsciiText.h"
#include "tunnel/FieldText.h"

CLearnedProxies g_HttpLearnedProxies;
CLearnedProxies g_HttpsLearnedProxies;

namespace {

// A host that does not end inside the field is none the table can hold.
size_t HostLength(const char* pszHost)
{
    const size_t nField = CLearnedProxies::PROXY_HOST_SIZE;
    return pszHost != nullptr ? FieldTextLength(pszHost, nField) : nField;
}

}  // namespace

CLearnedProxies::Entry* CLearnedProxies::Lookup(const char* pszHost, unsigned short ushPort)
{
    size_t nHost = HostLength(pszHost);
    if (nHost >= PROXY_HOST_SIZE) {
        return nullptr;
    }
    for (Entry& entry : m_aEntries) {
        if (entry.nLastUse != 0 && entry.ushPort == ushPort && EqualsNoCase(pszHost, nHost, entry.szHost)) {
            return &entry;
        }
    }
    return nullptr;
}

bool CLearnedProxies::Find(const char* pszHost, unsigned short ushPort, Learned* pLearned)
{
    Entry* pEntry = Lookup(pszHost, ushPort);
    if (pEntry == nullptr) {
        return false;
    }
    pEntry->nLastUse = ++m_nClock;
    if (pLearned != nullptr) {
        pLearned->iAuthMethod = pEntry->iAuthMethod;
        pLearned->bUse443 = pEntry->bUse443;
    }
    return true;
}

void CLearnedProxies::Succeeded(const char* pszHost, unsigned short ushPort, int iAuthMethod, int bUse443)
{
    Entry* pEntry = Lookup(pszHost, ushPort);
    if (pEntry == nullptr) {
        size_t nHost = HostLength(pszHost);
        if (nHost >= PROXY_HOST_SIZE) {
            return;
        }
        // A free slot, else the one used longest ago.
        pEntry = &m_aEntries[0];
        for (Entry& entry : m_aEntries) {
            if (entry.nLastUse < pEntry->nLastUse) {
                pEntry = &entry;
            }
        }
        memset(pEntry, 0, sizeof(*pEntry));
        memcpy(pEntry->szHost, pszHost, nHost);
        pEntry->ushPort = ushPort;
    }
    pEntry->iAuthMethod = iAuthMethod;
    pEntry->bUse443 = bUse443 == 1 ? 1 : 0;
    pEntry->nLastUse = ++m_nClock;
}

void CLearnedProxies::Forget(const char* pszHost, unsigned short ushPort, const Learned& failed)
{
    Entry* pEntry = Lookup(pszHost, ushPort);
    if (pEntry != nullptr && pEntry->iAuthMethod == failed.iAuthMethod && pEntry->bUse443 == failed.bUse443) {
        memset(pEntry, 0, sizeof(*pEntry));
    }
}

size_t CLearnedProxies::Count() const
{
    size_t n = 0;
    for (const Entry& entry : m_aEntries) {
        n += entry.nLastUse != 0 ? 1 : 0;
    }
    return n;
}
