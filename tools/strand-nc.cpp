// strand-nc: a netcat on top of Strand. Relays standard input to a Strand
// socket object and what it receives to standard output, byte for byte,
// pumping the object's window messages on the main thread.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "host/HostInterfaces.h"
#include "httpsproxy/CertCheck.h"
#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"
#include "tools/ProxyArgs.h"

namespace {

// Exit statuses, one per way a session can end.
enum {
    // Doubles as "nothing has failed yet": main starts out with this status, and its send loop
    // tells a failed send by the status no longer being this one. --help exits with it too.
    EXIT_CLOSED = 0,       // the connection opened and then closed (by the peer, or -q)
    EXIT_LOST = 1,         // an open connection failed: a send, standard output
    EXIT_USAGE = 2,        // bad command line
    // Also the status for an IPv6 literal given as the target or as an explicit tunnel's proxy,
    // which main turns down before it loads a library.
    EXIT_CONNECT = 3,      // the connection or tunnel never opened, whatever ended it
    EXIT_NOT_BUILT = 4,    // this Strand.dll makes no object of that kind
    // A Create that the object refuses ends with this status as well.
    EXIT_LOAD = 5,         // Strand.dll or its host kit could not be loaded or created
};

// Printed with fputs, so the %h and %p of the ssh example come out as written; a printf-style call
// would take them as conversions. --help sends it to standard output, a wrong count of positional
// arguments to standard error. Limits, option names and statuses are spelled out by hand, so a
// change in ParseOptions or in the statuses needs one here too.
const char kUsage[] =
    "usage: strand-nc [options] HOST PORT\n"
    "\n"
    "Connects to HOST PORT through a Strand socket object and relays standard\n"
    "input to it and what it receives to standard output, unchanged (binary).\n"
    "At the end of input it stops sending and goes on relaying until the peer\n"
    "closes, as nc does; usable as an ssh ProxyCommand. HOST is an IPv4 address\n"
    "or a name; IPv6 is not supported.\n"
    "\n"
    "options:\n"
    "  --type tcp|udp|audp     object kind: TCP client (default), threaded UDP\n"
    "                          client, or asynchronous UDP client\n"
    "  --http-proxy HOST:PORT  go through an HTTP proxy (CONNECT tunnel; no\n"
    "                          credentials, Basic, NTLM or Negotiate/Kerberos,\n"
    "                          found by itself)\n"
    "  --https-proxy HOST:PORT the same through an HTTP proxy reached over TLS;\n"
    "                          its certificate must chain to a root of the\n"
    "                          Windows Root stores and name HOST\n"
    "  --socks5 HOST:PORT      go through a SOCKS5 proxy\n"
    "  --proxy auto            find the proxy as Windows would: the system\n"
    "                          settings (manual, PAC script, detect automatically)\n"
    "  --proxy pac:URL         ask the PAC script at URL (http://, https://, file:)\n"
    "  --proxy 'LIST'          try a list in order: 'PROXY h:p; SOCKS5 h:p; DIRECT'\n"
    "  --proxy URL             curl's forms: http://h:p, https://h:p, socks5://h:p\n"
    "                          (names resolved here), socks5h://h:p (at the proxy).\n"
    "                          With no proxy option, ALL_PROXY and NO_PROXY (or\n"
    "                          all_proxy, no_proxy) are honoured as curl does\n"
    "  --no-proxy              ignore ALL_PROXY and NO_PROXY\n"
    "  --user U                proxy user name; DOMAIN\\user and user@REALM give\n"
    "                          the domain or realm too\n"
    "  --password P            proxy password (better: set STRAND_NC_PASSWORD)\n"
    "  --domain D              Windows domain for NTLM, or Kerberos realm, at an\n"
    "                          HTTP proxy (Kerberos: the default realm without it)\n"
    "  -q SECONDS              quit SECONDS after the end of input (0: at once)\n"
    "                          instead of waiting for the peer to close; UDP\n"
    "                          never closes, so use it there\n"
    "  -w SECONDS              give up when the connection or tunnel is not open\n"
    "                          after SECONDS (default: wait)\n"
    "  -v                      each event, with the seconds since start, and the\n"
    "                          scheme and port a tunnel opened with, to\n"
    "                          standard error; with Config\\Original\\MarlinDebug.ini\n"
    "                          beside this program switching a class on\n"
    "                          (ShowTraceInfo=1), Strand's own lines too.\n"
    "                          Passwords are never shown.\n"
    "  --help                  this text\n"
    "\n"
    "examples (passwords from STRAND_NC_PASSWORD):\n"
    "  direct TCP        strand-nc example.org 80\n"
    "  HTTP proxy        strand-nc --http-proxy 127.0.0.1:3128 host 22\n"
    "    Basic           strand-nc --http-proxy proxy:8080 --user alice host 22\n"
    "    NTLM            strand-nc --http-proxy proxy:8080 --user alice --domain CORP host 22\n"
    "    Kerberos        strand-nc --http-proxy proxy.corp.example:8080 host 22 (your ticket)\n"
    "  HTTPS proxy       strand-nc --https-proxy proxy.corp.example:3129 host 22\n"
    "    Basic           strand-nc --https-proxy proxy.corp.example:3129 --user alice host 22\n"
    "  SOCKS5            strand-nc --socks5 127.0.0.1:1080 host 22\n"
    "    with password   strand-nc --socks5 127.0.0.1:1080 --user alice host 22\n"
    "  ssh ProxyCommand  ssh -o ProxyCommand='strand-nc --socks5 127.0.0.1:1080 %h %p' host\n"
    "  system settings   strand-nc --proxy auto host 22\n"
    "  PAC script        strand-nc --proxy pac:http://wpad.corp.example/wpad.dat host 22\n"
    "  a list            strand-nc --proxy 'PROXY a:3128; SOCKS5 b:1080; DIRECT' host 22\n"
    "  names at a SOCKS  strand-nc --proxy socks5h://127.0.0.1:1080 host.internal 22\n"
    "  curl's variables  ALL_PROXY=http://proxy:3128 NO_PROXY=.corp.example strand-nc host 22\n"
    "  until it closes   printf 'GET / HTTP/1.0\\r\\n\\r\\n' | strand-nc example.org 80\n"
    "  one-shot          printf 'QUIT\\r\\n' | strand-nc -q 2 mail.example 25\n"
    "  UDP               printf 'ping' | strand-nc -q 1 --type udp 127.0.0.1 7\n"
    "\n"
    "exit status:\n"
    "  0  the connection opened and then closed (by the peer, or -q)\n"
    "  1  an open connection failed: a send, or standard output went away\n"
    "  2  usage\n"
    "  3  the connection or tunnel never opened: target or proxy unreachable,\n"
    "     name not found, tunnel refused, proxy closed during the handshake,\n"
    "     an HTTPS proxy's certificate refused,\n"
    "     IPv6 address, -w expired\n"
    "  4  this Strand.dll does not build that kind\n"
    "  5  Strand.dll or its host kit cannot be loaded\n"
    "Objhost.dll, Sundry.dll and Strand.dll are loaded from this program's folder.\n";

// What the command line and the environment came to. ParseOptions fills it, with ApplyProxyChoice
// for --proxy and the curl variables; from then on nType decides which fields count: strProxyHost
// and ushProxyPort for an explicit tunnel, strAutoSource for the auto kind. The length checks at
// the end of ParseOptions are what lets main copy the texts into fixed-size records with strcpy.
struct Options {
    unsigned nType = OBJTYPE_TCP_CLIENT;
    // For messages alone. Points at a literal or into argv, both of which last as long as the
    // process, so nothing is freed.
    const char* pszKind = "tcp";
    std::string strProxyHost;
    USHORT ushProxyPort = 0;
    std::string strUser, strPassword, strDomain;
    std::string strHost;
    USHORT ushPort = 0;
    // The auto kind's source (--proxy auto, pac:, a list, socks5h://).
    std::string strAutoSource;
    int nQuitSeconds = -1;  // -1: wait for the peer to close
    int nWaitSeconds = -1;  // -1: wait for the connection however long it takes
    bool bVerbose = false;
    // True for the three tunnels with one known proxy. The auto kind is left out because its proxy
    // is not known beforehand and strProxyHost stays empty; code that wants it too tests nType as
    // well.
    bool IsTunnel() const
    {
        return nType == OBJTYPE_HTTP_PROXY || nType == OBJTYPE_HTTPS_PROXY || nType == OBJTYPE_SOCK5_PROXY;
    }
};

// ---- standard error: one line at a time, from any thread ----

CRITICAL_SECTION g_csErr;
// Set once at the start of main, before the first -v line: SecondsSinceStart divides by the
// frequency.
LARGE_INTEGER g_qpcStart, g_qpcFreq;
// What -v must never show: the password and the Basic form of the
// credentials. Held only while -v is on.
std::string g_strSecrets[2];

// The caller supplies the newline. The whole line is written and flushed under the lock, so lines
// from different threads do not mix. g_csErr must be initialised first, which is why main does
// that before it parses the options, whose errors come through here.
void WriteErrLine(const std::string& strLine)
{
    EnterCriticalSection(&g_csErr);
    fwrite(strLine.data(), 1, strLine.size(), stderr);
    fflush(stderr);
    LeaveCriticalSection(&g_csErr);
}

// For the messages a user sees without -v. Text beyond 1023 characters is cut by vsnprintf; the
// newline is added afterwards, so a cut message still ends its line.
void Say(const char* pszFormat, ...)
{
    char szLine[1024];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(szLine, sizeof(szLine), pszFormat, args);
    va_end(args);
    WriteErrLine(std::string("strand-nc: ") + szLine + "\n");
}

double SecondsSinceStart()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Both sides become double before the division, or the fraction would be lost: 15,000,000
    // ticks at 10,000,000 per second give 1.5.
    return static_cast<double>(now.QuadPart - g_qpcStart.QuadPart) / static_cast<double>(g_qpcFreq.QuadPart);
}

bool g_bVerbose = false;

