// Name lookups of a PAC script and of WPAD, on a worker thread: through the
// host kit's resolver (never the platform's), each bounded in time.
#pragma once

#include <winsock2.h>
#include <windows.h>

// The first IPv4 address of pszName (network byte order); false when the
// lookup failed or took longer than dwTimeoutMs. A dotted literal is its
// own answer.
bool ResolveBounded(const char* pszName, DWORD dwTimeoutMs, ULONG* pulIp);

// The machine's primary DNS suffix ("corp.example"); false when it has none.
bool PrimaryDnsSuffix(char* pszSuffix, size_t nSize);
