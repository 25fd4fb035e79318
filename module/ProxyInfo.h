// The proxy settings record a host hands to a tunnel's Create. Hosts are
// built separately, so the byte layout is fixed and packed.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct PROXYINFO {
    uint32_t ulReserved;
    char szProxyHost[32];
    uint16_t ushProxyPort;
    char szUserName[260];
    char szPassword[260];
    char szDomain[260];
    unsigned char byReserved[10];
};
#pragma pack(pop)

static_assert(sizeof(PROXYINFO) == 828, "PROXYINFO is 207 32-bit words");
static_assert(offsetof(PROXYINFO, szProxyHost) == 4, "szProxyHost offset");
static_assert(offsetof(PROXYINFO, ushProxyPort) == 36, "ushProxyPort offset");
static_assert(offsetof(PROXYINFO, szUserName) == 38, "szUserName offset");
static_assert(offsetof(PROXYINFO, szPassword) == 298, "szPassword offset");
static_assert(offsetof(PROXYINFO, szDomain) == 558, "szDomain offset");
static_assert(offsetof(PROXYINFO, byReserved) == 818, "byReserved offset");
