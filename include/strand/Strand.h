/*
 * Strand.h: everything a host of Strand.dll needs, in one header.
 *
 * Strand.dll hands out socket objects through its export CreateObject; each
 * object is driven through INetSocket and reports through the host's
 * INetEventHandler, on the thread that created the object (which must pump
 * window messages). docs/API.md describes the contract.
 *
 * The interfaces below are called across the DLL boundary by slot number,
 * so their order is the binary contract: never reorder or insert. The header
 * needs no Windows header and compiles as C++98 and later, with GCC or clang
 * (mingw-w64) and with Microsoft's compiler or clang in its ABI.
 *
 * Define STRAND_NO_DLLIMPORT when you load Strand.dll with GetProcAddress
 * (or build the DLL itself) instead of linking Strand.lib/libStrand.dll.a.
 */
#ifndef STRAND_STRAND_H
#define STRAND_STRAND_H

/* The version of Strand.dll this header describes (the package's name and
 * the DLL's version resource carry the same). */
#define STRAND_VERSION_MAJOR 1
#define STRAND_VERSION_MINOR 0
#define STRAND_VERSION_PATCH 0

#include <stddef.h>

#if defined(_WIN32)
#define STRAND_CDECL __cdecl
#else
#define STRAND_CDECL /* the record and the tables also build natively */
#endif
#if defined(_WIN32) && !defined(STRAND_NO_DLLIMPORT)
#define STRAND_IMPORT __declspec(dllimport)
#else
#define STRAND_IMPORT
#endif

