#include "autoproxy/BadProxies.h"

#include <cstring>

namespace {

struct BadMark {
    char szKey[PROXY_ENTRY_TEXT_MAX];
    ULONGLONG ullAt;
};

// A slim lock needs no set-up: tunnels of several host threads share it.
SRWLOCK g_badLock = SRWLOCK_INIT;
BadMark g_aBad[CBadProxies::MAX_BAD];

int FindLocked(const char* pszKey)
{
    for (int i = 0; i < CBadProxies::MAX_BAD; ++i) {
        if (g_aBad[i].szKey[0] != '\0' && strcmp(g_aBad[i].szKey, pszKey) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void CBadProxies::Mark(const ProxyEntry& entry)
{
    if (entry.nKind == ENTRY_DIRECT) {
        return;
    }
    char szKey[PROXY_ENTRY_TEXT_MAX];
    ProxyEntryKey(entry, szKey, sizeof(szKey));
    const ULONGLONG ullNow = GetTickCount64();
    AcquireSRWLockExclusive(&g_badLock);
    int i = FindLocked(szKey);
    if (i < 0) {
        // A free slot, else the oldest mark.
        i = 0;
        for (int j = 0; j < MAX_BAD; ++j) {
            if (g_aBad[j].szKey[0] == '\0') {
                i = j;
                break;
            }
            if (g_aBad[j].ullAt < g_aBad[i].ullAt) {
                i = j;
            }
        }
        memcpy(g_aBad[i].szKey, szKey, sizeof(szKey));
    }
    g_aBad[i].ullAt = ullNow;
    ReleaseSRWLockExclusive(&g_badLock);
}

bool CBadProxies::IsBad(const ProxyEntry& entry)
{
    if (entry.nKind == ENTRY_DIRECT) {
        return false;
    }
    char szKey[PROXY_ENTRY_TEXT_MAX];
    ProxyEntryKey(entry, szKey, sizeof(szKey));
    const ULONGLONG ullNow = GetTickCount64();
    AcquireSRWLockExclusive(&g_badLock);
    const int i = FindLocked(szKey);
    bool bBad = false;
    if (i >= 0) {
        bBad = ullNow - g_aBad[i].ullAt < BAD_PROXY_MS;
        if (!bBad) {
            g_aBad[i].szKey[0] = '\0';  // the mark ran out
        }
    }
    ReleaseSRWLockExclusive(&g_badLock);
    return bBad;
}

void CBadProxies::Clear(const ProxyEntry& entry)
{
    char szKey[PROXY_ENTRY_TEXT_MAX];
    ProxyEntryKey(entry, szKey, sizeof(szKey));
    AcquireSRWLockExclusive(&g_badLock);
    const int i = FindLocked(szKey);
    if (i >= 0) {
        g_aBad[i].szKey[0] = '\0';
    }
    ReleaseSRWLockExclusive(&g_badLock);
}
