/*
 * Runs a proxy auto-config script in the JScript engine and returns the text that its
 * FindProxyForURL gives. RunPacScript and SubmitPacRun copy their input into a reference-counted
 * PacRequest and queue it on a worker thread, which finds or opens a PacEngine for the script and
 * calls it. Complete then hands the answer to a waiting caller's event or to a finder job's
 * window. The queue, the current run and g_pPacThread are shared under g_pacLock. A timer callback
 * can answer a run that lasts too long and move the queue to a new thread, so the first answer
 * counts. An engine must be opened before it is called, and it stays on the thread that created
 * it.
 */
#include "autoproxy/PacScript.h"

#include <winsock2.h>
#include <windows.h>
#include <activscp.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "autoproxy/PacLookup.h"
#include "autoproxy/ProxyFinder.h"
#include "diag/DebugLog.h"
#include "strand/Strand.h"

namespace {

// {F414C260-6AC0-11CF-B6D1-00AA00BBBB58}
const CLSID kClsidJScript = {0xf414c260, 0x6ac0, 0x11cf, {0xb6, 0xd1, 0x00, 0xaa, 0x00, 0xbb, 0xbb, 0x58}};

// kPrelude spells this name out in its script text, while AddNamedItem and GetItemInfo use the
// constant. A change here needs the same change in the prelude, or its calls find no object.
const wchar_t kHostItem[] = L"StrandPac";

// The standard PAC functions, around the natives of the host object. A
// script's own definitions come after these and replace them.
const wchar_t kPrelude[] =
    L"function dnsResolve(h) { return StrandPac.dnsResolve(String(h)); }\n"
    L"function dnsResolveEx(h) { return StrandPac.dnsResolveEx(String(h)); }\n"
    L"function myIpAddress() { return StrandPac.myIpAddress(); }\n"
    L"function myIpAddressEx() { return StrandPac.myIpAddress(); }\n"
    L"function alert(m) { StrandPac.alert(String(m)); }\n"
    L"function getClientVersion() { return '1.0'; }\n"
    L"function isPlainHostName(h) { return String(h).indexOf('.') < 0; }\n"
    L"function dnsDomainIs(h, d) { h = String(h).toLowerCase(); d = String(d).toLowerCase();\n"
    L"  return h.length >= d.length && h.substring(h.length - d.length) == d; }\n"
    L"function localHostOrDomainIs(h, hd) { h = String(h).toLowerCase(); hd = String(hd).toLowerCase();\n"
    L"  return h == hd || (h.indexOf('.') < 0 && hd.indexOf(h + '.') == 0); }\n"
    L"function dnsDomainLevels(h) { return String(h).split('.').length - 1; }\n"
    L"function __isDotted(s) { return /^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$/.test(s); }\n"
    L"function convert_addr(a) { var b = String(a).split('.');\n"
    L"  return (((b[0] & 255) << 24) | ((b[1] & 255) << 16) | ((b[2] & 255) << 8) | (b[3] & 255)) >>> 0; }\n"
    L"function isResolvable(h) { return dnsResolve(h) ? true : false; }\n"
    L"function isResolvableEx(h) { return dnsResolveEx(h) ? true : false; }\n"
    L"function isInNet(h, pat, mask) { var ip = __isDotted(h) ? h : dnsResolve(h);\n"
    L"  if (!ip || !__isDotted(ip)) return false; var m = convert_addr(mask);\n"
    L"  return ((convert_addr(ip) & m) >>> 0) == ((convert_addr(pat) & m) >>> 0); }\n"
    L"function isInNetEx(ip, prefix) { var p = String(prefix).split('/'); if (p.length != 2) return false;\n"
    L"  var n = parseInt(p[1], 10); if (!(n >= 0 && n <= 32) || !__isDotted(ip) || !__isDotted(p[0])) return false;\n"
    L"  var m = n == 0 ? 0 : (0xFFFFFFFF << (32 - n)) >>> 0;\n"
    L"  return ((convert_addr(ip) & m) >>> 0) == ((convert_addr(p[0]) & m) >>> 0); }\n"
    L"function sortIpAddressList(l) { if (!l) return false; var a = String(l).split(';');\n"
    L"  a.sort(function (x, y) { return convert_addr(x) - convert_addr(y); }); return a.join(';'); }\n"
    L"function shExpMatch(s, p) { p = String(p).replace(/[\\\\^$+{}()|\\[\\]\\/]/g, '\\\\$&')\n"
    L"  .replace(/\\./g, '\\\\.').replace(/\\*/g, '.*').replace(/\\?/g, '.');\n"
    L"  return new RegExp('^' + p + '$').test(String(s)); }\n"
    L"var __days = ['SUN','MON','TUE','WED','THU','FRI','SAT'];\n"
    L"var __months = ['JAN','FEB','MAR','APR','MAY','JUN','JUL','AUG','SEP','OCT','NOV','DEC'];\n"
    L"function __find(a, v) { v = String(v).toUpperCase(); for (var i = 0; i < a.length; i++) if (a[i] == v) return i; return -1; }\n"
    L"function __args(a) { var r = []; for (var i = 0; i < a.length; i++) r[i] = a[i]; var gmt = false;\n"
    L"  if (r.length > 0 && String(r[r.length - 1]).toUpperCase() == 'GMT') { gmt = true; r.length = r.length - 1; }\n"
    L"  return { v: r, gmt: gmt }; }\n"
    L"function __inRange(now, lo, hi) { return lo <= hi ? (now >= lo && now <= hi) : (now >= lo || now <= hi); }\n"
    L"function weekdayRange() { var a = __args(arguments), d = new Date();\n"
    L"  var t = a.gmt ? d.getUTCDay() : d.getDay(); var w1 = __find(__days, a.v[0]);\n"
    L"  var w2 = a.v.length > 1 ? __find(__days, a.v[1]) : w1; if (w1 < 0 || w2 < 0) return false;\n"
    L"  return __inRange(t, w1, w2); }\n"
    // Each value is a day (1-31), a month name or a year; the current date
    // is read with the same fields and compared as one number.
    L"function dateRange() { var a = __args(arguments), d = new Date(), v = a.v, n = v.length;\n"
    L"  var now = { d: a.gmt ? d.getUTCDate() : d.getDate(), m: a.gmt ? d.getUTCMonth() : d.getMonth(),\n"
    L"    y: a.gmt ? d.getUTCFullYear() : d.getFullYear() };\n"
    L"  function part(x) { var m = __find(__months, x); if (m >= 0) return { k: 'm', x: m };\n"
    L"    var i = parseInt(x, 10); if (isNaN(i)) return null; return i > 31 ? { k: 'y', x: i } : { k: 'd', x: i }; }\n"
    L"  function key(ps, src) { var r = 0; var has = {}; for (var i = 0; i < ps.length; i++) has[ps[i].k] = ps[i].x;\n"
    L"    if ('y' in has) r = r * 10000 + (src ? src.y : has.y); if ('m' in has) r = r * 100 + (src ? src.m : has.m);\n"
    L"    if ('d' in has) r = r * 100 + (src ? src.d : has.d); return r; }\n"
    L"  var ps = []; for (var i = 0; i < n; i++) { var p = part(v[i]); if (!p) return false; ps[i] = p; }\n"
    L"  if (n == 1 || n == 3) return key(ps, null) == key(ps, now);\n"
    L"  if (n != 2 && n != 4 && n != 6) return false;\n"
    L"  var lo = ps.slice(0, n / 2), hi = ps.slice(n / 2);\n"
    L"  return __inRange(key(lo, now), key(lo, null), key(hi, null)); }\n"
    L"function timeRange() { var a = __args(arguments), d = new Date(), v = a.v, n = v.length;\n"
    L"  var h = a.gmt ? d.getUTCHours() : d.getHours(), mi = a.gmt ? d.getUTCMinutes() : d.getMinutes();\n"
    L"  var s = a.gmt ? d.getUTCSeconds() : d.getSeconds(), now = h * 3600 + mi * 60 + s;\n"
    L"  for (var i = 0; i < n; i++) { v[i] = parseInt(v[i], 10); if (isNaN(v[i])) return false; }\n"
    L"  if (n == 1) return h == v[0];\n"
    L"  var lo, hi; if (n == 2) { lo = v[0] * 3600; hi = v[1] * 3600 - 1; }\n"
    L"  else if (n == 4) { lo = v[0] * 3600 + v[1] * 60; hi = v[2] * 3600 + v[3] * 60 - 1; }\n"
    L"  else if (n == 6) { lo = v[0] * 3600 + v[1] * 60 + v[2]; hi = v[3] * 3600 + v[4] * 60 + v[5]; }\n"
    L"  else return false; if (hi < 0) hi += 86400; return __inRange(now, lo, hi); }\n";

// "TRACE:『  Strand.dll』  %s"
const char kTraceFrame[] = "TRACE:\xA1\xBA  Strand.dll\xA1\xBB  %s";

// Takes a printf-style format and its arguments, and writes the line only when the ShowTraceInfo
// switch is on.
void AlertLine(const char* pszFormat, ...)
{
    // -1 means the switch has not been read; after the first call it holds 0 or 1 for the life of
    // the process, so a later change of the switch has no effect. Two threads that both see -1
    // just read the switch twice, so no lock is needed.
    static volatile LONG s_bOn = -1;
    if (s_bOn < 0) {
        InterlockedExchange(&s_bOn, ReadDebugSwitch("AUTOPROXY", "ShowTraceInfo") ? 1 : 0);
    }
    if (s_bOn == 0) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    WriteFramedLineV(kTraceFrame, pszFormat, args);
    va_end(args);
}

// A BSTR argument as ANSI text, cut to the buffer.
void ArgText(const VARIANT& arg, char* pszOut, int nSize)
{
    // Ended before the type test, so an argument that is not a string comes out as empty text.
    pszOut[0] = '\0';
    if (arg.vt == VT_BSTR && arg.bstrVal != nullptr) {
        // The source length of -1 makes the count include the terminating zero: "host" gives n = 5
        // and the zero is written again at index 4. A result of 0, as for text that does not fit,
        // leaves the buffer empty.
        const int n = WideCharToMultiByte(CP_ACP, 0, arg.bstrVal, -1, pszOut, nSize, nullptr, nullptr);
        pszOut[n > 0 ? n - 1 : 0] = '\0';
    }
}

// Stores psz as a new BSTR that the receiver of the VARIANT must free. The callers here pass
// dotted IPv4 addresses, at most 15 characters, so 64 wide characters are enough.
void SetText(VARIANT* pResult, const char* psz)
{
    // An engine passes no result slot when the script ignores the return value.
    if (pResult == nullptr) {
        return;
    }
    wchar_t wsz[64];
    MultiByteToWideChar(CP_ACP, 0, psz, -1, wsz, 64);
    pResult->vt = VT_BSTR;
    pResult->bstrVal = SysAllocString(wsz);
    // Out of memory looks to the script like a failed lookup: it gets null.
    if (pResult->bstrVal == nullptr) {
        pResult->vt = VT_NULL;
    }
}

// The natives a script reaches as StrandPac.name(...). Lives on the run's
// stack: its counts are not what frees it.
class CPacHost : public IDispatch {
public:
    // Numbering starts at 1 because DISPID 0 is DISPID_VALUE, the default member of an object.
    // GetIDsOfNames gives these numbers out and Invoke switches on them.
    enum { ID_DNS_RESOLVE = 1, ID_DNS_RESOLVE_EX, ID_MY_IP, ID_ALERT };