#if (defined(__cplusplus) && __cplusplus >= 201103L) || (defined(_MSC_VER) && _MSC_VER >= 1600)
#define STRAND_STATIC_ASSERT(cond, what) static_assert(cond, what)
#else
#define STRAND_ASSERT_NAME2(a, b) a##b
#define STRAND_ASSERT_NAME(a, b) STRAND_ASSERT_NAME2(a, b)
#define STRAND_STATIC_ASSERT(cond, what) \
    typedef char STRAND_ASSERT_NAME(strand_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

/* ---- Type ids for CreateObject ---------------------------------------- */

static const unsigned int OBJTYPE_TCP_CLIENT = 0x3000001;         /* TCP client on a worker thread */
static const unsigned int OBJTYPE_UDP_CLIENT = 0x3000002;         /* UDP client driven by window messages */
static const unsigned int OBJTYPE_SOCK5_PROXY = 0x3000003;        /* TCP tunnel through a SOCKS5 proxy */
static const unsigned int OBJTYPE_HTTP_PROXY = 0x3000005;         /* TCP tunnel through an HTTP proxy (CONNECT) */
static const unsigned int OBJTYPE_THREAD_UDP_CLIENT = 0x3000006;  /* UDP client on a worker thread */
static const unsigned int OBJTYPE_HTTPS_PROXY = 0x3000007;        /* TCP tunnel through an HTTP proxy reached over TLS */
static const unsigned int OBJTYPE_AUTO_PROXY = 0x3000008;         /* TCP tunnel that finds its proxy (system settings,
                                                                   * PAC, WPAD, or a list): takes an AUTOPROXYINFO */

/* ---- Event codes ---------------------------------------------------------
 * OnConnectFail(nError) and OnClosed(nReason) carry a value whose meaning
 * depends on the kind of object. A target name that fails to resolve, or
 * resolves to no IPv4 address, passes on the host resolver's own code (the
 * default host kit gives the Winsock error, such as 11001
 * WSAHOST_NOT_FOUND; 11001 for no address, where the UDP client says
 * UDPCLIENT_FAIL_TARGET); a proxy's name that fails gives
 * the tunnel's NO_PROXY code. The HTTP tunnels leave the target's name to
 * the proxy. */
enum {
    /* OBJTYPE_TCP_CLIENT, OBJTYPE_THREAD_UDP_CLIENT */
    NETCLIENT_FAIL_CONNECT = 1,  /* refused, unreachable or timed out */
    /* the process could not give this attempt what it needs (a place on
     * an I/O thread, a socket or memory): the attempt ends here, the
     * other connections go on; another Connect may try again */
    NETCLIENT_FAIL_NO_RESOURCES = 10055,
    /* OBJTYPE_UDP_CLIENT: Connect was given no text, an empty one or port
     * 0, or a name with no address; it never sends OnClosed */
    UDPCLIENT_FAIL_TARGET = 0,
    /* OBJTYPE_HTTP_PROXY */
    HTTPPROXY_FAIL_REFUSED = 0,      /* the proxy refused every request (every scheme
                                      * it offered, with these credentials) */
    HTTPPROXY_FAIL_NO_PROXY = 5,     /* the proxy could not be reached or resolved, said
                                      * not a word within 15 s of a connection, or the
                                      * talk with it failed here (memory ran out) */
    HTTPPROXY_FAIL_TIMEOUT = 7,      /* the proxy was reached but the handshake hit a
                                      * bound: 15 s without a byte, or 60 s for the whole
                                      * Connect (every attempt included) */
    HTTPPROXY_FAIL_NO_CREDENTIALS = 8, /* the security package (NTLM, Negotiate) gave no
                                      * token: no ticket, no such service, no logon */
    /* OBJTYPE_HTTPS_PROXY: the codes of OBJTYPE_HTTP_PROXY, and these */
    HTTPSPROXY_FAIL_CERTIFICATE = 6, /* the proxy's certificate was refused (untrusted
                                      * issuer, expired or not yet valid, revoked, or not
                                      * for the proxy's name or address): nothing was
                                      * sent to it */
    HTTPSPROXY_FAIL_TLS = 9,         /* the TLS handshake with the proxy failed (not a TLS
                                      * server, no common version, an alert, a client
                                      * certificate demanded): StrandGetTunnelReport says
                                      * which */
    /* OnClosed of OBJTYPE_HTTPS_PROXY: the proxy's TCP connection ended
     * without a close_notify once the tunnel was open (a truncation) */
    HTTPSPROXY_CLOSED_TRUNCATED = 10053,
    /* OBJTYPE_AUTO_PROXY: the failure of the list's last entry, with the
     * code of that entry's kind (HTTPPROXY_*, SOCK5PROXY_*, NETCLIENT_* for
     * DIRECT), or one of these */
    AUTOPROXY_FAIL_PAC = 20,         /* the PAC script could not be fetched, did not
                                      * parse, threw or ran too long: nothing was tried
                                      * (never a silent DIRECT) */
    AUTOPROXY_FAIL_NO_ENTRY = 21,    /* the proxy list had no entry Strand can use */
    /* OBJTYPE_SOCK5_PROXY */
    SOCK5PROXY_FAIL_PROTOCOL = 1,    /* the proxy answered when no answer was due */
    SOCK5PROXY_FAIL_AUTH = 3,        /* user name and password refused, or none to give */
    SOCK5PROXY_FAIL_REFUSED = 4,     /* no acceptable method (05 FF), or a reply the tunnel
                                      * does not understand */
    SOCK5PROXY_FAIL_NO_PROXY = 5,    /* the proxy could not be reached or resolved */
    SOCK5PROXY_FAIL_TIMEOUT = 7,     /* the proxy was reached but the handshake hit a
                                      * bound: 15 s without a byte, or 60 s in all */
    /* The proxy answered the CONNECT with a refusal: this plus its reply
     * code REP (RFC 1928), 401 to 655. SOCK5PROXY_REP(nError) gives REP. */
    SOCK5PROXY_FAIL_CONNECT_REPLY = 400,
    SOCK5PROXY_REP_GENERAL_FAILURE = 1,      /* general SOCKS server failure */
    SOCK5PROXY_REP_NOT_ALLOWED = 2,          /* connection not allowed by its rules */
    SOCK5PROXY_REP_NET_UNREACHABLE = 3,      /* network unreachable */
    SOCK5PROXY_REP_HOST_UNREACHABLE = 4,     /* host unreachable */
    SOCK5PROXY_REP_REFUSED = 5,              /* connection refused by the target */
    SOCK5PROXY_REP_TTL_EXPIRED = 6,          /* TTL expired */
    SOCK5PROXY_REP_CMD_UNSUPPORTED = 7,      /* command not supported */
    SOCK5PROXY_REP_ATYP_UNSUPPORTED = 8,     /* address type not supported */
    /* OnClosed, every kind that sends it: the peer (or the proxy) ended
     * the connection */
    NET_CLOSED_BY_PEER = 0,
    /* OnClosed of OBJTYPE_TCP_CLIENT and OBJTYPE_THREAD_UDP_CLIENT (and of
     * the tunnels, which pass their inner client's reason on): any other
     * value is the Winsock error that ended the connection, such as 10054
     * (WSAECONNRESET, reset by the peer) or this one: received bytes could
     * not be kept here (memory or buffers ran out), so the stream is cut
     * where OnReceived last left it */
    NETCLIENT_CLOSED_NO_BUFFERS = 10055
};

/* The proxy's reply code in a SOCKS5 tunnel's OnConnectFail, or 0 when the
 * code is not a CONNECT refusal. */
#define SOCK5PROXY_REP(nError)                                                                    \
    ((nError) > SOCK5PROXY_FAIL_CONNECT_REPLY && (nError) <= SOCK5PROXY_FAIL_CONNECT_REPLY + 255 \
         ? (nError) - SOCK5PROXY_FAIL_CONNECT_REPLY                                               \
         : 0)

/* ---- The proxy record, passed to a tunnel's Create ---------------------
 * Packed, 828 bytes. Texts are ANSI, NUL-terminated inside their field.
 * The tunnel copies the whole record in Create; it never writes to it. */
#pragma pack(push, 1)
struct PROXYINFO {
    unsigned int ulReserved;       /* not read */
    char szProxyHost[32];          /* proxy host name or dotted IPv4 address; the HTTP
                                    * tunnel's Kerberos service is HTTP/<this text> */
    unsigned short ushProxyPort;   /* proxy TCP port, host byte order */
    char szUserName[260];          /* empty: no credentials (HTTP tunnel: NTLM and
                                    * Negotiate use the logged-on user's own) */
    char szPassword[260];
    char szDomain[260];            /* HTTP tunnel: NTLM domain or Kerberos realm; may be empty */
    unsigned char byReserved[10];  /* not read */
};
#pragma pack(pop)

STRAND_STATIC_ASSERT(sizeof(PROXYINFO) == 828, "PROXYINFO is 207 32-bit words");
STRAND_STATIC_ASSERT(offsetof(PROXYINFO, szProxyHost) == 4, "PROXYINFO::szProxyHost at 4");
STRAND_STATIC_ASSERT(offsetof(PROXYINFO, ushProxyPort) == 36, "PROXYINFO::ushProxyPort at 36");
STRAND_STATIC_ASSERT(offsetof(PROXYINFO, szUserName) == 38, "PROXYINFO::szUserName at 38");
STRAND_STATIC_ASSERT(offsetof(PROXYINFO, szPassword) == 298, "PROXYINFO::szPassword at 298");
STRAND_STATIC_ASSERT(offsetof(PROXYINFO, szDomain) == 558, "PROXYINFO::szDomain at 558");
STRAND_STATIC_ASSERT(offsetof(PROXYINFO, byReserved) == 818, "PROXYINFO::byReserved at 818");

/* ---- The record of OBJTYPE_AUTO_PROXY, passed to its Create ------------
 * A whole PROXYINFO first (its user, password and domain go to whichever
 * proxy of the list asks; szProxyHost and ushProxyPort are not read), then
 * the source: empty for the user's system settings, a URL starting with
 * "http://", "https://" or "file:" for a PAC script, anything else a proxy
 * list in a PAC result's syntax ("PROXY h:p; SOCKS5 h:p; DIRECT"). Pass its
 * address where a PROXYINFO's goes; Create copies all of it. */
#pragma pack(push, 1)
struct AUTOPROXYINFO {
    PROXYINFO proxy;
    char szSource[2048];
};
#pragma pack(pop)

STRAND_STATIC_ASSERT(sizeof(AUTOPROXYINFO) == 828 + 2048, "AUTOPROXYINFO is a PROXYINFO and 2048 bytes");

/* ---- A tunnel's report -----------------------------------------------------
 * What the last Connect of an HTTP, HTTPS, SOCKS5 or auto tunnel did, for
 * messages the event codes cannot carry. Set cbSize before the call; the
 * record may grow at its end, and a call fills only the cbSize bytes given. */
enum {
    STRAND_TLS_OK = 0,
    STRAND_TLS_NOT_TLS = 1,         /* what the proxy sent is not TLS */
    STRAND_TLS_VERSION = 2,         /* no protocol version in common */
    STRAND_TLS_ALERT = 3,           /* the proxy sent an alert */
    STRAND_TLS_CLIENT_CERT = 4,     /* the proxy demands a client certificate */
    STRAND_TLS_OTHER = 5,           /* any other failure (nSecurityStatus says which) */

    STRAND_CERT_OK = 0,
    STRAND_CERT_UNTRUSTED = 1,      /* no chain to a trusted root */
    STRAND_CERT_EXPIRED = 2,        /* expired or not yet valid */
    STRAND_CERT_NAME_MISMATCH = 3,  /* not for the proxy's name or address */
    STRAND_CERT_REVOKED = 4         /* revoked, by what the machine already knows */
};

struct STRAND_TUNNEL_REPORT {
    unsigned int cbSize;          /* in: sizeof(STRAND_TUNNEL_REPORT) */
    unsigned int nAttempts;       /* requests to the proxy (connections) in the last Connect */
    char szLastScheme[16];        /* scheme of the last attempt: "none", "Basic", "NTLM",
                                   * "Negotiate", "SOCKS5", "DIRECT"; "" before any */
    char szOpenScheme[16];        /* scheme of the attempt that opened; "" when none did */
    unsigned short ushOpenPort;   /* the port the tunnel opened to: the target's, or 443 */
    unsigned short ushReserved;
    int nProxyStatus;             /* the proxy's last status code (407, 403, 503...) or
                                   * SOCKS5 reply; -1 when it sent none */
    int nSecurityStatus;          /* the last SSPI status (SECURITY_STATUS: Schannel, NTLM,
                                   * Negotiate); 0 when none failed */
    int nTlsFailure;              /* STRAND_TLS_* */
    int nCertRefusal;             /* STRAND_CERT_* */
    int nEntry;                   /* auto kind: the list entry that opened, or the last one
                                   * tried (from 0); -1 otherwise */
    char szEntry[280];            /* auto kind: that entry, as "PROXY host:port"; else "" */
    char szDetail[256];           /* a reason in words, where there is one (the PAC's
                                   * failure, the missing credentials); the auto kind,
                                   * once an entry opened: "moved past: " and the entries
                                   * it moved past or skipped; else "" */
};

STRAND_STATIC_ASSERT(sizeof(STRAND_TUNNEL_REPORT) == 600, "STRAND_TUNNEL_REPORT is 600 bytes");

/* ---- Object interfaces ---------------------------------------------------
 * Every result is 1 for success and 0 for failure unless said otherwise.
 * Types are spelled without Windows headers: unsigned long is ULONG,
 * unsigned short USHORT, char* LPSTR (the text is ANSI whether or not the
 * host defines UNICODE). */

/* Implemented by the host. Called on the object's thread, except where
 * docs/API.md says otherwise; results are not used. */
class INetEventHandler {
public:
    virtual int Initialize() = 0;                             /* slot 0: not called */
    virtual int OnConnectSuccess() = 0;                       /* slot 1 */
    virtual int OnConnectFail(int nError) = 0;                /* slot 2 */
    virtual int OnReceived(const char* pData, int nLen) = 0;  /* slot 3: pData valid during the call */
    virtual int OnClosed(int nReason) = 0;                    /* slot 4 */

protected:
    ~INetEventHandler() {}
};

class INetObject {
public:
    virtual int Initialize() = 0;              /* slot 0: returns 1, no effect */
    virtual unsigned int GetObjectType() = 0;  /* slot 1: the type id it was made with */
    virtual void Release() = 0;                /* slot 2: destroys the object */

protected:
    ~INetObject() {}
};

/* Microsoft's ABI lays the overloads of one name out in reverse order of
 * declaration, GCC's in order: either way slot 4 is Connect by address and
 * slot 5 Connect by text. */
class INetSocket : public INetObject {
public:
    /* slot 3: pProxyInfo is read by the tunnels only (required there) */
    virtual int Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler) = 0;
#if defined(_MSC_VER)
    virtual int Connect(const char* lpszHost, unsigned short ushPort) = 0;  /* slot 5 */
    virtual int Connect(unsigned long ulHostIP, unsigned short ushPort) = 0;  /* slot 4 */
#else
    /* slot 4: IPv4 address in network byte order (as inet_addr gives it),
     * port in host byte order */
    virtual int Connect(unsigned long ulHostIP, unsigned short ushPort) = 0;
    /* slot 5: dotted address or host name, port in host byte order */
    virtual int Connect(const char* lpszHost, unsigned short ushPort) = 0;
#endif
    virtual int Disconnect() = 0;                         /* slot 6 */
    virtual int Send(const char* pData, int nLen) = 0;    /* slot 7: 1 when all nLen bytes were taken */
    /* slot 8: 1 once no work of the object runs on one of Strand's I/O
     * threads; for every kind but OBJTYPE_UDP_CLIENT (always 1, nothing
     * else) it also detaches the event handler for good: no event follows,
     * whatever it returns. Poll it after Disconnect until 1, then Release.
     * Allowed inside a callback. */
    virtual int IsThreadQuit() = 0;

protected:
    ~INetSocket() {}
};

