// The proxies that failed lately, shared by every auto tunnel of the
// process: a proxy that was unreachable, silent or broken is skipped for
// BAD_PROXY_MS, so the next tunnel does not wait for it again.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "autoproxy/ProxyList.h"

class CBadProxies {
public:
    enum { BAD_PROXY_MS = 5 * 60 * 1000, MAX_BAD = 32 };

    // The entry failed now; the oldest mark goes when the list is full.
    static void Mark(const ProxyEntry& entry);
    static bool IsBad(const ProxyEntry& entry);
    // The entry worked: it is no longer skipped.
    static void Clear(const ProxyEntry& entry);
};
