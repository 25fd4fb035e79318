// What the HTTP tunnels of a process have learned, per proxy: the method
// (AUTH_*) and the port (the target's, or 443) of the last attempt through
// that proxy that got a 200. Only such a success writes an entry; a learned
// route that fails is forgotten (Forget), and the next tunnel probes again.
// A proxy is its host, as the record names it (case-blind), and its port;
// another proxy learns nothing from this one and starts from probing.
//
// Tunnels read an entry once, when their Connect begins, and walk their
// own ladder from that copy: what another tunnel learns meanwhile serves
// the next Connect.
//
// Fixed storage for MAX_PROXIES proxies, no allocation. Past the bound the
// proxy used longest ago is forgotten: its next tunnel probes again, which
// costs attempts but never sends credentials unasked.
//
// Shared without a lock, like every tunnel's state: all tunnels of a
// process run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

class CLearnedProxies {
public:
    enum { MAX_PROXIES = 64, PROXY_HOST_SIZE = 32 };

    constexpr CLearnedProxies() : m_aEntries(), m_nClock(0) {}

    struct Learned {
        int iAuthMethod;
        int bUse443;
    };

    // False when nothing is learned for the proxy (probing mode). A find
    // counts as a use.
    bool Find(const char* pszHost, unsigned short ushPort, Learned* pLearned);

    // A tunnel through the proxy opened with this method, on 443 instead
    // of its target's port when bUse443 is 1: that is what is learned now.
    void Succeeded(const char* pszHost, unsigned short ushPort, int iAuthMethod, int bUse443);

    // The learned route failed: the entry goes, unless another tunnel has
    // learned something else meanwhile (that one has not failed yet).
    void Forget(const char* pszHost, unsigned short ushPort, const Learned& failed);

    // How many proxies are held (at most MAX_PROXIES).
    size_t Count() const;

private:
    struct Entry {
        char szHost[PROXY_HOST_SIZE];
        unsigned short ushPort;
        int iAuthMethod;
        int bUse443;
        uint64_t nLastUse;  // 0: the slot is free
    };
    Entry* Lookup(const char* pszHost, unsigned short ushPort);

    Entry m_aEntries[MAX_PROXIES];
    uint64_t m_nClock;
};

// The tables of the process: HTTP proxies, and HTTP proxies reached over TLS.
extern CLearnedProxies g_HttpLearnedProxies;
extern CLearnedProxies g_HttpsLearnedProxies;