/* ---- Exports of Strand.dll (cdecl, by name or ordinal) ---------------- */

extern "C" {
STRAND_IMPORT INetSocket* STRAND_CDECL CreateObject(unsigned int nType);  /* ordinal 1; null for an unknown id */
STRAND_IMPORT void* STRAND_CDECL CreateTestObject(void);                  /* ordinal 2; always null */
/* By name only. Fills *pReport for a tunnel made by this module (HTTP,
 * HTTPS, SOCKS5, auto); 0 for any other object, a null argument or a
 * cbSize below the first two fields'. Call it on the object's thread. */
STRAND_IMPORT int STRAND_CDECL StrandGetTunnelReport(INetSocket* pSocket, STRAND_TUNNEL_REPORT* pReport);
}
typedef int(STRAND_CDECL* PFN_STRAND_GET_TUNNEL_REPORT)(INetSocket* pSocket, STRAND_TUNNEL_REPORT* pReport);
typedef INetSocket*(STRAND_CDECL* PFN_STRAND_CREATE_OBJECT)(unsigned int nType);

/* ---- The host's sibling libraries ----------------------------------------
 * Strand.dll calls Objhost.dll and Sundry.dll when the host has loaded them
 * (it never loads them itself). A host kit of your own implements these
 * tables; the slots marked reserved are never called but must be there. */