    // No AddRef before the pointer is handed out: the counts are constants and do not decide how
    // long the object lives.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The object is a member of PacEngine and lives exactly as long as that does. Constant counts
    // mean that no Release from the script engine can delete it, so the engine must let go of it
    // before the PacEngine is destroyed; PacEngine::Close sees to that.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pn) override
    {
        *pn = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Only the first name can be a method; the names after it would be named arguments, which
    // these methods do not have. For "alert" alone the result is 4 and S_OK; for "alert" with an
    // argument name it is 4, DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgId) override
    {
        static const struct {
            const wchar_t* pwszName;
            DISPID id;
        } kNames[] = {{L"dnsResolve", ID_DNS_RESOLVE},
                      {L"dnsResolveEx", ID_DNS_RESOLVE_EX},
                      {L"myIpAddress", ID_MY_IP},
                      {L"alert", ID_ALERT}};
        HRESULT hr = S_OK;
        for (UINT i = 0; i < cNames; ++i) {
            rgId[i] = DISPID_UNKNOWN;
            for (const auto& name : kNames) {
                if (i == 0 && wcscmp(rgszNames[0], name.pwszName) == 0) {
                    rgId[0] = name.id;
                }
            }
            if (rgId[i] == DISPID_UNKNOWN) {
                hr = DISP_E_UNKNOWNNAME;
            }
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* pParams, VARIANT* pResult,
                                     EXCEPINFO*, UINT*) override
    {
        // Null is the answer unless a case below sets another. The prelude relies on it: isInNet
        // and isResolvable treat a null address as a plain false.
        if (pResult != nullptr) {
            VariantInit(pResult);
            pResult->vt = VT_NULL;
        }
        char szArg[512];
        szArg[0] = '\0';
        if (pParams != nullptr && pParams->cArgs > 0) {
            // Arguments come last first.
            ArgText(pParams->rgvarg[pParams->cArgs - 1], szArg, sizeof(szArg));
        }
        switch (id) {
        case ID_DNS_RESOLVE:
        case ID_DNS_RESOLVE_EX: {
            ULONG ulIp = 0;
            // The lookup blocks the PAC thread for at most PAC_DNS_MS, and that time counts toward
            // the run's own bound. A failure still returns S_OK, so the script sees null and not
            // an exception. Both names share this path, so dnsResolveEx also gives a single IPv4
            // address.
            if (szArg[0] != '\0' && ResolveBounded(szArg, PAC_DNS_MS, &ulIp)) {
                in_addr addr;
                addr.s_addr = ulIp;
                SetText(pResult, inet_ntoa(addr));
            }
            return S_OK;
        }
        case ID_MY_IP: {
            // The machine's own name through the host kit; loopback when it
            // has no address there.
            char szName[256];
            ULONG ulIp = 0;
            if (gethostname(szName, sizeof(szName)) != 0 || !ResolveBounded(szName, PAC_DNS_MS, &ulIp)) {
                // INADDR_LOOPBACK is in host byte order, while s_addr and the value from
                // ResolveBounded are in network order; without htonl the text would read
                // 1.0.0.127.
                ulIp = htonl(INADDR_LOOPBACK);
            }
            in_addr addr;
            addr.s_addr = ulIp;
            SetText(pResult, inet_ntoa(addr));
            return S_OK;
        }
        case ID_ALERT:
            // The script's text goes in as an argument and not as the format, so a percent sign in
            // it is not taken for a conversion.
            AlertLine("CAutoProxy: PAC alert: %s\n", szArg);
            return S_OK;
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }
};

// The engine's site: hands out the host object, keeps the first error, and
// tells the engine to stop once the run's time is up.
class CPacSite : public IActiveScriptSite, public IActiveScriptSiteInterruptPoll {
public:
    // The host pointer is borrowed. The deadline stays 0, already past, until Reset is called, so
    // Reset has to come before any script runs.
    explicit CPacSite(CPacHost* pHost) : m_pHost(pHost), m_ullDeadline(0), m_bInterrupted(false)
    {
        m_szError[0] = '\0';
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        // Both bases derive from IUnknown, so the cast must name one of them. IUnknown is answered
        // with the same pointer each time, as COM's identity rule demands.
        if (riid == IID_IUnknown || riid == __uuidof(IActiveScriptSite)) {
            *ppv = static_cast<IActiveScriptSite*>(this);
            return S_OK;
        }
        if (riid == __uuidof(IActiveScriptSiteInterruptPoll)) {
            *ppv = static_cast<IActiveScriptSiteInterruptPoll*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetLCID(LCID* plcid) override
    {
        *plcid = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetItemInfo(LPCOLESTR pstrName, DWORD dwMask, IUnknown** ppunk, ITypeInfo** ppti) override
    {
        // The out pointers are cleared first, so an unknown name or a mask that does not ask for
        // the object leaves null in them.
        if (ppti != nullptr) {
            *ppti = nullptr;
        }
        if (ppunk != nullptr) {
            *ppunk = nullptr;
        }
        if (wcscmp(pstrName, kHostItem) != 0) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        // The host's AddRef does not count, so the pointer is passed on without it. Type
        // information is not offered, and ppti stays null even when the mask asks for it.
        if ((dwMask & SCRIPTINFO_IUNKNOWN) != 0 && ppunk != nullptr) {
            *ppunk = static_cast<IDispatch*>(m_pHost);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStateChange(SCRIPTSTATE) override { return S_OK; }
    // Turns the engine's error into one line of text that Open and Call read through Error(). This
    // is how the reason for a failure reaches the caller, since the HRESULT alone does not carry
    // the message or the line.
    HRESULT STDMETHODCALLTYPE OnScriptError(IActiveScriptError* pError) override
    {
        // The first error is kept until Reset; later ones are often only consequences of it.
        if (m_szError[0] != '\0' || pError == nullptr) {
            return S_OK;
        }
        EXCEPINFO info;
        memset(&info, 0, sizeof(info));
        DWORD dwContext = 0;
        ULONG nLine = 0;
        LONG nChar = 0;
        pError->GetExceptionInfo(&info);
        pError->GetSourcePosition(&dwContext, &nLine, &nChar);
        char szText[200];
        szText[0] = '\0';
        if (info.bstrDescription != nullptr) {
            // A description longer than the buffer can leave it without a terminating zero, hence
            // the forced one below.
            WideCharToMultiByte(CP_ACP, 0, info.bstrDescription, -1, szText, sizeof(szText), nullptr, nullptr);
            szText[sizeof(szText) - 1] = '\0';
        }
        snprintf(m_szError, sizeof(m_szError), "line %lu: %s (0x%08lX)", nLine + 1, szText,
                 static_cast<unsigned long>(info.scode));
        // GetExceptionInfo passes ownership of these strings to the caller; SysFreeString accepts
        // null for the ones not filled in.
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnEnterScript() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnLeaveScript() override { return S_OK; }

    HRESULT STDMETHODCALLTYPE QueryContinue() override
    {
        // S_FALSE asks the engine to stop the script. The flag is kept because Call must tell an
        // interrupted run from one that threw. GetTickCount64 does not wrap in practice, so a
        // plain comparison is enough.
        if (GetTickCount64() >= m_ullDeadline) {
            m_bInterrupted = true;
            return S_FALSE;
        }
        return S_OK;
    }

    void SetDeadline(ULONGLONG ullDeadline) { m_ullDeadline = ullDeadline; }
    // Before each call: the errors and the interruption are the call's own.
    void Reset(ULONGLONG ullDeadline)
    {
        m_szError[0] = '\0';
        m_bInterrupted = false;
        m_bTimerFired = false;
        m_ullDeadline = ullDeadline;
    }
    const char* Error() const { return m_szError; }
    // Set by OnRunTooLong on a timer thread while the run is still going on the PAC thread;
    // m_bInterrupted is the flag of the engine's own polling. Either one makes Interrupted() true.
    volatile bool m_bTimerFired = false;
    bool Interrupted() const { return m_bInterrupted || m_bTimerFired; }

private:
    // Not owned: both objects are members of the same PacEngine.
    CPacHost* m_pHost;
    ULONGLONG m_ullDeadline;
    bool m_bInterrupted;
    char m_szError[200];
};

// The script's text as UTF-16: UTF-8 when it is that, else the ANSI page.
wchar_t* WideScript(const char* pScript, unsigned nScript)
{
    UINT nPage = CP_UTF8;
    // MB_ERR_INVALID_CHARS makes the call fail on bytes that are not UTF-8, and that failure
    // selects the ANSI page below. A lone 0xE9 before a plain letter, for instance, is not valid
    // UTF-8. Without the flag such bytes would be replaced without notice.
    int nWide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pScript, static_cast<int>(nScript), nullptr, 0);
    if (nWide <= 0 && nScript > 0) {
        nPage = CP_ACP;
        nWide = MultiByteToWideChar(CP_ACP, 0, pScript, static_cast<int>(nScript), nullptr, 0);
    }
    // With an explicit length the conversion writes no terminating zero, so one more element is
    // reserved for it. An empty script gives a buffer with just the zero. The caller frees the
    // buffer with delete[].
    wchar_t* pWide = new (std::nothrow) wchar_t[static_cast<size_t>(nWide > 0 ? nWide : 0) + 1];
    if (pWide == nullptr) {
        return nullptr;
    }
    if (nScript > 0 && nWide > 0) {
        MultiByteToWideChar(nPage, 0, pScript, static_cast<int>(nScript), pWide, nWide);
    }
    pWide[nWide > 0 ? nWide : 0] = L'\0';
    return pWide;
}

// Tells apart two versions of a script fetched under the same key. EngineFor compares the key and
// the length as well, so the hash does not have to be unique by itself.
unsigned ScriptHash(const char* p, unsigned n)
{
    unsigned h = 2166136261u;  // FNV-1a
    for (unsigned i = 0; i < n; ++i) {
        // The cast stops bytes of 0x80 and above from being sign-extended: 0xE9 as a signed char
        // would be XORed in as 0xFFFFFFE9. The product wraps modulo 2^32, which the algorithm
        // expects.
        h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
    }
    return h;
}

// Zeroing the structure lets it be filled again or freed a second time, as Open does with the one
// it uses for both texts.
void FreeExcepInfo(EXCEPINFO& info)
{
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    memset(&info, 0, sizeof(info));
}

// One script, parsed once and kept with its engine on the PAC thread: a
// later run calls its FindProxyForURL again, as Windows' resolver does.
struct PacEngine {
    PacEngine() : m_site(&m_host) {}
    ~PacEngine() { Close(); }

    // Parses the functions and the script; false with the reason.
    bool Open(const char* pScript, unsigned nScript, char* pszDetail, unsigned nDetail);
    // One call of FindProxyForURL(Ex).
    bool Call(const char* pszUrl, const char* pszHost, char* pszList, unsigned nList, char* pszDetail,
              unsigned nDetail);
    // Called by the destructor, before the members are destroyed.
    void Close();

    // The key, length and hash identify the script this engine holds. EngineFor fills them in once
    // Open has succeeded.
    char szKey[2048] = "";
    unsigned nLen = 0;
    unsigned nHash = 0;
    // Tick count of the last use; the kept engine with the lowest value is replaced first.
    ULONGLONG ullUsed = 0;
    IActiveScript* m_pScript = nullptr;
    IActiveScriptParse* m_pParse = nullptr;
    IDispatch* m_pGlobal = nullptr;
    DISPID m_idFind = DISPID_UNKNOWN;
    // The engine holds pointers to the host and the site until Close has run, so both have to be
    // members that outlive the COM pointers above.
    CPacHost m_host;
    CPacSite m_site;
};

// Each step runs only if the one before it succeeded, and the first failure writes its own reason.
// Whatever had been created by then stays in the members, and the destructor releases it, so a
// failed engine only has to be deleted. The calling thread must have COM initialized.
bool PacEngine::Open(const char* pScript, unsigned nScript, char* pszDetail, unsigned nDetail)
{
    wchar_t* pwszScript = WideScript(pScript, nScript);
    if (pwszScript == nullptr) {
        snprintf(pszDetail, nDetail, "no memory for the PAC script");
        return false;
    }
    bool bOk = false;
    EXCEPINFO info;
    memset(&info, 0, sizeof(info));
    // Top-level statements of the script already run during parsing, so opening needs a deadline
    // of its own.
    m_site.Reset(GetTickCount64() + PAC_RUN_MS);
    if (FAILED(CoCreateInstance(kClsidJScript, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IActiveScript),
                                reinterpret_cast<void**>(&m_pScript))) ||
        FAILED(m_pScript->QueryInterface(__uuidof(IActiveScriptParse), reinterpret_cast<void**>(&m_pParse)))) {
        snprintf(pszDetail, nDetail, "the JScript engine is not there");
    } else if (FAILED(m_pParse->InitNew()) || FAILED(m_pScript->SetScriptSite(&m_site)) ||
               FAILED(m_pScript->AddNamedItem(kHostItem, SCRIPTITEM_ISVISIBLE)) ||
               FAILED(m_pScript->SetScriptState(SCRIPTSTATE_STARTED))) {
        snprintf(pszDetail, nDetail, "the script engine could not be set up");
    } else if (FAILED(m_pParse->ParseScriptText(kPrelude, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &info))) {
        snprintf(pszDetail, nDetail, "the PAC functions did not parse: %s", m_site.Error());
    } else {
        // The next parse writes to the same structure, so strings left by the first are freed
        // before they can be overwritten.
        FreeExcepInfo(info);
        // Parsed after the prelude, so a function of the same name in the script takes the place
        // of the standard one.
        const HRESULT hr = m_pParse->ParseScriptText(pwszScript, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &info);
        LPOLESTR pwszEx = const_cast<LPOLESTR>(L"FindProxyForURLEx");
        LPOLESTR pwszPlain = const_cast<LPOLESTR>(L"FindProxyForURL");
        // An error can reach the site even when the parse call itself reports success, so both are
        // tested.
        if (FAILED(hr) || m_site.Error()[0] != '\0') {
            snprintf(pszDetail, nDetail, "the PAC script did not parse or threw: %s",
                     m_site.Error()[0] != '\0' ? m_site.Error() : "no detail");
        } else if (FAILED(m_pScript->GetScriptDispatch(nullptr, &m_pGlobal)) || m_pGlobal == nullptr) {
            // The chain goes on to look for FindProxyForURLEx, and for the plain name only if that
            // fails. A script that defines both is therefore called through the Ex form, and
            // m_idFind holds the one that was found.
            snprintf(pszDetail, nDetail, "the script engine gave no global object");
        } else if (FAILED(m_pGlobal->GetIDsOfNames(IID_NULL, &pwszEx, 1, LOCALE_USER_DEFAULT, &m_idFind)) &&
                   FAILED(m_pGlobal->GetIDsOfNames(IID_NULL, &pwszPlain, 1, LOCALE_USER_DEFAULT, &m_idFind))) {
            snprintf(pszDetail, nDetail, "the PAC script defines no FindProxyForURL");
        } else {
            bOk = true;
        }
    }
    FreeExcepInfo(info);
    delete[] pwszScript;
    return bOk;
}

// Needs an engine whose Open returned true, since it uses m_pGlobal and m_idFind unchecked. It can
// be called again and again on the same engine; global variables of the script keep their values
// between calls.
bool PacEngine::Call(const char* pszUrl, const char* pszHost, char* pszList, unsigned nList, char* pszDetail,
                     unsigned nDetail)
{
    m_site.Reset(GetTickCount64() + PAC_RUN_MS);
    // The sizes match szUrl and szHost in PacRequest: 299 bytes of ANSI text and a zero become at
    // most 300 wide characters.
    wchar_t wszUrl[300];
    wchar_t wszHost[260];
    MultiByteToWideChar(CP_ACP, 0, pszUrl, -1, wszUrl, 300);
    MultiByteToWideChar(CP_ACP, 0, pszHost, -1, wszHost, 260);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BSTR;  // the last argument first
    args[0].bstrVal = SysAllocString(wszHost);
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(wszUrl);
    VARIANT result;
    VariantInit(&result);
    // Stays as the error when one of the argument strings could not be allocated and the call is
    // skipped.
    HRESULT hr = E_OUTOFMEMORY;
    if (args[0].bstrVal != nullptr && args[1].bstrVal != nullptr) {
        DISPPARAMS params;
        memset(&params, 0, sizeof(params));
        params.rgvarg = args;
        params.cArgs = 2;
        EXCEPINFO info;
        memset(&info, 0, sizeof(info));
        hr = m_pGlobal->Invoke(m_idFind, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &info,
                               nullptr);
        // The strings are only freed here; the text of the message below comes from the site,
        // which has the line number too.
        FreeExcepInfo(info);
    }
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    bool bOk = false;
    // An interruption counts even if Invoke succeeded, so the answer of a run that was stopped is
    // dropped.
    if (FAILED(hr) || m_site.Error()[0] != '\0' || m_site.Interrupted()) {
        snprintf(pszDetail, nDetail, "FindProxyForURL %s: %s (0x%08lX)",
                 m_site.Interrupted() ? "ran longer than 5 s and was interrupted" : "threw",
                 m_site.Error()[0] != '\0' ? m_site.Error() : "no detail", static_cast<unsigned long>(hr));
    } else if (result.vt != VT_BSTR || result.bstrVal == nullptr) {
        // A script that returns null, undefined or a number ends here; the value is not converted
        // to text.
        snprintf(pszDetail, nDetail, "FindProxyForURL returned no text");
    } else if (WideCharToMultiByte(CP_ACP, 0, result.bstrVal, -1, pszList, static_cast<int>(nList), nullptr,
                                   nullptr) <= 0) {
        // The conversion has to fit the terminating zero as well: with the 4096 bytes that
        // RunRequest passes, a result of 4095 bytes still fits and one of 4096 fails.
        snprintf(pszDetail, nDetail, "FindProxyForURL returned a text longer than %u bytes", nList - 1);
    } else {
        bOk = true;
    }
    VariantClear(&result);
    return bOk;
}

// The global object goes first, then IActiveScript::Close makes the engine drop its site and named
// items, and only then are the last references released. Without that middle step the engine could
// still hold pointers to m_site and m_host as they are destroyed. The pointers are set to null, so
// a second call does nothing.
void PacEngine::Close()
{
    if (m_pGlobal != nullptr) {
        m_pGlobal->Release();
        m_pGlobal = nullptr;
    }
    if (m_pScript != nullptr) {
        m_pScript->Close();
    }
    if (m_pParse != nullptr) {
        m_pParse->Release();
        m_pParse = nullptr;
    }
    if (m_pScript != nullptr) {
        m_pScript->Release();
        m_pScript = nullptr;
    }
}

// ---- the PAC thread ------------------------------------------------------------
//
// One thread of the process runs every script, in turn, and keeps their
// engines. A run that takes longer than its bound is given up by a watchdog:
// the run's caller hears the failure, the thread is marked stuck (Wine's
// engine heeds neither InterruptScriptThread nor QueryContinue, so a script
// that loops there keeps its thread), and the runs queued behind it go to a
// new thread. An idle thread ends after PAC_CACHE_MS with its engines.

struct PacRequest {
    // Link to the next request in a PacThread's queue; changed under g_pacLock while the request
    // is queued.
    PacRequest* pNext;
    volatile LONG nRefs;
    // 0 until the first Complete, which sets it to 1.
    volatile LONG bCompleted;
    char szKey[2048];
    char* pScript;  // owned
    unsigned nScript;
    char szUrl[300];
    char szHost[260];
    // Where the answer goes: the job (posted to its window), or the event
    // of a caller that waits.
    CProxyFinderJob* pJob;
    // Null for a request that belongs to a job; Complete picks its path by pJob.
    HANDLE hDone;
    bool bOk;
    char szList[4096];
    char szDetail[256];
};

// Drops one reference. The last one gives back the request's hold on the job, closes the event and
// frees the script copy, so whoever comes last, the caller or the PAC thread, does the cleaning
// up.
void ReleaseRequest(PacRequest* pRequest)
{
    if (InterlockedDecrement(&pRequest->nRefs) == 0) {
        if (pRequest->pJob != nullptr) {
            ReleaseFinderJob(pRequest->pJob);
        }
        if (pRequest->hDone != nullptr) {
            CloseHandle(pRequest->hDone);
        }
        delete[] pRequest->pScript;
        delete pRequest;
    }
}

// The answer, once: the run's own or the watchdog's, whichever comes first.
void Complete(PacRequest* pRequest, bool bOk, const char* pszList, const char* pszDetail)
{
    // The exchange returns the old value: the first caller gets 0 and goes on, a later one gets 1
    // and leaves. Without it a late run could overwrite results that are already being read, or
    // post a second message.
    if (InterlockedExchange(&pRequest->bCompleted, 1) != 0) {
        return;
    }
    CProxyFinderJob* pJob = pRequest->pJob;
    if (pJob != nullptr) {
        pJob->nResult = bOk ? 0 : AUTOPROXY_FAIL_PAC;
        snprintf(pJob->szList, sizeof(pJob->szList), "%s", bOk ? pszList : "");
        snprintf(pJob->szDetail, sizeof(pJob->szDetail), "%s", pszDetail);
        snprintf(pJob->szUsedUrl, sizeof(pJob->szUsedUrl), "%s", bOk ? pRequest->szKey : "");
        if (!bOk) {
            DropPacCache(pRequest->szKey);  // fetched anew next time
        }
        // Comparing and exchanging 0 with 0 changes nothing; it is an atomic read. An abandoned
        // job gets no message, but its fields could still be written above because the request
        // holds a reference. The message is posted last, so the receiver finds the results in
        // place.
        if (InterlockedCompareExchange(&pJob->bAbandoned, 0, 0) == 0) {
            PostMessageA(pJob->hNotify, WM_AUTOPROXY_FOUND, static_cast<WPARAM>(pJob->nGeneration), pJob->lNotifyTag);
        }
    } else {
        pRequest->bOk = bOk;
        snprintf(pRequest->szList, sizeof(pRequest->szList), "%s", pszList);
        snprintf(pRequest->szDetail, sizeof(pRequest->szDetail), "%s", pszDetail);
        // Set after the fields are written: the waiting caller reads them as soon as it wakes.
        SetEvent(pRequest->hDone);
    }
}

// Parsed scripts kept per thread; a fifth one replaces the one unused for longest.
enum { PAC_ENGINES = 4 };

// State of one worker thread. PacThreadMain deletes it when the thread ends, so other threads may
// reach it only through g_pPacThread under the lock, or through a Watch whose run has not
// returned.
struct PacThread {
    HANDLE hWake;  // auto-reset: a request came
    PacRequest* pHead;
    PacRequest* pTail;
    PacRequest* pCurrent;
    // Set while an engine is being opened or called, so that the watchdog can interrupt either
    // step.
    PacEngine* pCurrentEngine;
    // Once set, the thread takes no more requests and ends when its current run returns.
    bool bStuck;
    PacEngine* apEngines[PAC_ENGINES];
};

// Guards g_pPacThread, the queues, and the current request and engine of a thread. It is not held
// while a script runs, or Submit and the watchdog would have to wait for the script.
SRWLOCK g_pacLock = SRWLOCK_INIT;
PacThread* g_pPacThread = nullptr;  // the thread new runs go to

DWORD WINAPI PacThreadMain(void* pParam);

// Under the lock: the thread that takes runs, made when there is none.
PacThread* PacThreadLocked()
{
    if (g_pPacThread != nullptr) {
        return g_pPacThread;
    }
    PacThread* pThread = new (std::nothrow) PacThread;
    if (pThread == nullptr) {
        return nullptr;
    }
    // Null queue ends and engine slots are what the rest of the code takes as empty.
    memset(pThread, 0, sizeof(*pThread));
    pThread->hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The event must exist first because the new thread waits on it at once. If either step fails,
    // nothing has been published and the structure can be deleted here.
    if (pThread->hWake == nullptr || !StartModuleThread(PacThreadMain, pThread, 1024 * 1024)) {
        if (pThread->hWake != nullptr) {
            CloseHandle(pThread->hWake);
        }
        delete pThread;
        return nullptr;
    }
    g_pPacThread = pThread;
    return pThread;
}

// Appends the request and wakes the thread. On true, one reference now belongs to the queue; on
// false the caller still holds it and must release it.
bool Submit(PacRequest* pRequest)
{
    AcquireSRWLockExclusive(&g_pacLock);
    PacThread* pThread = PacThreadLocked();
    if (pThread != nullptr) {
        pRequest->pNext = nullptr;
        if (pThread->pTail != nullptr) {
            pThread->pTail->pNext = pRequest;
        } else {
            pThread->pHead = pRequest;
        }
        pThread->pTail = pRequest;
        // Signalled inside the lock: an idle thread checks its queue under the same lock before it
        // ends. It either sees this request, or has already cleared g_pPacThread, in which case a
        // new thread was made above.
        SetEvent(pThread->hWake);
    }
    ReleaseSRWLockExclusive(&g_pacLock);
    return pThread != nullptr;
}

// Lives on the stack of RunRequest, which does not return before the timer is gone.
struct Watch {
    PacThread* pThread;
    PacRequest* pRequest;
};

// Watchdog, called on a thread of the timer queue. If the run is still current, it marks the
// thread as stuck, takes away its queue, answers the request as failed and submits the queued ones
// again.
void CALLBACK OnRunTooLong(void* pParam, BOOLEAN)
{
    Watch* pWatch = static_cast<Watch*>(pParam);
    PacRequest* pQueued = nullptr;
    AcquireSRWLockExclusive(&g_pacLock);
    PacThread* pThread = pWatch->pThread;
    // RunRequest clears pCurrent under the same lock, so exactly one side wins: a run that has
    // just ended is left alone.
    const bool bStillRunning = pThread->pCurrent == pWatch->pRequest;
    if (bStillRunning) {
        if (pThread->pCurrentEngine != nullptr && pThread->pCurrentEngine->m_pScript != nullptr) {
            pThread->pCurrentEngine->m_site.m_bTimerFired = true;
            EXCEPINFO info;
            memset(&info, 0, sizeof(info));
            // This method may be called from a thread other than the engine's own, unlike ordinary
            // calls into an apartment-threaded engine.
            pThread->pCurrentEngine->m_pScript->InterruptScriptThread(SCRIPTTHREADID_ALL, &info, 0);
        }
        // The thread is given up; what waits behind the run goes elsewhere.
        pThread->bStuck = true;
        if (g_pPacThread == pThread) {
            // With this null, the next Submit makes a new thread.
            g_pPacThread = nullptr;
        }
        pQueued = pThread->pHead;
        pThread->pHead = nullptr;
        pThread->pTail = nullptr;
    }
    // Released before the calls below because Submit takes the same lock, and an SRW lock cannot
    // be taken twice by one thread.
    ReleaseSRWLockExclusive(&g_pacLock);
    if (!bStillRunning) {
        return;
    }
    char szDetail[128];
    snprintf(szDetail, sizeof(szDetail), "the PAC script ran longer than %u s and was interrupted",
             static_cast<unsigned>(PAC_RUN_MS / 1000));
    Complete(pWatch->pRequest, false, "", szDetail);
    while (pQueued != nullptr) {
        // Read before Submit, which resets the link; after it, the new thread may also have
        // finished and freed the request.
        PacRequest* pNext = pQueued->pNext;
        if (!Submit(pQueued)) {
            Complete(pQueued, false, "", "no thread for the PAC script");
            ReleaseRequest(pQueued);
        }
        pQueued = pNext;
    }
}

// The engine of the request's script: kept, or opened now (the oldest
// goes when all are taken). Null with the reason.
PacEngine* EngineFor(PacThread* pThread, PacRequest* pRequest, char* pszDetail, unsigned nDetail)
{
    const unsigned nHash = ScriptHash(pRequest->pScript, pRequest->nScript);
    // Ends up at an empty slot if there is one, else at the engine with the lowest ullUsed. With
    // use times 50, 20, 70, 40 it moves from 0 to 1 and stays there; with slots 1 and 3 empty it
    // ends at 3. An occupied slot never displaces an empty one already chosen.
    int iFree = 0;
    for (int i = 0; i < PAC_ENGINES; ++i) {
        PacEngine* pEngine = pThread->apEngines[i];
        if (pEngine != nullptr && strcmp(pEngine->szKey, pRequest->szKey) == 0 &&
            pEngine->nLen == pRequest->nScript && pEngine->nHash == nHash) {
            pEngine->ullUsed = GetTickCount64();
            return pEngine;
        }
        if (pEngine == nullptr || (pThread->apEngines[iFree] != nullptr && pEngine->ullUsed <
                                                                               pThread->apEngines[iFree]->ullUsed)) {
            iFree = i;
        }
    }
    PacEngine* pEngine = new (std::nothrow) PacEngine;
    if (pEngine == nullptr) {
        snprintf(pszDetail, nDetail, "no memory for the script engine");
        return nullptr;
    }
    AcquireSRWLockExclusive(&g_pacLock);
    // Published before Open so that a script which loops in its top-level code can be interrupted
    // too.
    pThread->pCurrentEngine = pEngine;
    ReleaseSRWLockExclusive(&g_pacLock);
    if (!pEngine->Open(pRequest->pScript, pRequest->nScript, pszDetail, nDetail)) {
        AcquireSRWLockExclusive(&g_pacLock);
        // Cleared under the lock before the delete, so the watchdog cannot pick up a pointer to a
        // freed engine.
        pThread->pCurrentEngine = nullptr;
        ReleaseSRWLockExclusive(&g_pacLock);
        delete pEngine;
        return nullptr;
    }
    // The slot is filled only after Open succeeded, so a kept engine is one that can be called.
    // Both key buffers have the same size, so the copy is not cut and the later strcmp works.
    snprintf(pEngine->szKey, sizeof(pEngine->szKey), "%s", pRequest->szKey);
    pEngine->nLen = pRequest->nScript;
    pEngine->nHash = nHash;
    pEngine->ullUsed = GetTickCount64();
    // Deleting an empty slot's null is a no-op. An older version of the same script is not looked
    // for; it stays until its slot is reused or the thread ends.
    delete pThread->apEngines[iFree];
    pThread->apEngines[iFree] = pEngine;
    return pEngine;
}

// Runs one request on the PAC thread: starts the watchdog, gets the engine, calls it, stops the
// watchdog and answers. The caller still holds the thread's reference to the request throughout.
void RunRequest(PacThread* pThread, PacRequest* pRequest)
{
    Watch watch = {pThread, pRequest};
    HANDLE hTimer = nullptr;
    // One timer covers opening and calling together, though each of these has its own PAC_RUN_MS
    // deadline in the site. The extra 500 ms give the engine's own polling the first chance to
    // stop a script. A period of 0 makes the timer fire once.
    CreateTimerQueueTimer(&hTimer, nullptr, OnRunTooLong, &watch, PAC_RUN_MS + 500, 0, WT_EXECUTEONLYONCE);
    char szList[4096];
    char szDetail[256];
    szList[0] = '\0';
    szDetail[0] = '\0';
    bool bOk = false;
    PacEngine* pEngine = EngineFor(pThread, pRequest, szDetail, sizeof(szDetail));
    if (pEngine != nullptr) {
        AcquireSRWLockExclusive(&g_pacLock);
        // EngineFor sets this only for an engine it opens, so a kept one has to be entered here.
        pThread->pCurrentEngine = pEngine;
        ReleaseSRWLockExclusive(&g_pacLock);
        bOk = pEngine->Call(pRequest->szUrl, pRequest->szHost, szList, sizeof(szList), szDetail, sizeof(szDetail));
    }
    AcquireSRWLockExclusive(&g_pacLock);
    // From here on a watchdog that fires finds another value and does nothing. It also has to
    // happen before the engine is deleted below.
    pThread->pCurrent = nullptr;
    pThread->pCurrentEngine = nullptr;
    ReleaseSRWLockExclusive(&g_pacLock);
    if (hTimer != nullptr) {
        // Waits for a watchdog in progress, which reads `watch`.
        DeleteTimerQueueTimer(nullptr, hTimer, INVALID_HANDLE_VALUE);
    }
    if (!bOk && pEngine != nullptr) {
        // A script that threw or was stopped starts afresh next time.
        for (PacEngine*& pKept : pThread->apEngines) {
            if (pKept == pEngine) {
                // The slot is emptied because a later request would otherwise match a deleted
                // engine.
                pKept = nullptr;
            }
        }
        delete pEngine;
    }
    // Has no effect if the watchdog has already answered this request.
    Complete(pRequest, bOk, szList, szDetail);
}

// Loop of a PAC thread: waits, takes one request under the lock, runs it outside the lock, and
// drops the queue's reference. It ends after PAC_CACHE_MS without work or after a run that was
// given up.
DWORD WINAPI PacThreadMain(void* pParam)
{
    PacThread* pThread = static_cast<PacThread*>(pParam);
    // The engines are created, called and released on this one thread, as an apartment-threaded
    // object requires.
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    for (;;) {
        const DWORD dwWait = WaitForSingleObject(pThread->hWake, PAC_CACHE_MS);
        AcquireSRWLockExclusive(&g_pacLock);
        // The queue is looked at whatever the wait returned, so a request that arrives just as the
        // wait times out is still served.
        PacRequest* pRequest = pThread->pHead;
        if (pRequest != nullptr) {
            pThread->pHead = pRequest->pNext;
            if (pThread->pHead == nullptr) {
                pThread->pTail = nullptr;
            } else {
                // The event resets itself and does not count: several submits before one wait wake
                // the thread once. With A and B queued, taking A must signal again for B.
                SetEvent(pThread->hWake);  // more behind it
            }
            pThread->pCurrent = pRequest;
        } else if (dwWait == WAIT_TIMEOUT || pThread->bStuck) {
            // Idle for the cache's time: the thread and its engines go.
            if (g_pPacThread == pThread) {
                g_pPacThread = nullptr;
            }
            ReleaseSRWLockExclusive(&g_pacLock);
            break;
        }
        ReleaseSRWLockExclusive(&g_pacLock);
        // The event can still be set from a request that was taken after a timeout; the queue is
        // then empty and the thread waits again.
        if (pRequest == nullptr) {
            continue;
        }
        RunRequest(pThread, pRequest);
        ReleaseRequest(pRequest);
        // Read without the lock: RunRequest has removed its timer and waited for the callback, so
        // nothing can still change the flag.
        if (pThread->bStuck) {
            break;  // given up while it ran: others have the queue now
        }
    }
    // Before CoUninitialize, since deleting an engine releases COM objects that belong to this
    // apartment.
    for (PacEngine*& pEngine : pThread->apEngines) {
        delete pEngine;
        pEngine = nullptr;
    }
    // Only a successful CoInitializeEx, S_FALSE included, is to be balanced by a call here.
    if (SUCCEEDED(hrCom)) {
        CoUninitialize();
    }
    CloseHandle(pThread->hWake);
    delete pThread;
    return 0;
}

// Copies all of the input, as the run may outlast the caller's buffers. The key, URL and host are
// cut to their fields, a URL to 299 bytes. The reference count is left at 0 and the caller must
// set it before the request is submitted or released.
PacRequest* NewRequest(const char* pszKey, const char* pScript, unsigned nScript, const char* pszUrl,
                       const char* pszHost)
{
    PacRequest* pRequest = new (std::nothrow) PacRequest;
    char* pCopy = new (std::nothrow) char[nScript + 1];
    if (pRequest == nullptr || pCopy == nullptr) {
        delete pRequest;
        delete[] pCopy;
        return nullptr;
    }
    // Zero also stands for "not completed", "no job" and "no event", which Complete and
    // ReleaseRequest test.
    memset(pRequest, 0, sizeof(*pRequest));
    memcpy(pCopy, pScript, nScript);
    pCopy[nScript] = '\0';
    pRequest->pScript = pCopy;
    pRequest->nScript = nScript;
    snprintf(pRequest->szKey, sizeof(pRequest->szKey), "%s", pszKey);
    snprintf(pRequest->szUrl, sizeof(pRequest->szUrl), "%s", pszUrl);
    snprintf(pRequest->szHost, sizeof(pRequest->szHost), "%s", pszHost);
    return pRequest;
}

}  // namespace

// Runs the script on the PAC thread and blocks until the answer is there. It must not be called on
// that thread, where it would wait for a request queued behind its own caller.
bool RunPacScript(const char* pszKey, const char* pScript, unsigned nScript, const char* pszUrl, const char* pszHost,
                  char* pszList, unsigned nListSize, char* pszDetail, unsigned nDetailSize)
{
    pszList[0] = '\0';
    pszDetail[0] = '\0';
    PacRequest* pRequest = NewRequest(pszKey, pScript, nScript, pszUrl, pszHost);
    if (pRequest != nullptr) {
        pRequest->hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    if (pRequest == nullptr || pRequest->hDone == nullptr) {
        if (pRequest != nullptr) {
            // The count is still 0 from NewRequest; 1 makes the release below the last one, so it
            // frees the request.
            pRequest->nRefs = 1;
            ReleaseRequest(pRequest);
        }
        snprintf(pszDetail, nDetailSize, "no memory for the PAC script");
        return false;
    }
    // Both references are counted before Submit, because the thread may finish and release its own
    // before Submit returns.
    pRequest->nRefs = 2;  // this caller's and the thread's
    if (!Submit(pRequest)) {
        // The thread took nothing, so its reference is dropped together with the caller's.
        pRequest->nRefs = 1;
        ReleaseRequest(pRequest);
        snprintf(pszDetail, nDetailSize, "no thread for the PAC script");
        return false;
    }
    // The watchdog answers a run that does not end.
    WaitForSingleObject(pRequest->hDone, INFINITE);
    const bool bOk = pRequest->bOk;
    snprintf(pszList, nListSize, "%s", pRequest->szList);
    snprintf(pszDetail, nDetailSize, "%s", pRequest->szDetail);
    // After a timeout the thread may hold its reference much longer; the request then stays alive
    // until that run returns.
    ReleaseRequest(pRequest);
    return bOk;
}

// Queues the run and returns at once; the result arrives in the job's fields with
// WM_AUTOPROXY_FOUND. On false no message follows, and the caller has to handle the failure
// itself.
bool SubmitPacRun(CProxyFinderJob* pJob, const char* pszKey, const char* pScript, unsigned nScript,
                  const char* pszUrl)
{
    PacRequest* pRequest = NewRequest(pszKey, pScript, nScript, pszUrl, pJob->szHost);
    if (pRequest == nullptr) {
        return false;
    }
    // The request's own hold on the job, taken before the request is queued. ReleaseRequest gives
    // it back, also when Submit fails.
    InterlockedIncrement(&pJob->nRefs);
    pRequest->pJob = pJob;
    pRequest->nRefs = 1;  // the thread's
    if (!Submit(pRequest)) {
        ReleaseRequest(pRequest);
        return false;
    }
    return true;
}
