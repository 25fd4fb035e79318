// The proxy's name against the names of its certificate, as Strand checks
// them itself (the platform's check is not relied on). No Windows header:
// the pure parts use it too.
#pragma once

#include <cstddef>
#include <cstdint>

// True when pszHost is a dotted IPv4 address of four decimal parts (each
// 0-255, no sign, no more than three digits); *pAddress gets its four bytes
// in order. Such a proxy is matched against the IP addresses of the
// subjectAltName, never against its DNS names.
bool ParseDottedAddress(const char* pszHost, uint8_t aAddress[4]);

// One DNS name of the subjectAltName against the proxy's host name, both
// case-blind ASCII, one trailing dot ignored on either. A wildcard counts
// only as the whole left-most label ("*.example.com"), stands for exactly
// one non-empty label, and needs at least two labels after it; any other
// '*' matches nothing. An empty label anywhere matches nothing.
bool CertDnsNameMatches(const char* pName, size_t nName, const char* pszHost);
