// Proxy lists in a PAC result's syntax, and the texts the auto tunnel reads
// from the system settings (ProxyServer, ProxyOverride, the binary
// DefaultConnectionSettings). No Windows header: this builds natively too,
// for the sanitized tests and the fuzzer.
//
//   PROXY a:8080; HTTPS b:443; SOCKS5 c:1080; SOCKS d:1080; DIRECT
//
// Entries are ';'-separated, their words case-insensitive, blanks around
// them ignored. "HTTP" is PROXY's other name. A port may be left out
// (PROXY 80, HTTPS 443, SOCKS 1080). An IPv6 proxy goes in brackets.
#pragma once

#include <cstddef>
#include <cstdint>

enum ProxyEntryKind {
    ENTRY_DIRECT = 0,  // the TCP client, no proxy
    ENTRY_PROXY = 1,   // an HTTP proxy (CONNECT)
    ENTRY_HTTPS = 2,   // an HTTP proxy reached over TLS
    ENTRY_SOCKS5 = 3,  // a SOCKS5 proxy; "SOCKS" entries are taken as SOCKS5 too
};

enum {
    PROXY_LIST_MAX_ENTRIES = 16,
    PROXY_ENTRY_HOST_MAX = 255,  // a DNS name's longest form
    PROXY_ENTRY_TEXT_MAX = 280,  // "SOCKS5 " + host + ":65535", with room to spare
};

struct ProxyEntry {
    int nKind;                              // ProxyEntryKind
    char szHost[PROXY_ENTRY_HOST_MAX + 1];  // without brackets; "" for DIRECT
    uint16_t ushPort;                       // 0 for DIRECT
};

struct ProxyList {
    ProxyEntry aEntries[PROXY_LIST_MAX_ENTRIES];
    int nEntries;
    // Entries left out: an unknown word, a bad host or port, one past the
    // sixteenth.
    int nSkipped;
};

// Parses pText[0..nLen) (no NUL needed) into *pList. Returns the number of
// usable entries (0: none; the list may still have had skipped ones).
int ParseProxyList(const char* pText, size_t nLen, ProxyList* pList);

// "PROXY host:port", "HTTPS [::1]:443", "DIRECT": the entry as the trace
// and the tunnel report name it. Always NUL-terminates within nSize.
void FormatProxyEntry(const ProxyEntry& entry, char* pszOut, size_t nSize);

// The key of an entry in the bad-proxy list: the same text.
inline void ProxyEntryKey(const ProxyEntry& entry, char* pszOut, size_t nSize)
{
    FormatProxyEntry(entry, pszOut, nSize);
}

// The URL a PAC script is asked about for a target: "https://host/" for
// port 443, "http://host/" for 80, else "http://host:port/"; an IPv6
// literal in brackets. Returns 0 when it does not fit in nSize.
int BuildPacUrl(const char* pszHost, uint16_t ushPort, char* pszOut, size_t nSize);

// --- System settings ----------------------------------------------------------

// Internet Options' ProxyServer value for a raw TCP tunnel: the per-scheme
// form "http=a:1;https=b:2;socks=c:3" gives socks= first (it carries any
// TCP), then https=; a value without '=' is one proxy for every scheme
// (optionally with its own "http://" prefix). Fills *pList with the chosen
// entry (SOCKS5 for socks=, PROXY otherwise). Returns the usable entries.
int ParseProxyServer(const char* pszValue, ProxyList* pList);

// True when pszHost goes DIRECT by the system settings' bypass rules:
// loopback (localhost, 127.0.0.0/8, ::1) always; then each ';'-separated
// entry of the ProxyOverride value (blanks around it ignored, case
// insensitive), "<local>" for a name without a dot, '*' matching any run
// of characters. An entry may carry a scheme ("http://") or a port
// (":8080"); both are ignored.
bool BypassesProxy(const char* pszOverride, const char* pszHost);

// '*' matches any run of characters, '?' one; case-insensitive.
bool WildcardMatch(const char* pszPattern, size_t nPattern, const char* pszText);

// What Internet Options' binary DefaultConnectionSettings says:
//
//   +-------+---------+-------+--------+-------+--------+--------+-------+
//   | 0x46  | counter | flags | srvlen | server| bypass | pac len| pac   |
//   | DWORD | DWORD   | DWORD | DWORD  | bytes | len+by | DWORD  | bytes |
//   +-------+---------+-------+--------+-------+--------+--------+-------+
//
// flags: 1 direct, 2 proxy, 4 auto-config URL, 8 auto-detect.
// All DWORDs little-endian.
enum {
    CONN_FLAG_DIRECT = 0x1,
    CONN_FLAG_PROXY = 0x2,
    CONN_FLAG_AUTO_PROXY_URL = 0x4,
    CONN_FLAG_AUTO_DETECT = 0x8,
    CONN_SETTINGS_TEXT_MAX = 2047,
};
struct ConnectionSettings {
    uint32_t nFlags;
    char szProxyServer[CONN_SETTINGS_TEXT_MAX + 1];
    char szProxyBypass[CONN_SETTINGS_TEXT_MAX + 1];
    char szAutoConfigUrl[CONN_SETTINGS_TEXT_MAX + 1];
};
// Returns false for a blob too short or whose lengths run past its end;
// texts longer than the field are cut.
bool ParseConnectionSettings(const unsigned char* pData, size_t nLen, ConnectionSettings* pSettings);
// Builds the blob as Internet Options writes it (for tests and tools);
// returns its length, 0 when nSize is too small.
size_t BuildConnectionSettings(const ConnectionSettings& settings, uint32_t nCounter, unsigned char* pOut,
                               size_t nSize);

// --- WPAD ---------------------------------------------------------------------

// The names to try for "detect automatically", most specific first: for
// the suffix "a.b.example.com", "wpad.a.b.example.com", "wpad.b.example.com",
// "wpad.example.com" (never below two labels). Writes up to nMax names of
// nWidth bytes each into pszNames; returns how many.
int WpadCandidates(const char* pszSuffix, char* pszNames, size_t nWidth, int nMax);

// --- Fetching a PAC script ------------------------------------------------------

// An HTTP reply read to its end: status 200 and a body. *pBodyOffset and
// *pBodyLen give the body (chunked transfer coding is refused: the request
// is HTTP/1.0). Returns the status code, 0 for a reply that does not
// parse, -1 while the header block is not whole.
int ParsePacReply(const char* pData, size_t nLen, size_t* pBodyOffset, size_t* pBodyLen);

// The request for a PAC URL "http://host[:port]/path" or "https://...":
// fills host, port (80 or 443 when none), whether it is TLS, and the
// request text. Returns 0 for a URL of another scheme or one that does not
// fit.
int BuildPacRequest(const char* pszUrl, char* pszHost, size_t nHostSize, uint16_t* pushPort, bool* pbTls,
                    char* pszRequest, size_t nRequestSize);
