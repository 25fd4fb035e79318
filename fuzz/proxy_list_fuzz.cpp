// Proxy lists, bypass rules, the settings blob and PAC replies against any
// bytes: exact-size storage, so a read past the counted length is caught;
// every parsed entry formats back into a list that parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "autoproxy/ProxyList.h"

namespace {

void Check(bool bOk)
{
    if (!bOk)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize > 1 << 16)
        return 0;
    std::unique_ptr<char[]> exact(new char[nSize ? nSize : 1]);
    memcpy(exact.get(), pData, nSize);

    ProxyList list;
    const int n = ParseProxyList(exact.get(), nSize, &list);
    Check(n == list.nEntries && n >= 0 && n <= PROXY_LIST_MAX_ENTRIES);
    std::string again;
    for (int i = 0; i < n; ++i) {
        const ProxyEntry& entry = list.aEntries[i];
        Check(entry.nKind == ENTRY_DIRECT || (entry.szHost[0] != '\0' && entry.ushPort != 0));
        char sz[PROXY_ENTRY_TEXT_MAX];
        FormatProxyEntry(entry, sz, sizeof(sz));
        again += std::string(sz) + ";";
    }
    ProxyList list2;
    Check(ParseProxyList(again.data(), again.size(), &list2) == n);
    for (int i = 0; i < n; ++i) {
        Check(list2.aEntries[i].nKind == list.aEntries[i].nKind);
        Check(strcmp(list2.aEntries[i].szHost, list.aEntries[i].szHost) == 0);
        Check(list2.aEntries[i].ushPort == list.aEntries[i].ushPort);
    }

    // The texts that come NUL-terminated from the registry.
    std::string text(reinterpret_cast<const char*>(pData), nSize);
    const char* psz = text.c_str();
    const char* pszSplit = strchr(psz, '|');
    std::string strOverride = pszSplit ? std::string(psz, pszSplit) : text;
    std::string strHost = pszSplit ? std::string(pszSplit + 1) : "host.example";
    BypassesProxy(strOverride.c_str(), strHost.c_str());
    ParseProxyServer(psz, &list);
    char names[4][64];
    Check(WpadCandidates(psz, &names[0][0], 64, 4) <= 4);

    ConnectionSettings settings;
    ParseConnectionSettings(reinterpret_cast<const unsigned char*>(exact.get()), nSize, &settings);
    size_t nOffset = 0;
    size_t nBody = 0;
    if (ParsePacReply(exact.get(), nSize, &nOffset, &nBody) > 0)
        Check(nOffset <= nSize && nBody <= nSize - nOffset);
    return 0;
}