enum {
    KIND_OBJECT_FACTORY = 5,  /* GetFactory(KIND_OBJECT_FACTORY): IObjectFactory */
    KIND_MEMORY_FACTORY = 8   /* GetFactory(KIND_MEMORY_FACTORY): IMemoryFactory */
};

/* Made by IObjectFactory::CreateInstance(0, "Sundry.dll", OBJTYPE_HOST_RESOLVER). */
static const unsigned int OBJTYPE_HOST_RESOLVER = 0x4009001;

class IObjectFactory {
public:
    virtual int Initialize() = 0;                                                                /* 0 */
    virtual int Reserved1() = 0;                                                                 /* 1 */
    virtual void* CreateInstance(int nReserved, const char* pszModule, unsigned int nType) = 0;  /* 2: or null */
    virtual int ReleaseInstance(void* pObject, int nReserved) = 0;                               /* 3 */

protected:
    ~IObjectFactory() {}
};

/* Called from several threads at once: blocks are allocated on worker
 * threads and freed on the host's thread. */
class IMemoryFactory {
public:
    virtual int Initialize() = 0;                                /* 0 */
    virtual int Reserved1() = 0;                                 /* 1 */
    virtual void* Alloc(void* pOwner, unsigned int nBytes) = 0;  /* 2: at least nBytes, or null */
    virtual int Free(void* pBlock) = 0;                          /* 3 */

protected:
    ~IMemoryFactory() {}
};