// The tunnel's report (StrandGetTunnelReport): what the proxy last said,
// the scheme, the port it opened to. Null for a Strand.dll without it.
PFN_STRAND_GET_TUNNEL_REPORT g_pfnReport = nullptr;
// Set by main once the object exists, and for the tunnel and auto kinds alone; while it is null
// TunnelReport answers false.
INetSocket* g_pTunnel = nullptr;

bool TunnelReport(STRAND_TUNNEL_REPORT* pReport)
{
    // The record gets known contents before the call, so a caller that ignores a false result
    // still reads empty texts and a status of -1. HttpRefusalWhy counts on that: it takes a status
    // above 0 as one the proxy really sent.
    memset(pReport, 0, sizeof(*pReport));
    pReport->cbSize = sizeof(*pReport);
    pReport->nProxyStatus = -1;
    return g_pfnReport != nullptr && g_pTunnel != nullptr && g_pfnReport(g_pTunnel, pReport) != 0;
}

// Strand's trace lines are GBK bytes (its brackets among them): shown in
// UTF-8, the lines themselves untouched.
std::string GbkToUtf8(const std::string& strGbk)
{
    // An empty text returns at once because MultiByteToWideChar rejects a length of 0. Each
    // conversion below runs twice, first to learn the size and then to fill the buffer; if a
    // sizing call fails, the bytes are shown unconverted rather than dropped.
    if (strGbk.empty()) return strGbk;
    const int nWide = MultiByteToWideChar(936, 0, strGbk.data(), static_cast<int>(strGbk.size()), nullptr, 0);
    if (nWide <= 0) return strGbk;
    std::wstring wide(static_cast<size_t>(nWide), L'\0');
    MultiByteToWideChar(936, 0, strGbk.data(), static_cast<int>(strGbk.size()), &wide[0], nWide);
    const int nUtf8 = WideCharToMultiByte(CP_UTF8, 0, wide.data(), nWide, nullptr, 0, nullptr, nullptr);
    if (nUtf8 <= 0) return strGbk;
    std::string strUtf8(static_cast<size_t>(nUtf8), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), nWide, &strUtf8[0], nUtf8, nullptr, nullptr);
    return strUtf8;
}

std::string Scrubbed(std::string strText)
{
    // An unset secret is empty and would match at every position, so it is skipped. The search
    // resumes 4 characters on, just past the "****" put in: with a password of "*", searching from
    // n again would find the replacement and go round forever.
    for (const std::string& strSecret : g_strSecrets) {
        if (strSecret.empty()) continue;
        for (size_t n = strText.find(strSecret); n != std::string::npos; n = strText.find(strSecret, n + 4)) {
            strText.replace(n, strSecret.size(), "****");
        }
    }
    return strText;
}

// -v: one line with the seconds since start.
void Verbose(const char* pszFormat, ...)
{
    // Tested before any formatting, so calls cost next to nothing without -v. Code that must build
    // its arguments still pays for them, since they are evaluated before the call.
    if (!g_bVerbose) return;
    char szLine[1400];
    // n is the length of the prefix, for example 23 for "strand-nc: [    1.500] ", and the message
    // is written right behind it with the room that is left. Scrubbing comes after formatting
    // because a secret may arrive in an argument, and the newline goes on last so that cutting
    // cannot lose it.
    int n = snprintf(szLine, sizeof(szLine), "strand-nc: [%9.3f] ", SecondsSinceStart());
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(szLine + n, sizeof(szLine) - n, pszFormat, args);
    va_end(args);
    WriteErrLine(Scrubbed(szLine) + "\n");
}

// Strand's debug lines, when the debug ini switches them on, are debugger
// output: caught here in the process (no debugger attached), shown with -v.
LONG CALLBACK OnDebugPrint(PEXCEPTION_POINTERS pInfo)
{
    // OutputDebugStringA raises this exception with two parameters, the length and the address of
    // the text. Other exceptions pass through untouched, since a vectored handler sees each one
    // raised in the process.
    const EXCEPTION_RECORD* pRec = pInfo->ExceptionRecord;
    if (pRec->ExceptionCode == DBG_PRINTEXCEPTION_C && pRec->NumberParameters >= 2) {
        const char* pszText = reinterpret_cast<const char*>(pRec->ExceptionInformation[1]);
        size_t nLen = static_cast<size_t>(pRec->ExceptionInformation[0]);
        // strnlen stops at the NUL that the given length may include, and does not read past that
        // length when there is none.
        if (pszText != nullptr && nLen > 0) {
            // One output line per line of the message, so that every line
            // carries its time.
            std::string strText(pszText, strnlen(pszText, nLen));
            const char* pszMark = "debug ";
            size_t nPos = 0;
            // Splits at '\n' and drops a '\r' before it. "a\r\nb\n" gives "debug a" and "debug |
            // b": the second mark shows that a line continues the same message. After the last
            // '\n' nPos equals the size, so no empty line follows.
            while (nPos < strText.size()) {
                size_t nEnd = strText.find('\n', nPos);
                if (nEnd == std::string::npos) nEnd = strText.size();
                std::string strLine = strText.substr(nPos, nEnd - nPos);
                if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
                Verbose("%s%s", pszMark, GbkToUtf8(strLine).c_str());
                pszMark = "debug | ";
                nPos = nEnd + 1;
            }
        }
    }
    // The exception is watched, not handled: the search goes on, and whoever raised it carries on
    // as if this handler were not there.
    return EXCEPTION_CONTINUE_SEARCH;
}

// ---- error numbers in words ----

std::string SystemText(long nError)
{
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // here, hence the odd cast below and the LocalFree. FORMAT_MESSAGE_IGNORE_INSERTS is needed
    // because some system messages hold %1 and no arguments are passed.
    char* pszText = nullptr;
    DWORD nChars = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(nError), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPSTR>(&pszText), 0, nullptr);
    // Copied before LocalFree releases the system's buffer. The blanks, line end and full stop
    // that system messages finish with are then cut, so that the text fits inside a longer
    // sentence or brackets. An unknown number leaves the string empty, which ErrorText turns into
    // the bare number.
    std::string strText = nChars != 0 && pszText != nullptr ? std::string(pszText, nChars) : std::string();
    if (pszText != nullptr) LocalFree(pszText);
    while (!strText.empty() && strchr(" \t\r\n.", strText.back()) != nullptr) strText.pop_back();
    return strText;
}

// "error N: the system's text", or "error N" when it has none.
std::string ErrorText(long nError)
{
    std::string strText = SystemText(nError);
    char szNumber[32];
    snprintf(szNumber, sizeof(szNumber), "error %ld", nError);
    return strText.empty() ? std::string(szNumber) : std::string(szNumber) + ": " + strText;
}

bool IsDottedIPv4(const std::string& strHost)
{
    return inet_addr(strHost.c_str()) != INADDR_NONE;
}

bool IsIPv6Literal(const std::string& strHost)
{
    // A colon cannot occur in a host name or a dotted address, so one is enough to tell. The
    // bracket test also catches "[" forms without a colon.
    return strHost.find(':') != std::string::npos || (!strHost.empty() && strHost[0] == '[');
}

std::string HopText(const std::string& strHost, USHORT ushPort)
{
    // Puts brackets round a host that holds a colon and has none yet: "::1" with port 22 becomes
    // "[::1]:22", while "proxy" with 8080 becomes "proxy:8080". The first character is looked at
    // after a colon was found, so an empty host is fine.
    return (strHost.find(':') != std::string::npos && strHost[0] != '[' ? "[" + strHost + "]" : strHost) + ":" +
           std::to_string(ushPort);
}

// Why a name did not resolve, from the resolver's code.
std::string LookupWhy(const std::string& strName, long nError)
{
    // 0 is not an error number here: it stands for a lookup that succeeded with an empty address
    // list, as ProxyNameCheck reports it.
    if (nError == 0) return "name '" + strName + "' has no IPv4 address";
    if (nError == WSAHOST_NOT_FOUND || nError == WSANO_DATA) {
        return "name '" + strName + "' not found (" + ErrorText(nError) + ")";
    }
    return "name '" + strName + "' could not be looked up (" + ErrorText(nError) + ")";
}

// ---- the host kit's resolver, asked again to tell why a proxy was not reached ----