/* Given to the logger by AttachSwitch; the logger may call it at any time. */
class ILogSwitch {
public:
    virtual int SetLevel(int nLevel) = 0;  /* 0 */

protected:
    ~ILogSwitch() {}
};

class ILogger {
public:
    virtual unsigned int RegisterName(const char* pszName) = 0;                                          /* 0 */
    virtual int Reserved1() = 0;                                                                         /* 1 */
    virtual int Write(unsigned int nHandle, const char* pszModule, const char* pszLine, int nLevel) = 0;  /* 2 */
    virtual int AttachSwitch(unsigned int nHandle, ILogSwitch* pSwitch) = 0;                             /* 3 */

protected:
    ~ILogger() {}
};

/* Implemented by Strand's objects; the resolver calls exactly one of slots
 * 1 and 2 for each Lookup, on a thread of its choice. */
class IHostLookupHandler {
public:
    virtual int Initialize() = 0;                                               /* 0 */
    virtual int OnHostLookupSuccess(const unsigned long* pIPs, int nIPNum) = 0;  /* 1: network byte order */
    virtual int OnHostLookupFail(int nError) = 0;                               /* 2 */
    /* 3 (and 4 under GCC): never called across the boundary */
    virtual ~IHostLookupHandler() {}
};

/* The resolver object starts with IHostResolver; its IHostResolverEvents
 * table pointer follows directly after the first (a class deriving from
 * both, in this order, without data of its own before them). */
class IHostResolver {
public:
    virtual int Initialize() = 0;                 /* 0 */
    virtual int Reserved1() = 0;                  /* 1 */
    virtual int Reserved2() = 0;                  /* 2 */
    virtual int Lookup(const char* pszHost) = 0;  /* 3: answer comes later */

protected:
    ~IHostResolver() {}
};

class IHostResolverEvents {
public:
    virtual int SetLookupHandler(IHostLookupHandler* pHandler, int nReserved) = 0;  /* 0 */

protected:
    ~IHostResolverEvents() {}
};

/* Exports: GetFactory of Objhost.dll and GetLog of Sundry.dll. */
typedef void*(STRAND_CDECL* PFN_GET_FACTORY)(int nKind);
typedef void*(STRAND_CDECL* PFN_GET_LOG)(void);

#endif /* STRAND_STRAND_H */