// Waits for hEvent while dispatching this thread's messages: the host kit's
// resolver answers through the asking thread's message loop.
bool WaitPumping(HANDLE hEvent, DWORD dwTimeout)
{
    // The time spent is an unsigned difference, which stays right when GetTickCount wraps. The
    // remaining time is worked out afresh on every round, because each message that arrives ends
    // the wait early; waiting the full timeout again would let steady messages stretch it without
    // end.
    const DWORD dwStart = GetTickCount();
    for (;;) {
        DWORD dwSpent = GetTickCount() - dwStart;
        if (dwSpent >= dwTimeout) return false;
        DWORD dwWait = MsgWaitForMultipleObjects(1, &hEvent, FALSE, dwTimeout - dwSpent, QS_ALLINPUT);
        // With one handle, WAIT_OBJECT_0 is the event and WAIT_OBJECT_0 + 1 a message. Whatever
        // else comes back falls through to the message loop and then to the time test above.
        // Dispatching here can also run the session's own callbacks.
        if (dwWait == WAIT_OBJECT_0) return true;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

// One name lookup, made to look synchronous: Run starts it and pumps messages until one of the two
// callbacks has stored a result and set the event. The event is manual-reset and is not reset, so
// an object is good for one Run; callers make a new one for each name.
class ProxyNameCheck : public IHostLookupHandler {
public:
    ProxyNameCheck() : m_hDone(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~ProxyNameCheck() override { CloseHandle(m_hDone); }
    int Initialize() override { return 1; }
    int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) override
    {
        // The results are stored before the event is set, since Run reads them as soon as the
        // event wakes it. An answer with no addresses becomes 0, which LookupWhy words as "has no
        // IPv4 address", and one with addresses becomes -1.
        if (nIPNum > 0 && pIPs != nullptr) m_ulFirst = pIPs[0];
        m_nError = nIPNum > 0 ? -1 : 0;
        SetEvent(m_hDone);
        return 1;
    }
    int OnHostLookupFail(int nError) override
    {
        m_nError = nError;
        SetEvent(m_hDone);
        return 1;
    }

    // -1 when the name resolves (or the resolver cannot be asked), else the
    // resolver's code (0: no address).
    long Run(const std::string& strName)
    {
        // GetModuleHandleA finds a library that is loaded already and does not load one; main
        // loads Objhost.dll before a session can fail. Every step here passes null on to the next,
        // so a single test at the end covers a missing library, export, factory or resolver.
        HMODULE hObjhost = GetModuleHandleA("Objhost.dll");
        auto pfnGetFactory =
            hObjhost != nullptr
                ? reinterpret_cast<PFN_GET_FACTORY>(reinterpret_cast<void*>(GetProcAddress(hObjhost, "GetFactory")))
                : nullptr;
        IObjectFactory* pFactory =
            pfnGetFactory != nullptr ? static_cast<IObjectFactory*>(pfnGetFactory(KIND_OBJECT_FACTORY)) : nullptr;
        void* pObject = pFactory != nullptr ? pFactory->CreateInstance(0, "Sundry.dll", OBJTYPE_HOST_RESOLVER) : nullptr;
        if (pObject == nullptr) return -1;
        auto* pResolver = static_cast<IHostResolver*>(pObject);
        // The resolver's second interface is reached by its place in the object, one pointer past
        // the start, and not by a cast the compiler could check. It holds only while the two
        // interfaces lie next to each other in that order.
        auto* pEvents = reinterpret_cast<IHostResolverEvents*>(reinterpret_cast<void**>(pObject) + 1);
        // Set before Lookup, so that an answer that comes at once has somewhere to go.
        pEvents->SetLookupHandler(this, 0);
        long nResult = -1;
        // Up to 10 seconds. A lookup that could not start or did not answer in time leaves -1, the
        // same as a name that resolves, so the caller does not blame the name without proof.
        if (pResolver->Lookup(strName.c_str()) && WaitPumping(m_hDone, 10000)) {
            nResult = m_nError;
        }
        pFactory->ReleaseInstance(pObject, 0);  // waits for a callback in progress
        return nResult;
    }

    // The first address of a name that resolved (network order), else 0.
    ULONG First() const { return m_ulFirst.load(); }

private:
    HANDLE m_hDone;
    // Atomic because the callbacks may run on a thread of the resolver's while Run waits on the
    // main one.
    std::atomic<long> m_nError{-1};
    std::atomic<ULONG> m_ulFirst{0};
};

// ---- an HTTPS proxy's certificate, fetched again to tell why it was refused ----

// A blocking TLS handshake with the proxy (Schannel, manual validation) and
// the tunnel's own check of what it sent: the reason in words.
std::string CertificateWhy(const std::string& strHost, USHORT ushPort)
{
    // The fallback for every step that fails below: it lists the possible causes instead of naming
    // one that was not established.
    const std::string strUnknown = "untrusted issuer, expired, or not for this name (it could not be fetched again)";
    ULONG ulAddress = inet_addr(strHost.c_str());
    if (!IsDottedIPv4(strHost)) {
        ProxyNameCheck check;
        // Both tests are needed: Run also gives -1 when the resolver could not be asked, and then
        // there is no address to connect to.
        if (check.Run(strHost) != -1 || check.First() == 0) return strUnknown;
        ulAddress = check.First();
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return strUnknown;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        WSACleanup();
        return strUnknown;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ushPort);
    addr.sin_addr.s_addr = ulAddress;
    // Bounds each recv at 10 seconds, not the handshake as a whole and not the connect. Without it
    // a proxy that accepts and then says nothing would hold up the error message.
    DWORD dwTimeout = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
    std::string strWhy = strUnknown;
    CredHandle hCred;
    CtxtHandle hCtx;
    // Record which of the two handles came into being, so that the clean-up at the end releases
    // those and no others on every path.
    bool bCred = false, bCtx = false;
    SCHANNEL_CRED cred = {};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    // Manual validation lets the handshake finish with a certificate that Windows would refuse;
    // otherwise it would break off and there would be no certificate to examine. The second flag
    // keeps Schannel from picking a client certificate by itself.
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    char szPackage[] = UNISP_NAME_A;
    const ULONG ulReq = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    // A proxy given by address has no name to ask for, so none is passed to Schannel. The check
    // further down still gets the text as it was given.
    char* pszTarget = IsDottedIPv4(strHost) ? nullptr : const_cast<char*>(strHost.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        AcquireCredentialsHandleA(nullptr, szPackage, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr, &hCred,
                                  nullptr) == SEC_E_OK) {
        bCred = true;
        std::string in;
        SECURITY_STATUS st = SEC_I_CONTINUE_NEEDED;
        bool bFirst = true;
        while (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_INCOMPLETE_MESSAGE) {
            // Reads more bytes in two cases: the last message was incomplete, or nothing is left
            // over from the previous read. The first round reads nothing, as the client speaks
            // first.
            if (!bFirst && (st == SEC_E_INCOMPLETE_MESSAGE || in.empty())) {
                char buf[16384];
                int n = recv(s, buf, sizeof(buf), 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            // Schannel consumes bytes from the first buffer and marks the second as
            // SECBUFFER_EXTRA when some at the end were not used. The array is rebuilt each round
            // because the call overwrites the types and sizes, and because append may have moved
            // the string's memory.
            SecBuffer inBufs[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, &in[0]}, {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBufs};
            SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
            ULONG ulAttr = 0;
            st = InitializeSecurityContextA(&hCred, bFirst ? nullptr : &hCtx, pszTarget, ulReq, 0, 0,
                                            bFirst ? nullptr : &inDesc, 0, bFirst ? &hCtx : nullptr, &outDesc, &ulAttr,
                                            nullptr);
            // The first call creates the context; later rounds pass it in and leave this flag
            // alone.
            if (bFirst) bCtx = st == SEC_I_CONTINUE_NEEDED;
            bFirst = false;
            // Sent whatever the status was, since a failing handshake can also produce a token,
            // such as an alert for the proxy. ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate it,
            // so it is freed with FreeContextBuffer.
            if (out.pvBuffer != nullptr) {
                if (out.cbBuffer > 0) send(s, static_cast<const char*>(out.pvBuffer), static_cast<int>(out.cbBuffer), 0);
                FreeContextBuffer(out.pvBuffer);
            }
            // An incomplete message has consumed nothing: the bytes must stay in the string, and
            // the next recv appends to them.
            if (st == SEC_E_INCOMPLETE_MESSAGE) continue;
            // Keeps the unused tail for the next round. With 5000 bytes in the string and 1200
            // marked as extra, the first 3800 are erased. When nothing is extra, the lot was
            // consumed and the string is emptied.
            if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer <= in.size()) {
                in.erase(0, in.size() - inBufs[1].cbBuffer);
            } else {
                in.clear();
            }
        }
        PCCERT_CONTEXT pCert = nullptr;
        // st is SEC_E_OK only when the handshake ran to its end. A broken read leaves the loop
        // with another status, and the fallback text stands.
        if (st == SEC_E_OK &&
            QueryContextAttributesA(&hCtx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pCert) == SEC_E_OK && pCert != nullptr) {
            CertVerdict eVerdict = CheckProxyCertificate(pCert, strHost.c_str());
            // A pass is possible here although the tunnel refused, since this is a second
            // connection made later; the text says so rather than inventing a reason.
            strWhy = eVerdict == CERT_PASSED ? "it passes now (it may have changed)" : CertVerdictText(eVerdict);
            CertFreeCertificateContext(pCert);
        }
    }
    if (bCtx) DeleteSecurityContext(&hCtx);
    if (bCred) FreeCredentialsHandle(&hCred);
    closesocket(s);
    WSACleanup();
    return strWhy;
}

// ---- the command line ----

// The Kerberos realm an identity without one belongs to, as Windows takes
// it: the logon's DNS domain (USERDNSDOMAIN); under Wine, whose Kerberos
// needs the realm spelled out, the default_realm of the Unix krb5.conf
// (KRB5_CONFIG, else /etc/krb5.conf). Empty when neither names one.
std::string DefaultRealm()
{
    if (const char* pszDomain = getenv("USERDNSDOMAIN")) {
        if (*pszDomain != '\0') return pszDomain;
    }
    typedef WCHAR*(CDECL * PFN_DOS_NAME)(const char*);
    auto pfnDosName = reinterpret_cast<PFN_DOS_NAME>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    // The function is exported by Wine's kernel32 and not by Windows' own, so a missing one means
    // that the USERDNSDOMAIN test above was the whole search.
    if (pfnDosName == nullptr) return std::string();
    std::string strConfig = getenv("KRB5_CONFIG") != nullptr ? getenv("KRB5_CONFIG") : "/etc/krb5.conf";
    // KRB5_CONFIG may list several files separated by ':'; the first one is read. Without a colon
    // find gives npos, and substr then keeps the whole text.
    strConfig = strConfig.substr(0, strConfig.find(':'));
    WCHAR* pszPath = pfnDosName(strConfig.c_str());
    if (pszPath == nullptr) return std::string();
    FILE* pFile = _wfopen(pszPath, L"r");
    // The path comes back in memory from the process heap, so it is freed there, straight after
    // the open and whether or not that worked.
    HeapFree(GetProcessHeap(), 0, pszPath);
    if (pFile == nullptr) return std::string();
    std::string strRealm;
    char szLine[512];
    while (strRealm.empty() && fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        char szKey[64], szValue[256];
        // "  default_realm = CORP.EXAMPLE" gives the key "default_realm" and the value
        // "CORP.EXAMPLE". The key's set holds lower-case letters and '_', so "[libdefaults]" and
        // lines starting with '#' do not match. Sections are not tracked: the first such line in
        // the file wins. The widths 63 and 255 leave room for the NUL in each buffer.
        if (sscanf(szLine, " %63[a-z_] = %255s", szKey, szValue) == 2 && strcmp(szKey, "default_realm") == 0) {
            strRealm = szValue;
        }
    }
    fclose(pFile);
    return strRealm;
}

bool ParsePort(const char* pszText, USHORT* pPort)
{
    char* pEnd = nullptr;
    long n = strtol(pszText, &pEnd, 10);
    // Rejects empty text, trailing characters such as "80x", and numbers outside 1 to 65535.
    // strtol clamps an overflow to the largest long, which the upper limit catches as well. The
    // port is written on success alone.
    if (pEnd == pszText || *pEnd != '\0' || n < 1 || n > 65535) return false;
    *pPort = static_cast<USHORT>(n);
    return true;
}

bool ParseHostPort(const char* pszText, std::string* pHost, USHORT* pPort)
{
    // Splits at the last colon, so "[::1]:3128" gives the host "[::1]"; main later refuses that as
    // IPv6 with a message of its own, which is clearer than a complaint about the form. A leading
    // colon means an empty host and is refused. The host is written before the port is checked, so
    // after a false it may already have changed.
    const char* pColon = strrchr(pszText, ':');
    if (pColon == nullptr || pColon == pszText) return false;
    *pHost = std::string(pszText, pColon);
    return ParsePort(pColon + 1, pPort);
}

bool ParseSeconds(const char* pszName, const char* pszText, int* pSeconds)
{
    char* pEnd = nullptr;
    long n = strtol(pszText, &pEnd, 10);
    // The limit of 86400 is one day. It also keeps main's arithmetic in range: 86400 * 1000 is
    // 86,400,000 milliseconds, well inside a DWORD. 0 is allowed, and negative numbers are refused
    // because -1 stands for "not given" in Options.
    if (pEnd == pszText || *pEnd != '\0' || n < 0 || n > 86400) {
        Say("%s wants a number of seconds, not '%s'", pszName, pszText);
        return false;
    }
    *pSeconds = static_cast<int>(n);
    return true;
}

// --proxy, or curl's environment when no proxy option was given: sets the
// explicit tunnel's flags, or the auto kind and its source. 0, or the usage
// status after its message.
int ApplyProxyChoice(bool bProxyOption, bool bIgnoreEnvironment, const std::string& strValue, Options* pOpt,
                     bool* pbHttp, bool* pbHttps, bool* pbSocks)
{
    // Starts out as DIRECT, so with --no-proxy or an explicit proxy option, and no --proxy, the
    // code falls through to the end and leaves the options as they are.
    ProxyChoice choice;
    std::string strError;
    if (bProxyOption) {
        if (!ParseProxyValue(strValue, &choice, &strError)) {
            Say("--proxy: %s", strError.c_str());
            return EXIT_USAGE;
        }
    } else if (!bIgnoreEnvironment) {
        // The target host must be known by now, as NO_PROXY is matched against it; hence the call
        // from ParseOptions after the argument loop and not within it.
        if (!ProxyFromEnvironment(getenv("all_proxy"), getenv("ALL_PROXY"), getenv("no_proxy"), getenv("NO_PROXY"),
                                  pOpt->strHost, &choice, &strError)) {
            Say("%s", strError.c_str());
            return EXIT_USAGE;
        }
    }
    // Tested here because the auto case below overwrites nType, and the --type that was asked for
    // would be gone by the time ParseOptions makes its own test. A proxy taken from the
    // environment counts as well, so --type udp with ALL_PROXY set needs --no-proxy or a matching
    // NO_PROXY.
    if (choice.eKind != ProxyChoice::DIRECT && pOpt->nType != OBJTYPE_TCP_CLIENT) {
        Say("a proxy tunnel carries TCP only; drop --type %s", pOpt->pszKind);
        return EXIT_USAGE;
    }
    switch (choice.eKind) {
    case ProxyChoice::HTTP: *pbHttp = true; break;
    case ProxyChoice::HTTPS: *pbHttps = true; break;
    case ProxyChoice::SOCKS5: *pbSocks = true; break;
    case ProxyChoice::AUTO:
        pOpt->nType = OBJTYPE_AUTO_PROXY;
        pOpt->strAutoSource = choice.strSource;
        // szSource must also hold the NUL, so a source as long as the array is already too long.
        // main copies it with strcpy and relies on this test.
        if (pOpt->strAutoSource.size() >= sizeof(AUTOPROXYINFO::szSource)) {
            Say("--proxy: the source takes at most %u characters", unsigned(sizeof(AUTOPROXYINFO::szSource) - 1));
            return EXIT_USAGE;
        }
        return 0;
    default: return 0;
    }
    // Reached by the three explicit kinds. Their flags make ParseOptions choose the object type,
    // just as if --http-proxy, --https-proxy or --socks5 had been given.
    pOpt->strProxyHost = choice.strHost;
    pOpt->ushProxyPort = choice.ushPort;
    return 0;
}

// 0 when the options are good, else the usage status after its message.
int ParseOptions(int argc, char** argv, Options* pOpt)
{
    int nPositional = 0;
    bool bHttp = false, bSocks = false, bHttps = false, bDomainGiven = false;
    bool bProxyOption = false, bNoProxy = false;
    std::string strProxyValue;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not see it again. It is
        // taken whatever it looks like: "--user -v" makes "-v" the user name.
        auto value = [&](const char* pszName) -> const char* {
            if (i + 1 >= argc) {
                Say("%s needs a value", pszName);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            fflush(stdout);
            // Leaves at once, so arguments after --help are not checked, and wrong ones before it
            // have already ended the parse.
            exit(EXIT_CLOSED);
        } else if (arg == "--type") {
            const char* v = value("--type");
            if (v == nullptr) return EXIT_USAGE;
            std::string kind = v;
            if (kind == "tcp") {
                pOpt->nType = OBJTYPE_TCP_CLIENT;
            } else if (kind == "udp") {
                pOpt->nType = OBJTYPE_THREAD_UDP_CLIENT;
            } else if (kind == "audp") {
                pOpt->nType = OBJTYPE_UDP_CLIENT;
            } else {
                Say("unknown --type '%s' (tcp, udp or audp)", v);
                return EXIT_USAGE;
            }
            pOpt->pszKind = v;
        } else if (arg == "--http-proxy" || arg == "--https-proxy" || arg == "--socks5") {
            const char* v = value(arg.c_str());
            if (v == nullptr) return EXIT_USAGE;
            if (!ParseHostPort(v, &pOpt->strProxyHost, &pOpt->ushProxyPort)) {
                Say("%s wants HOST:PORT, not '%s'", arg.c_str(), v);
                return EXIT_USAGE;
            }
            (arg == "--socks5" ? bSocks : arg == "--https-proxy" ? bHttps : bHttp) = true;
        } else if (arg == "--proxy") {
            const char* v = value("--proxy");
            if (v == nullptr) return EXIT_USAGE;
            strProxyValue = v;
            bProxyOption = true;
        } else if (arg == "--no-proxy") {
            bNoProxy = true;
        } else if (arg == "--user" || arg == "--password" || arg == "--domain") {
            const char* v = value(arg.c_str());
            if (v == nullptr) return EXIT_USAGE;
            (arg == "--user" ? pOpt->strUser : arg == "--password" ? pOpt->strPassword : pOpt->strDomain) = v;
            if (arg == "--domain") bDomainGiven = true;
        } else if (arg == "-q" || arg == "-w") {
            const char* v = value(arg.c_str());
            if (v == nullptr) return EXIT_USAGE;
            if (!ParseSeconds(arg.c_str(), v, arg == "-q" ? &pOpt->nQuitSeconds : &pOpt->nWaitSeconds)) {
                return EXIT_USAGE;
            }
        } else if (arg == "-v") {
            pOpt->bVerbose = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // The size test in this branch lets a lone "-" through as a positional argument.
            Say("unknown option '%s' (see --help)", arg.c_str());
            return EXIT_USAGE;
        } else if (nPositional == 0) {
            pOpt->strHost = arg;
            ++nPositional;
        } else if (nPositional == 1) {
            // Positional arguments may stand among the options; what counts is their order, host
            // first and port second.
            if (!ParsePort(argv[i], &pOpt->ushPort)) {
                Say("bad port '%s'", argv[i]);
                return EXIT_USAGE;
            }
            ++nPositional;
        } else {
            Say("too many arguments (see --help)");
            return EXIT_USAGE;
        }
    }
    if (nPositional != 2) {
        fputs(kUsage, stderr);
        return EXIT_USAGE;
    }
    // Counts kinds of option, not uses: the same option given twice is accepted, and the later
    // value replaces the earlier one.
    if (int(bHttp) + int(bHttps) + int(bSocks) + int(bProxyOption) > 1) {
        Say("--http-proxy, --https-proxy, --socks5 and --proxy exclude each other");
        return EXIT_USAGE;
    }
    // The second argument shuts out the environment when an explicit proxy option was given, so
    // ALL_PROXY cannot compete with it. --no-proxy does not cancel --proxy, which ApplyProxyChoice
    // looks at first.
    if (int ret = ApplyProxyChoice(bProxyOption, bNoProxy || bHttp || bHttps || bSocks, strProxyValue, pOpt, &bHttp,
                                   &bHttps, &bSocks)) {
        return ret;
    }
    // Must come before nType is replaced below, while it still holds what --type asked for. The
    // auto kind does not set these flags and was tested in ApplyProxyChoice.
    if ((bHttp || bHttps || bSocks) && pOpt->nType != OBJTYPE_TCP_CLIENT) {
        Say("a proxy tunnel carries TCP only; drop --type %s", pOpt->pszKind);
        return EXIT_USAGE;
    }
    if (!pOpt->strAutoSource.empty() || pOpt->nType == OBJTYPE_AUTO_PROXY) {
        pOpt->nType = OBJTYPE_AUTO_PROXY;
        pOpt->pszKind = "auto tunnel";
    } else if (bHttp) {
        pOpt->nType = OBJTYPE_HTTP_PROXY;
        pOpt->pszKind = "http tunnel";
    } else if (bHttps) {
        pOpt->nType = OBJTYPE_HTTPS_PROXY;
        pOpt->pszKind = "https tunnel";
    } else if (bSocks) {
        pOpt->nType = OBJTYPE_SOCK5_PROXY;
        pOpt->pszKind = "socks5 tunnel";
    }
    // DOMAIN\user and user@REALM, as Windows tools take them; --domain,
    // when given as well, is the one that counts.
    const size_t nBackslash = pOpt->strUser.find('\\');
    // The last '@' counts, so a user name may hold one itself: "a@b@REALM" splits into "a@b" and
    // "REALM".
    const size_t nAt = pOpt->strUser.rfind('@');
    // The backslash form is tried first: "CORP\alice" gives domain CORP and user alice, and an '@'
    // after the backslash stays in the user name. An '@' splits only with text on both sides of
    // it. The domain part is cut off the name even when --domain takes its place.
    if (nBackslash != std::string::npos) {
        if (!bDomainGiven) pOpt->strDomain = pOpt->strUser.substr(0, nBackslash);
        pOpt->strUser.erase(0, nBackslash + 1);
    } else if (nAt != std::string::npos && nAt > 0 && nAt + 1 < pOpt->strUser.size()) {
        if (!bDomainGiven) pOpt->strDomain = pOpt->strUser.substr(nAt + 1);
        pOpt->strUser.erase(nAt);
    } else if (!pOpt->strUser.empty() && !bDomainGiven && (bHttp || bHttps)) {
        // Asked for just with a plain user name, no --domain, and an explicit HTTP or HTTPS proxy.
        // Without a user name the domain stays empty here.
        pOpt->strDomain = DefaultRealm();
    }
    // Looks for an empty text and not for the option, so --password with an empty value reads the
    // variable too.
    if (pOpt->strPassword.empty()) {
        const char* pszEnv = getenv("STRAND_NC_PASSWORD");
        if (pszEnv != nullptr) pOpt->strPassword = pszEnv;
    }
    // The record's fields hold their NUL inside: longer texts would be cut.
    if (pOpt->strProxyHost.size() > 31) {
        // 31 characters and the NUL make 32. Names inside an --proxy list are not measured here,
        // since they travel in the source text; its length was tested on its own.
        Say("proxy host name longer than 31 characters");
        return EXIT_USAGE;
    }
    // 259 characters and the NUL make 260. These limits, and the one on the host name below, guard
    // the strcpy calls in main; raising one without the matching array would write past its end.
    if (pOpt->strUser.size() > 259 || pOpt->strPassword.size() > 259 || pOpt->strDomain.size() > 259) {
        Say("user name, password and domain take at most 259 characters each");
        return EXIT_USAGE;
    }
    if (pOpt->strHost.size() > 259) {
        Say("host name longer than 259 characters");
        return EXIT_USAGE;
    }
    return 0;
}

// ---- standard input on a thread of its own, in bounded chunks ----

const DWORD kChunk = 65536;
const DWORD kDatagram = 8192;  // a UDP object sends each chunk as one datagram
// Bounds what waits in memory when the other side is slow: 8 chunks of 65536 bytes are 512 KiB.
// With all slots taken the reader stops reading, which in turn holds back the program that feeds
// the input.
const LONG kQueueSlots = 8;

// Carries chunks from the ReadInput thread to main's loop. cs guards chunks and bEnd; nChunk is
// set before the thread starts and not changed after. The reader takes a slot before each read,
// and main gives one back for each chunk it removes.
struct InputQueue {
    CRITICAL_SECTION cs;
    std::deque<std::string> chunks;
    bool bEnd = false;
    HANDLE hReady;  // auto-reset: something was queued or the input ended
    HANDLE hSlots;  // semaphore: how many chunks the reader may still queue
    DWORD nChunk = kChunk;
};

DWORD WINAPI ReadInput(LPVOID pParam)
{
    auto* q = static_cast<InputQueue*>(pParam);
    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    // One buffer serves all reads; each chunk queued is a copy of just the bytes that were read.
    std::string buffer(q->nChunk, '\0');
    for (;;) {
        // Waits before reading rather than before queueing, so no bytes are held outside the queue
        // while it is full. The end of input needs a slot as well: behind 8 waiting chunks it is
        // noticed after main has taken one.
        WaitForSingleObject(q->hSlots, INFINITE);
        DWORD nRead = 0;
        BOOL bOk = hIn != INVALID_HANDLE_VALUE && hIn != nullptr && ReadFile(hIn, &buffer[0], q->nChunk, &nRead, nullptr);
        EnterCriticalSection(&q->cs);
        // A failed read, a read of 0 bytes and a missing handle all count as the end of input. A
        // closed pipe reports itself as a failure, a file at its end as 0 bytes. Chunks queued
        // earlier are still sent, since main looks at bEnd once the queue is empty.
        if (!bOk || nRead == 0) {
            q->bEnd = true;
        } else {
            q->chunks.emplace_back(buffer.data(), nRead);
        }
        // Copied while the lock is held, so the test after it needs no lock.
        bool bEnd = q->bEnd;
        LeaveCriticalSection(&q->cs);
        SetEvent(q->hReady);
        if (bEnd) return 0;
    }
}

// ---- the object's events ----

// How the session ended, first come first kept.
enum End { END_NONE, END_FAILED, END_CLOSED, END_OUTPUT_GONE };

// Receives the object's events and turns them into state that main's loop reads. Each event that
// changes the loop's course stores its data first and sets m_hWake last. The object keeps a
// pointer to it, so it must outlive EndObject; it lives on main's stack for that reason.
class Session : public INetEventHandler {
public:
    explicit Session(HANDLE hWake) : m_hWake(hWake) {}
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        STRAND_TUNNEL_REPORT report;
        // An entry text is what marks the auto kind; the explicit tunnels are told by the scheme
        // in the next branch. Without a report, as for plain TCP and UDP, the last branch logs the
        // bare event.
        if (TunnelReport(&report) && report.szEntry[0] != '\0') {
            // The auto kind: which entry of its list opened, past how many.
            // and what it moved past or skipped before it.
            const std::string strMoves = report.szDetail[0] != '\0' ? std::string(" (") + report.szDetail + ")" : "";
            Verbose("event OnConnectSuccess(), entry %d %s opened%s%s, port %u", report.nEntry, report.szEntry,
                    strMoves.c_str(),
                    report.szOpenScheme[0] != '\0' ? (std::string(", scheme ") + report.szOpenScheme).c_str() : "",
                    report.ushOpenPort);
            m_ushOpenPort = report.ushOpenPort;
        } else if (TunnelReport(&report) && report.szOpenScheme[0] != '\0') {
            Verbose("event OnConnectSuccess(), scheme %s, port %u, after %u attempt%s", report.szOpenScheme,
                    report.ushOpenPort, report.nAttempts, report.nAttempts == 1 ? "" : "s");
            m_ushOpenPort = report.ushOpenPort;
        } else {
            Verbose("event OnConnectSuccess()");
        }
        // Set after m_ushOpenPort, which is not atomic: whoever sees this flag as true also sees
        // the port.
        m_bConnected = true;
        SetEvent(m_hWake);
        return 1;
    }
    // May arrive inside Connect (the asynchronous UDP client), and, with a
    // host kit whose resolver answers on a thread of its own, there.
    int OnConnectFail(int nError) override
    {
        Verbose("event OnConnectFail(%d)", nError);
        // The tick and the code are stored before SetEnd, as main may read both as soon as it sees
        // the end.
        m_dwFailTick = GetTickCount();
        m_nFailCode = nError;
        SetEnd(END_FAILED);
        return 1;
    }
    int OnReceived(const char* pData, int nLen) override
    {
        Verbose("event OnReceived(%d bytes)", nLen);
        m_nReceived += static_cast<unsigned long long>(nLen);
        HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
        // WriteFile may take part of the data, so the loop goes on from where it stopped. Once the
        // output has failed, later data is dropped here, though still counted in m_nReceived,
        // while main finds the end and shuts down.
        while (nLen > 0 && m_eEnd.load() != END_OUTPUT_GONE) {
            DWORD nWritten = 0;
            if (!WriteFile(hOut, pData, static_cast<DWORD>(nLen), &nWritten, nullptr) || nWritten == 0) {
                SetEnd(END_OUTPUT_GONE);
                break;
            }
            pData += nWritten;
            nLen -= static_cast<int>(nWritten);
        }
        return 1;
    }
    int OnClosed(int nReason) override
    {
        Verbose("event OnClosed(%d)", nReason);
        m_bClosedBeforeOpen = !m_bConnected.load();
        // The event alone does not say whether this was a good ending: main reports success if the
        // connection had opened and a failed connect if it had not.
        SetEnd(END_CLOSED);
        return 1;
    }

    void SetEnd(End eEnd)
    {
        // Swaps the value in only while it is still END_NONE, so an OnClosed that follows
        // OnConnectFail leaves END_FAILED in place and the real cause is the one reported. The
        // wake event is set in either case.
        int nNone = END_NONE;
        m_eEnd.compare_exchange_strong(nNone, eEnd);
        SetEvent(m_hWake);
    }

    HANDLE m_hWake;
    std::atomic<bool> m_bConnected{false}, m_bClosedBeforeOpen{false};
    std::atomic<int> m_eEnd{END_NONE};
    std::atomic<int> m_nFailCode{0};
    DWORD m_dwConnectTick = 0;  // when Connect was called
    USHORT m_ushOpenPort = 0;    // the port a tunnel opened to, from its report
    std::atomic<DWORD> m_dwFailTick{0};
    unsigned long long m_nReceived = 0;
};

// The tunnels' bound on a proxy that says nothing (Strand.dll reads the same
// test setting).
DWORD HandshakeSilenceMs()
{
    char szValue[64];
    // GetEnvironmentVariableA gives 0 for an unset variable and the size it needs for one that
    // does not fit; neither leaves a usable text in the buffer, so both fall back to the default.
    DWORD nLen = GetEnvironmentVariableA("STRAND_TEST_HANDSHAKE_MS", szValue, sizeof(szValue));
    if (nLen > 0 && nLen < sizeof(szValue)) {
        unsigned long nSilence = strtoul(szValue, nullptr, 10);
        // The setting is "silence,total" in milliseconds and counts when both are above 0.
        // "200,1000" gives 200 here and 1000 in HandshakeTotalMs; "200" alone, or "200,0", leaves
        // both at their defaults. The two functions must go on accepting the same texts, or
        // messages would mix a test value with a default.
        if (nSilence > 0 && strchr(szValue, ',') != nullptr && strtoul(strchr(szValue, ',') + 1, nullptr, 10) > 0) {
            return static_cast<DWORD>(nSilence);
        }
    }
    return 15000;
}

// The overall bound of a tunnel's Connect (Strand.dll reads the same).
DWORD HandshakeTotalMs()
{
    char szValue[64];
    DWORD nLen = GetEnvironmentVariableA("STRAND_TEST_HANDSHAKE_MS", szValue, sizeof(szValue));
    if (nLen > 0 && nLen < sizeof(szValue) && strtoul(szValue, nullptr, 10) > 0 && strchr(szValue, ',') != nullptr) {
        unsigned long nTotal = strtoul(strchr(szValue, ',') + 1, nullptr, 10);
        if (nTotal > 0) return static_cast<DWORD>(nTotal);
    }
    return 60000;
}

std::string SecondsText(DWORD nMs)
{
    char sz[32];
    // Whole seconds are shown without a fraction, others with one digit: 15000 gives "15 s", 1500
    // gives "1.5 s".
    if (nMs % 1000 == 0) {
        snprintf(sz, sizeof(sz), "%lu s", static_cast<unsigned long>(nMs / 1000));
    } else {
        snprintf(sz, sizeof(sz), "%.1f s", nMs / 1000.0);
    }
    return sz;
}

// What a SOCKS5 proxy's refusal of the CONNECT says (RFC 1928's REP).
std::string Socks5ReplyText(int nRep)
{
    switch (nRep) {
    case SOCK5PROXY_REP_GENERAL_FAILURE: return "general failure of the proxy";
    case SOCK5PROXY_REP_NOT_ALLOWED: return "connection not allowed by its rules";
    case SOCK5PROXY_REP_NET_UNREACHABLE: return "network unreachable";
    case SOCK5PROXY_REP_HOST_UNREACHABLE: return "host unreachable";
    case SOCK5PROXY_REP_REFUSED: return "connection refused by the target";
    case SOCK5PROXY_REP_TTL_EXPIRED: return "TTL expired";
    case SOCK5PROXY_REP_CMD_UNSUPPORTED: return "command not supported";
    case SOCK5PROXY_REP_ATYP_UNSUPPORTED: return "address type not supported";
    default: return "a reply code that RFC 1928 does not define";
    }
}

// A TLS handshake's failure in words (the tunnel report's reason).
std::string TlsWhy(const STRAND_TUNNEL_REPORT& report)
{
    switch (report.nTlsFailure) {
    case STRAND_TLS_NOT_TLS: return "not a TLS server";
    case STRAND_TLS_VERSION: return "protocol version not supported";
    case STRAND_TLS_ALERT: return "the proxy sent an alert";
    case STRAND_TLS_CLIENT_CERT: return "the proxy demands a client certificate";
    default: {
        char sz[64];
        snprintf(sz, sizeof(sz), "status 0x%08x", static_cast<unsigned>(report.nSecurityStatus));
        return sz;
    }
    }
}

// What an HTTP proxy's last status line said, when every attempt failed.
std::string HttpRefusalWhy(const Options& opt, const STRAND_TUNNEL_REPORT& report)
{
    // The order runs from the particular to the general: 407 first, with wording that depends on
    // whether --user was given, then policy and gateway codes, then whatever else was a real
    // status. The -1 that TunnelReport presets falls through to the last text.
    const int nStatus = report.nProxyStatus;
    const std::string strCode = std::to_string(nStatus);
    if (nStatus == 407) {
        if (opt.strUser.empty()) {
            return "it wants credentials (407 after " + std::string(report.szLastScheme) +
                   "), and your own were not accepted; give --user";
        }
        return "credentials rejected (407 after " + std::string(report.szLastScheme) + ")";
    }
    if (nStatus == 403) return "refused by the proxy's policy (403)";
    if (nStatus == 502 || nStatus == 503 || nStatus == 504) {
        return "the proxy could not reach the target (" + strCode + ")";
    }
    if (nStatus > 0) return "the proxy answered " + strCode + " to every CONNECT";
    // No status line at all: the replies were not HTTP.
    return "every CONNECT was refused (" + std::string(opt.strUser.empty() ? "no credentials given" : "wrong credentials") +
           ", the proxy's policy, or the target refused; -v shows the replies when the debug ini traces HTTPPROXY)";
}

// No token from the security package: what the user can do about it.
std::string NoCredentialsWhy(const Options& opt, const STRAND_TUNNEL_REPORT& report)
{
    char szStatus[32];
    snprintf(szStatus, sizeof(szStatus), "status 0x%08x", static_cast<unsigned>(report.nSecurityStatus));
    // The NTLM case comes first because the rest speaks of tickets, which NTLM does not use.
    if (strcmp(report.szLastScheme, "NTLM") == 0) {
        return "no NTLM credentials for proxy " + HopText(opt.strProxyHost, opt.ushProxyPort) + " (" + szStatus +
               (opt.strUser.empty() ? "; give --user" : "") + ")";
    }
    // The service name a ticket is asked for, built from the proxy's host without its port.
    // Showing it lets the user compare it with what the realm has registered.
    const std::string strService = "HTTP/" + opt.strProxyHost;
    if (IsDottedIPv4(opt.strProxyHost)) {
        return "no Kerberos ticket for " + strService + " (an address gets none; give the proxy's name)";
    }
    if (opt.strUser.empty()) {
        return "no Kerberos ticket for " + strService + " (no credentials in the cache; kinit, or give --user)";
    }
    return "no Kerberos ticket for " + strService + " as " + opt.strUser + " (" + szStatus +
           ": no such user or realm, or the KDC is out of reach)";
}

// The one line that says why the connection or tunnel never opened.
std::string DescribeFailure(const Options& opt, const Session& session)
{
    const std::string strTarget = HopText(opt.strHost, opt.ushPort);
    const std::string strProxy = HopText(opt.strProxyHost, opt.ushProxyPort);
    const long nCode = session.m_nFailCode.load();
    const bool bTargetName = !IsDottedIPv4(opt.strHost);

    if (opt.nType == OBJTYPE_AUTO_PROXY) {
        STRAND_TUNNEL_REPORT report;
        const bool bReport = TunnelReport(&report);
        const std::string strDetail = bReport && report.szDetail[0] != '\0' ? std::string(": ") + report.szDetail : "";
        // The end is tested along with the code because a close leaves m_nFailCode at its initial
        // 0.
        if (nCode == AUTOPROXY_FAIL_PAC && session.m_eEnd.load() == END_FAILED) {
            return "cannot open a tunnel to " + strTarget +
                   ": the PAC script could not be fetched, did not parse, threw or ran too long" + strDetail;
        }
        if (nCode == AUTOPROXY_FAIL_NO_ENTRY && session.m_eEnd.load() == END_FAILED) {
            return "cannot open a tunnel to " + strTarget + ": the proxy list has no entry Strand can use" + strDetail;
        }
        // The last entry's own failure, told as its kind tells it.
        Options entry = opt;
        char szWord[16] = "", szHost[280] = "";
        unsigned uPort = 0;
        // "PROXY a:3128" gives the word PROXY, the host a and the port 3128. The word alone is
        // enough: "DIRECT" yields one field, keeps an empty host and port 0, and is told as a TCP
        // client. The widths leave room for the NUL in both buffers.
        if (!bReport || sscanf(report.szEntry, "%15s %279[^:]:%u", szWord, szHost, &uPort) < 1) {
            return "cannot open a tunnel to " + strTarget + ": the list's last entry failed with code " +
                   std::to_string(nCode);
        }
        const std::string strWord = szWord;
        // The copy gets the type of a single kind, none of them the auto one, so the call below
        // goes one level deep and no further.
        entry.nType = strWord == "PROXY"    ? OBJTYPE_HTTP_PROXY
                      : strWord == "HTTPS"  ? OBJTYPE_HTTPS_PROXY
                      : strWord == "SOCKS5" ? OBJTYPE_SOCK5_PROXY
                                            : OBJTYPE_TCP_CLIENT;
        entry.strProxyHost = szHost;
        entry.ushProxyPort = static_cast<USHORT>(uPort);
        return DescribeFailure(entry, session) + " (the list's last entry, " + report.szEntry + ")";
    }
    // Must come before the codes are read: a close brings no code, and the 0 left in nCode would
    // be told as an HTTP proxy's refusal.
    if (session.m_eEnd.load() == END_CLOSED) {
        if (opt.IsTunnel()) {
            return "proxy " + strProxy + " closed the connection during the handshake, before the tunnel to " +
                   strTarget + " opened";
        }
        return "connection to target " + strTarget + " closed before it opened";
    }

    if (!opt.IsTunnel()) {
        // The TCP client reports 1 for a failed connect; anything else for a
        // name comes from the resolver.
        if (opt.nType == OBJTYPE_TCP_CLIENT && nCode == 1) {
            return "cannot connect to target " + strTarget + ": connection refused or target unreachable";
        }
        if (bTargetName) return "cannot connect to target " + strTarget + ": " + LookupWhy(opt.strHost, nCode);
        return "cannot connect to target " + strTarget + ": the " + opt.pszKind + " object failed (" +
               ErrorText(nCode) + ")";
    }

    STRAND_TUNNEL_REPORT report;
    const bool bReport = TunnelReport(&report);
    // The bounds of a tunnel's Connect, as its report words them.
    if (nCode == HTTPPROXY_FAIL_TIMEOUT && bReport) {
        static_assert(HTTPPROXY_FAIL_TIMEOUT == SOCK5PROXY_FAIL_TIMEOUT, "one code for both tunnels");
        const std::string strBefore = ", before the tunnel to " + strTarget + " opened";
        // The code is the same for all time limits, so the report's own wording tells them apart.
        // The two phrases searched for must match the text the report carries; if one changes, the
        // message falls back to "did not answer within".
        if (strstr(report.szDetail, "took more than") != nullptr) {
            return "proxy " + strProxy + " did not finish the handshake within " + SecondsText(HandshakeTotalMs()) +
                   strBefore;
        }
        if (strstr(report.szDetail, "in the middle") != nullptr) {
            return "proxy " + strProxy + " went silent for " + SecondsText(HandshakeSilenceMs()) +
                   " in the middle of the handshake" + strBefore;
        }
        return "proxy " + strProxy + " did not answer within " + SecondsText(HandshakeSilenceMs()) + strBefore;
    }
    if ((opt.nType == OBJTYPE_HTTP_PROXY || opt.nType == OBJTYPE_HTTPS_PROXY) && bReport) {
        if (nCode == HTTPPROXY_FAIL_NO_CREDENTIALS) return NoCredentialsWhy(opt, report);
        if (nCode == HTTPSPROXY_FAIL_TLS) return "TLS handshake with proxy " + strProxy + " failed: " + TlsWhy(report);
    }

    if (nCode == 5) {
        // A failure when the bound on a silent proxy ran out: the proxy was
        // reached, or never answered the connect, and sent nothing.
        const DWORD nSilence = HandshakeSilenceMs();
        // The failure counts as silence when it came no more than 500 ms short of the limit: with
        // the default of 15000, that is 14500 ms or later after Connect. Unsigned subtraction
        // keeps this right across a wrap of the tick count.
        if (session.m_dwFailTick.load() - session.m_dwConnectTick + 500 >= nSilence) {
            return "proxy " + strProxy + " did not answer within " + SecondsText(nSilence) + ", before the tunnel to " +
                   strTarget + " opened";
        }
        // The tunnel says only that its proxy was not reached; the resolver,
        // asked again, tells a name that does not resolve from a refusal.
        if (!IsDottedIPv4(opt.strProxyHost)) {
            ProxyNameCheck check;
            long nLookup = check.Run(opt.strProxyHost);
            // -1 means that the name resolves or that the resolver gave no answer; neither
            // explains the failure, so the general text below is used.
            if (nLookup != -1) {
                return "cannot connect to proxy " + strProxy + ": " + LookupWhy(opt.strProxyHost, nLookup);
            }
        }
        return "cannot connect to proxy " + strProxy + ": connection refused or proxy unreachable";
    }

    if (opt.nType == OBJTYPE_HTTPS_PROXY && nCode == HTTPSPROXY_FAIL_CERTIFICATE) {
        // The tunnel gives one code for every refusal; a handshake of our
        // own, checked as the tunnel checks it, tells which it was.
        return "proxy " + strProxy + "'s certificate was refused: " + CertificateWhy(opt.strProxyHost, opt.ushProxyPort);
    }
    const std::string strRefused = "proxy " + strProxy + " refused the tunnel to " + strTarget + ": ";
    if (opt.nType == OBJTYPE_HTTP_PROXY || opt.nType == OBJTYPE_HTTPS_PROXY) {
        // For the HTTP kinds 0 is a real code and not the absence of one; the close that would
        // also leave 0 was dealt with above.
        if (nCode == 0) {
            // Every attempt of the ladder was refused: the last status line
            // says by what.
            if (!bReport) report.nProxyStatus = -1;
            return strRefused + HttpRefusalWhy(opt, report);
        }
        return strRefused + "code " + std::to_string(nCode);
    }
    switch (nCode) {
    case 3:
        return strRefused + (opt.strUser.empty() ? "it wants a user name and password, and none was given"
                                                 : "authentication failed (user name or password rejected)");
    case 4:
        return strRefused + "it accepts none of the authentication methods offered, or its reply was not understood";
    case 1:
        return strRefused + "the proxy spoke out of turn during the handshake";
    default:
        // Reached after the tunnel's own codes 1, 3 and 4. A nonzero result is the proxy's reply,
        // named in words with its number; a zero means the code holds none and is read as a
        // resolver's code if the target is a name.
        if (SOCK5PROXY_REP(nCode) != 0) {
            const int nRep = SOCK5PROXY_REP(nCode);
            return strRefused + "it says " + Socks5ReplyText(nRep) + " (SOCKS5 reply " + std::to_string(nRep) + ")";
        }
        // The tunnel resolves a target name itself, with the host's resolver.
        if (bTargetName) return "cannot open a tunnel to " + strTarget + ": " + LookupWhy(opt.strHost, nCode);
        return strRefused + ErrorText(nCode);
    }
}

// Empties the queue without waiting. The object's events arrive through DispatchMessageA, so the
// session's methods can run inside this call, and callers should expect its state to have changed
// afterwards.
void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Ends the object as a host must: Disconnect, wait for the worker, Release.
void EndObject(INetSocket* pSocket)
{
    pSocket->Disconnect();
    DWORD nStart = GetTickCount();
    // Messages are still dispatched while waiting, as the worker may depend on them to finish. The
    // 10 ms timeout makes the loop look again even when no message comes, and after 10 seconds it
    // gives up so that the program cannot hang on exit.
    while (pSocket->IsThreadQuit() != 1 && GetTickCount() - nStart < 10000) {
        PumpMessages();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    pSocket->Release();
}

std::string ProgramDir()
{
    char szPath[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string dir(szPath, n);
    size_t nSlash = dir.find_last_of("\\/");
    // Keeps the separator, so a file name can be appended directly: "C:\tools\strand-nc.exe" gives
    // "C:\tools\".
    return nSlash == std::string::npos ? std::string() : dir.substr(0, nSlash + 1);
}

std::string Base64(const std::string& strIn)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strOut;
    // Three bytes become four characters of 6 bits each; '=' stands for a byte that is not there.
    // "a:b" is 0x613A62, which splits into 24, 19, 41 and 34 and gives "YTpi"; "ab" gives "YWI=".
    // The casts to unsigned char stop bytes of 0x80 and above from being sign-extended over their
    // neighbours.
    for (size_t i = 0; i < strIn.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(strIn[i]) << 16;
        if (i + 1 < strIn.size()) n |= static_cast<unsigned char>(strIn[i + 1]) << 8;
        if (i + 2 < strIn.size()) n |= static_cast<unsigned char>(strIn[i + 2]);
        strOut += kAlphabet[(n >> 18) & 63];
        strOut += kAlphabet[(n >> 12) & 63];
        strOut += i + 1 < strIn.size() ? kAlphabet[(n >> 6) & 63] : '=';
        strOut += i + 2 < strIn.size() ? kAlphabet[n & 63] : '=';
    }
    return strOut;
}

// Ends the process together with the reader thread, which may be stuck in ReadFile and could not
// be asked to stop. The secrets are overwritten last, after the final message that has to be
// scrubbed with them.
[[noreturn]] void Finish(int nStatus)
{
    for (std::string& strSecret : g_strSecrets) {
        if (!strSecret.empty()) SecureZeroMemory(&strSecret[0], strSecret.size());
    }
    fflush(stdout);
    ExitProcess(static_cast<UINT>(nStatus));
}

}  // namespace

int main(int argc, char** argv)
{
    InitializeCriticalSection(&g_csErr);
    QueryPerformanceFrequency(&g_qpcFreq);
    QueryPerformanceCounter(&g_qpcStart);

    Options opt;
    if (int nStatus = ParseOptions(argc, argv, &opt)) return nStatus;
    g_bVerbose = opt.bVerbose;
    if (g_bVerbose) {
        if (!opt.strPassword.empty()) {
            g_strSecrets[0] = opt.strPassword;
            // The form in which Basic credentials travel in a header, so that a traced request
            // does not reveal them either. The user name is the one left after the domain was
            // split off.
            g_strSecrets[1] = Base64(opt.strUser + ":" + opt.strPassword);
        }
        // Installed before the libraries are loaded, so their first debug lines are caught too.
        // The secrets are already in place by then, as Verbose needs them from its first line on.
        AddVectoredExceptionHandler(1, OnDebugPrint);
    }
    const std::string strTarget = HopText(opt.strHost, opt.ushPort);

    // Strand speaks IPv4 only: an IPv6 literal would go to the resolver as a
    // name and come back as a puzzling code.
    if (IsIPv6Literal(opt.strHost)) {
        Say("cannot connect to target %s: IPv6 addresses are not supported; give an IPv4 address or a host name",
            strTarget.c_str());
        return EXIT_CONNECT;
    }
    if (opt.IsTunnel() && IsIPv6Literal(opt.strProxyHost)) {
        Say("cannot connect to proxy %s: IPv6 addresses are not supported; give an IPv4 address or a host name",
            HopText(opt.strProxyHost, opt.ushProxyPort).c_str());
        return EXIT_CONNECT;
    }

    // The host kit first, from our own folder, so that Strand finds it loaded.
    const std::string dir = ProgramDir();
    // Full paths are used so that the copies beside the program are taken, whatever the current
    // directory holds.
    for (const char* pszLib : {"Objhost.dll", "Sundry.dll"}) {
        if (LoadLibraryA((dir + pszLib).c_str()) == nullptr) {
            Say("cannot load %s%s (%s)", dir.c_str(), pszLib, ErrorText(static_cast<long>(GetLastError())).c_str());
            return EXIT_LOAD;
        }
    }
    HMODULE hStrand = LoadLibraryA((dir + "Strand.dll").c_str());
    auto pfnCreate = hStrand != nullptr ? reinterpret_cast<INetSocket*(__cdecl*)(unsigned)>(
                                              reinterpret_cast<void*>(GetProcAddress(hStrand, "CreateObject")))
                                        : nullptr;
    if (pfnCreate == nullptr) {
        Say("cannot load %sStrand.dll or its CreateObject (%s)", dir.c_str(),
            ErrorText(static_cast<long>(GetLastError())).c_str());
        return EXIT_LOAD;
    }
    // May come back null; TunnelReport then answers false and the messages make do with the
    // failure codes.
    g_pfnReport = reinterpret_cast<PFN_STRAND_GET_TUNNEL_REPORT>(
        reinterpret_cast<void*>(GetProcAddress(hStrand, "StrandGetTunnelReport")));
    INetSocket* pSocket = pfnCreate(opt.nType);
    if (opt.IsTunnel() || opt.nType == OBJTYPE_AUTO_PROXY) g_pTunnel = pSocket;
    if (pSocket == nullptr) {
        Say("this Strand.dll makes no %s object (type 0x%X): that kind is not built yet", opt.pszKind, opt.nType);
        return EXIT_NOT_BUILT;
    }

    // Auto-reset and set by the session's events. It says merely that something changed: the loop
    // reads the session's state to learn what.
    HANDLE hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Session session(hWake);
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    // Stays null for a direct connection, which has no proxy to describe.
    PROXYINFO* pInfo = nullptr;
    AUTOPROXYINFO autoInfo;
    memset(&autoInfo, 0, sizeof(autoInfo));
    if (opt.nType == OBJTYPE_AUTO_PROXY) {
        // The strcpy calls here and below fit because ParseOptions and ApplyProxyChoice have
        // checked every length; the records were zeroed, so fields not filled are empty texts.
        strcpy(autoInfo.szSource, opt.strAutoSource.c_str());
        strcpy(autoInfo.proxy.szUserName, opt.strUser.c_str());
        strcpy(autoInfo.proxy.szPassword, opt.strPassword.c_str());
        strcpy(autoInfo.proxy.szDomain, opt.strDomain.c_str());
        pInfo = &autoInfo.proxy;
        Verbose("%s, source %s, user %s, password %s", opt.pszKind,
                opt.strAutoSource.empty() ? "the system settings" : ("'" + opt.strAutoSource + "'").c_str(),
                opt.strUser.empty() ? "(none)" : ("'" + opt.strUser + "'").c_str(),
                opt.strPassword.empty() ? "(none)" : "(given)");
    } else if (!opt.strProxyHost.empty()) {
        strcpy(info.szProxyHost, opt.strProxyHost.c_str());
        info.ushProxyPort = opt.ushProxyPort;
        strcpy(info.szUserName, opt.strUser.c_str());
        strcpy(info.szPassword, opt.strPassword.c_str());
        strcpy(info.szDomain, opt.strDomain.c_str());
        pInfo = &info;
        Verbose("%s through proxy %s, user %s, password %s", opt.pszKind,
                HopText(opt.strProxyHost, opt.ushProxyPort).c_str(),
                opt.strUser.empty() ? "(none)" : ("'" + opt.strUser + "'").c_str(),
                opt.strPassword.empty() ? "(none)" : "(given)");
    }
    int nCreated = pSocket->Create(pInfo, &session);
    Verbose("Create() = %d", nCreated);
    // The tunnel keeps its own copy; ours need not hold the password longer.
    SecureZeroMemory(&info, sizeof(info));
    if (!opt.strPassword.empty()) SecureZeroMemory(&opt.strPassword[0], opt.strPassword.size());
    if (!nCreated) {
        Say("the %s object refused Create", opt.pszKind);
        pSocket->Release();
        return EXIT_LOAD;
    }
    char szHost[260];
    strcpy(szHost, opt.strHost.c_str());
    // Taken before the call, since OnConnectFail can run inside Connect and DescribeFailure
    // measures from this moment.
    session.m_dwConnectTick = GetTickCount();
    int nConnect = pSocket->Connect(szHost, opt.ushPort);
    Verbose("Connect(%s, %u) = %d", szHost, opt.ushPort, nConnect);
    // A refusal that also raised an event is left to the loop below, which can describe it from
    // the code. This message is for a refusal without one.
    if (!nConnect && session.m_eEnd.load() == END_NONE) {
        Say("cannot connect to target %s: the %s object refused the connect", strTarget.c_str(), opt.pszKind);
        EndObject(pSocket);
        Finish(EXIT_CONNECT);
    }

    setvbuf(stdout, nullptr, _IONBF, 0);
    InputQueue input;
    InitializeCriticalSection(&input.cs);
    input.hReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    input.hSlots = CreateSemaphoreA(nullptr, kQueueSlots, kQueueSlots, nullptr);
    // Set before the thread is created, because ReadInput sizes its buffer from it. For UDP it
    // decides where the input is cut into datagrams: 20000 bytes from a file go out as 8192, 8192
    // and 3616.
    input.nChunk = opt.nType == OBJTYPE_TCP_CLIENT || opt.IsTunnel() ? kChunk : kDatagram;
    // Reading starts before the connection is up, and what arrives waits in the queue. &input is
    // on main's stack, which stays valid because Finish ends the process from within main.
    HANDLE hReader = CreateThread(nullptr, 0, ReadInput, &input, 0, nullptr);

    unsigned long long nSent = 0;
    bool bInputEnded = false;
    bool bWarned443 = false;
    DWORD nInputEndTick = 0;
    const DWORD nStartTick = GetTickCount();
    int nStatus = EXIT_CLOSED;
    HANDLE waits[2] = {hWake, input.hReady};
    // Each pass dispatches what has arrived, then looks for an ending, then for the -w limit, then
    // sends waiting input, and finally sleeps until something can have changed. Everything is
    // judged anew from the state, so an early or needless wake-up does no harm.
    for (;;) {
        PumpMessages();
        // Read once, so that the tests below agree even if an event comes in between them.
        const int eEnd = session.m_eEnd.load();
        // Whatever event ended it, a connection that never opened failed.
        if (eEnd != END_NONE && !session.m_bConnected) {
            Say("%s", DescribeFailure(opt, session).c_str());
            nStatus = EXIT_CONNECT;
            break;
        }
        if (eEnd == END_FAILED) {
            Say("connection to %s failed after it opened (%s)", strTarget.c_str(),
                ErrorText(session.m_nFailCode.load()).c_str());
            nStatus = EXIT_LOST;
            break;
        }
        if (eEnd == END_CLOSED) {
            Say("connection to %s closed by the peer (%llu bytes sent, %llu received)", strTarget.c_str(), nSent,
                session.m_nReceived);
            break;
        }
        if (eEnd == END_OUTPUT_GONE) {
            Say("standard output closed");
            nStatus = EXIT_LOST;
            break;
        }
        if (!session.m_bConnected && opt.nWaitSeconds >= 0) {
            DWORD nWaited = GetTickCount() - nStartTick;
            DWORD nLimit = static_cast<DWORD>(opt.nWaitSeconds) * 1000;
            // Tested after the pump and the checks for an end, so a connection that opened in time
            // wins over a limit that has just run out. With -w 0 the first pass gives up unless
            // the connection is already open.
            if (nWaited >= nLimit) {
                if (opt.IsTunnel()) {
                    Say("no tunnel to %s through proxy %s after %d s (-w)", strTarget.c_str(),
                        HopText(opt.strProxyHost, opt.ushProxyPort).c_str(), opt.nWaitSeconds);
                } else {
                    Say("no connection to target %s after %d s (-w)", strTarget.c_str(), opt.nWaitSeconds);
                }
                nStatus = EXIT_CONNECT;
                break;
            }
        }
        if (session.m_bConnected && !bWarned443) {
            // The comparison is made once, on the first pass after opening. A port of 0 means that
            // the report named none, and then there is nothing to compare.
            bWarned443 = true;
            if (opt.IsTunnel() && session.m_ushOpenPort != 0 && session.m_ushOpenPort != opt.ushPort) {
                Say("warning: the tunnel opened to port %u of %s, not to port %u (the proxy allows no other)",
                    session.m_ushOpenPort, opt.strHost.c_str(), opt.ushPort);
            }
        }
        if (session.m_bConnected && !bInputEnded) {
            // Input waits in the queue until the connection is up.
            for (;;) {
                std::string chunk;
                bool bHave = false;
                EnterCriticalSection(&input.cs);
                if (!input.chunks.empty()) {
                    // Swapping takes the bytes without copying them, so the lock is held briefly
                    // and the reader is not kept waiting.
                    chunk.swap(input.chunks.front());
                    input.chunks.pop_front();
                    bHave = true;
                } else if (input.bEnd) {
                    // Seen once the queue is empty, so input that was queued before the end has
                    // been sent by now. The tick starts the -q countdown.
                    bInputEnded = true;
                    nInputEndTick = GetTickCount();
                }
                LeaveCriticalSection(&input.cs);
                if (!bHave) {
                    if (bInputEnded) Verbose("end of input after %llu bytes", nSent);
                    break;
                }
                // Given back before Send, so the reader can fetch the next chunk while this one
                // goes out.
                ReleaseSemaphore(input.hSlots, 1, nullptr);
                if (!pSocket->Send(chunk.data(), static_cast<int>(chunk.size()))) {
                    Say("sending to %s failed after %llu bytes", strTarget.c_str(), nSent);
                    nStatus = EXIT_LOST;
                    break;
                }
                nSent += chunk.size();
                PumpMessages();  // what came back meanwhile goes out now
            }
            // The break above leaves the inner loop alone; the changed status carries the failure
            // out of the outer one.
            if (nStatus != EXIT_CLOSED) break;
        }
        DWORD nTimeout = INFINITE;
        if (bInputEnded && opt.nQuitSeconds >= 0) {
            DWORD nQuiet = GetTickCount() - nInputEndTick;
            DWORD nLimit = static_cast<DWORD>(opt.nQuitSeconds) * 1000;
            if (nQuiet >= nLimit) {  // -q: as nc, that long after the end of input
                Say("quit %d s after end of input (%llu bytes sent, %llu received)", opt.nQuitSeconds, nSent,
                    session.m_nReceived);
                break;
            }
            // What is left of the -q time. This and the -w case below cannot both apply: the end
            // of input is noted only once the connection is open.
            nTimeout = nLimit - nQuiet;
        }
        if (!session.m_bConnected && opt.nWaitSeconds >= 0) {
            DWORD nWaited = GetTickCount() - nStartTick;
            DWORD nLimit = static_cast<DWORD>(opt.nWaitSeconds) * 1000;
            // The limit may have passed since the test at the top of the pass; an unsigned
            // subtraction would then wrap to a wait of weeks, so it becomes 0 and the next pass
            // gives up.
            nTimeout = nWaited >= nLimit ? 0 : nLimit - nWaited;
        }
        // After the end of input hReady has nothing more to say and is left out by passing a count
        // of 1, which is why hWake stands first. The result is not needed. A signal of hReady used
        // up before the connection opened is not missed, because the drain looks at the queue
        // itself and takes all that is there.
        MsgWaitForMultipleObjects(bInputEnded ? 1 : 2, waits, FALSE, nTimeout, QS_ALLINPUT);
    }

    // Comes before Finish while session still exists, since callbacks can arrive until the worker
    // has ended.
    EndObject(pSocket);
    // The reader may sit in a blocking read of the input; the process ends it.
    CloseHandle(hReader);
    Finish(nStatus);
}
