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

namespace {

// {F414C260-6AC0-11CF-B6D1-00AA00BBBB58}
const CLSID kClsidJScript = {0xf414c260, 0x6ac0, 0x11cf, {0xb6, 0xd1, 0x00, 0xaa, 0x00, 0xbb, 0xbb, 0x58}};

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

void AlertLine(const char* pszFormat, ...)
{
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
    pszOut[0] = '\0';
    if (arg.vt == VT_BSTR && arg.bstrVal != nullptr) {
        const int n = WideCharToMultiByte(CP_ACP, 0, arg.bstrVal, -1, pszOut, nSize, nullptr, nullptr);
        pszOut[n > 0 ? n - 1 : 0] = '\0';
    }
}

void SetText(VARIANT* pResult, const char* psz)
{
    if (pResult == nullptr) {
        return;
    }
    wchar_t wsz[64];
    MultiByteToWideChar(CP_ACP, 0, psz, -1, wsz, 64);
    pResult->vt = VT_BSTR;
    pResult->bstrVal = SysAllocString(wsz);
    if (pResult->bstrVal == nullptr) {
        pResult->vt = VT_NULL;
    }
}

// The natives a script reaches as StrandPac.name(...). Lives on the run's
// stack: its counts are not what frees it.
class CPacHost : public IDispatch {
public:
    enum { ID_DNS_RESOLVE = 1, ID_DNS_RESOLVE_EX, ID_MY_IP, ID_ALERT };

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pn) override
    {
        *pn = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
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
                ulIp = htonl(INADDR_LOOPBACK);
            }
            in_addr addr;
            addr.s_addr = ulIp;
            SetText(pResult, inet_ntoa(addr));
            return S_OK;
        }
        case ID_ALERT:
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
    explicit CPacSite(CPacHost* pHost) : m_pHost(pHost), m_ullDeadline(0), m_bInterrupted(false)
    {
        m_szError[0] = '\0';
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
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
        if (ppti != nullptr) {
            *ppti = nullptr;
        }
        if (ppunk != nullptr) {
            *ppunk = nullptr;
        }
        if (wcscmp(pstrName, kHostItem) != 0) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        if ((dwMask & SCRIPTINFO_IUNKNOWN) != 0 && ppunk != nullptr) {
            *ppunk = static_cast<IDispatch*>(m_pHost);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStateChange(SCRIPTSTATE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnScriptError(IActiveScriptError* pError) override
    {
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
            WideCharToMultiByte(CP_ACP, 0, info.bstrDescription, -1, szText, sizeof(szText), nullptr, nullptr);
            szText[sizeof(szText) - 1] = '\0';
        }
        snprintf(m_szError, sizeof(m_szError), "line %lu: %s (0x%08lX)", nLine + 1, szText,
                 static_cast<unsigned long>(info.scode));
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnEnterScript() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnLeaveScript() override { return S_OK; }

    HRESULT STDMETHODCALLTYPE QueryContinue() override
    {
        if (GetTickCount64() >= m_ullDeadline) {
            m_bInterrupted = true;
            return S_FALSE;
        }
        return S_OK;
    }

    void SetDeadline(ULONGLONG ullDeadline) { m_ullDeadline = ullDeadline; }
    const char* Error() const { return m_szError; }
    volatile bool m_bTimerFired = false;
    bool Interrupted() const { return m_bInterrupted || m_bTimerFired; }

private:
    CPacHost* m_pHost;
    ULONGLONG m_ullDeadline;
    bool m_bInterrupted;
    char m_szError[200];
};

struct InterruptContext {
    IActiveScript* pScript;
    CPacSite* pSite;
};

void CALLBACK OnRunTooLong(void* pParam, BOOLEAN)
{
    InterruptContext* pContext = static_cast<InterruptContext*>(pParam);
    pContext->pSite->m_bTimerFired = true;
    EXCEPINFO info;
    memset(&info, 0, sizeof(info));
    pContext->pScript->InterruptScriptThread(SCRIPTTHREADID_ALL, &info, 0);
}

// The script's text as UTF-16: UTF-8 when it is that, else the ANSI page.
wchar_t* WideScript(const char* pScript, unsigned nScript)
{
    UINT nPage = CP_UTF8;
    int nWide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pScript, static_cast<int>(nScript), nullptr, 0);
    if (nWide <= 0 && nScript > 0) {
        nPage = CP_ACP;
        nWide = MultiByteToWideChar(CP_ACP, 0, pScript, static_cast<int>(nScript), nullptr, 0);
    }
    wchar_t* pWide = new (std::nothrow) wchar_t[static_cast<size_t>(nWide) + 1];
    if (pWide == nullptr) {
        return nullptr;
    }
    if (nScript > 0) {
        MultiByteToWideChar(nPage, 0, pScript, static_cast<int>(nScript), pWide, nWide);
    }
    pWide[nWide > 0 ? nWide : 0] = L'\0';
    return pWide;
}

// Calls FindProxyForURLEx, else FindProxyForURL, with (url, host).
HRESULT CallFind(IActiveScript* pScript, const char* pszUrl, const char* pszHost, VARIANT* pResult)
{
    IDispatch* pGlobal = nullptr;
    HRESULT hr = pScript->GetScriptDispatch(nullptr, &pGlobal);
    if (FAILED(hr) || pGlobal == nullptr) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR pwszEx = const_cast<LPOLESTR>(L"FindProxyForURLEx");
    LPOLESTR pwszPlain = const_cast<LPOLESTR>(L"FindProxyForURL");
    if (FAILED(pGlobal->GetIDsOfNames(IID_NULL, &pwszEx, 1, LOCALE_USER_DEFAULT, &id))) {
        hr = pGlobal->GetIDsOfNames(IID_NULL, &pwszPlain, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) {
            pGlobal->Release();
            return DISP_E_UNKNOWNNAME;
        }
    }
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
    if (args[0].bstrVal == nullptr || args[1].bstrVal == nullptr) {
        VariantClear(&args[0]);
        VariantClear(&args[1]);
        pGlobal->Release();
        return E_OUTOFMEMORY;
    }
    DISPPARAMS params;
    memset(&params, 0, sizeof(params));
    params.rgvarg = args;
    params.cArgs = 2;
    EXCEPINFO info;
    memset(&info, 0, sizeof(info));
    hr = pGlobal->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, pResult, &info, nullptr);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    pGlobal->Release();
    return hr;
}

bool Run(IActiveScript* pScript, IActiveScriptParse* pParse, CPacSite& site, const wchar_t* pwszScript,
         const char* pszUrl, const char* pszHost, char* pszList, unsigned nListSize, char* pszDetail,
         unsigned nDetailSize)
{
    EXCEPINFO info;
    memset(&info, 0, sizeof(info));
    if (FAILED(pParse->InitNew()) || FAILED(pScript->SetScriptSite(&site)) ||
        FAILED(pScript->AddNamedItem(kHostItem, SCRIPTITEM_ISVISIBLE)) ||
        FAILED(pScript->SetScriptState(SCRIPTSTATE_STARTED))) {
        snprintf(pszDetail, nDetailSize, "the script engine could not be set up");
        return false;
    }
    if (FAILED(pParse->ParseScriptText(kPrelude, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &info))) {
        snprintf(pszDetail, nDetailSize, "the PAC functions did not parse: %s", site.Error());
        return false;
    }
    memset(&info, 0, sizeof(info));
    HRESULT hr = pParse->ParseScriptText(pwszScript, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &info);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    if (FAILED(hr) || site.Error()[0] != '\0') {
        snprintf(pszDetail, nDetailSize, "the PAC script %s: %s",
                 site.Interrupted() ? "ran too long and was interrupted" : "did not parse or threw",
                 site.Error()[0] != '\0' ? site.Error() : "no detail");
        return false;
    }
    VARIANT result;
    VariantInit(&result);
    hr = CallFind(pScript, pszUrl, pszHost, &result);
    if (hr == DISP_E_UNKNOWNNAME) {
        snprintf(pszDetail, nDetailSize, "the PAC script defines no FindProxyForURL");
        return false;
    }
    if (FAILED(hr) || site.Error()[0] != '\0' || site.Interrupted()) {
        VariantClear(&result);
        snprintf(pszDetail, nDetailSize, "FindProxyForURL %s: %s (0x%08lX)",
                 site.Interrupted() ? "ran longer than 5 s and was interrupted" : "threw",
                 site.Error()[0] != '\0' ? site.Error() : "no detail", static_cast<unsigned long>(hr));
        return false;
    }
    if (result.vt != VT_BSTR || result.bstrVal == nullptr) {
        VariantClear(&result);
        snprintf(pszDetail, nDetailSize, "FindProxyForURL returned no text");
        return false;
    }
    const int n = WideCharToMultiByte(CP_ACP, 0, result.bstrVal, -1, pszList, static_cast<int>(nListSize), nullptr,
                                      nullptr);
    VariantClear(&result);
    if (n <= 0) {
        snprintf(pszDetail, nDetailSize, "FindProxyForURL returned a text longer than %u bytes", nListSize - 1);
        return false;
    }
    return true;
}

bool RunHere(const char* pScript, unsigned nScript, const char* pszUrl, const char* pszHost, char* pszList,
             unsigned nListSize, char* pszDetail, unsigned nDetailSize)
{
    wchar_t* pwszScript = WideScript(pScript, nScript);
    if (pwszScript == nullptr) {
        snprintf(pszDetail, nDetailSize, "no memory for the PAC script");
        return false;
    }
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IActiveScript* pScriptEngine = nullptr;
    IActiveScriptParse* pParse = nullptr;
    bool bOk = false;
    if (FAILED(CoCreateInstance(kClsidJScript, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IActiveScript),
                                reinterpret_cast<void**>(&pScriptEngine))) ||
        FAILED(pScriptEngine->QueryInterface(__uuidof(IActiveScriptParse), reinterpret_cast<void**>(&pParse)))) {
        snprintf(pszDetail, nDetailSize, "the JScript engine is not there");
    } else {
        CPacHost host;
        CPacSite site(&host);
        site.SetDeadline(GetTickCount64() + PAC_RUN_MS);
        InterruptContext context = {pScriptEngine, &site};
        HANDLE hTimer = nullptr;
        CreateTimerQueueTimer(&hTimer, nullptr, OnRunTooLong, &context, PAC_RUN_MS, 0, WT_EXECUTEONLYONCE);
        bOk = Run(pScriptEngine, pParse, site, pwszScript, pszUrl, pszHost, pszList, nListSize, pszDetail,
                  nDetailSize);
        if (hTimer != nullptr) {
            // Waits for an interruption in progress: the engine outlives it.
            DeleteTimerQueueTimer(nullptr, hTimer, INVALID_HANDLE_VALUE);
        }
        pScriptEngine->Close();
    }
    if (pParse != nullptr) {
        pParse->Release();
    }
    if (pScriptEngine != nullptr) {
        pScriptEngine->Release();
    }
    if (SUCCEEDED(hrCom)) {
        CoUninitialize();
    }
    delete[] pwszScript;
    return bOk;
}

// One run on a thread of its own. Wine's engine heeds neither
// InterruptScriptThread nor the site's QueryContinue: a script that loops
// there keeps its thread, and the run is given up without it. Whoever lets
// go last frees the run.
struct PacRun {
    volatile LONG nRefs;
    char* pScript;
    unsigned nScript;
    char szUrl[300];
    char szHost[260];
    bool bOk;
    char szList[4096];
    char szDetail[256];
};

void ReleaseRun(PacRun* pRun)
{
    if (InterlockedDecrement(&pRun->nRefs) == 0) {
        delete[] pRun->pScript;
        delete pRun;
    }
}

DWORD WINAPI RunMain(void* pParam)
{
    PacRun* pRun = static_cast<PacRun*>(pParam);
    pRun->bOk = RunHere(pRun->pScript, pRun->nScript, pRun->szUrl, pRun->szHost, pRun->szList,
                        sizeof(pRun->szList), pRun->szDetail, sizeof(pRun->szDetail));
    ReleaseRun(pRun);
    return 0;
}

}  // namespace

bool RunPacScript(const char* pScript, unsigned nScript, const char* pszUrl, const char* pszHost, char* pszList,
                  unsigned nListSize, char* pszDetail, unsigned nDetailSize)
{
    pszList[0] = '\0';
    pszDetail[0] = '\0';
    PacRun* pRun = new (std::nothrow) PacRun;
    char* pCopy = new (std::nothrow) char[nScript + 1];
    if (pRun == nullptr || pCopy == nullptr) {
        delete pRun;
        delete[] pCopy;
        snprintf(pszDetail, nDetailSize, "no memory for the PAC script");
        return false;
    }
    memset(pRun, 0, sizeof(*pRun));
    memcpy(pCopy, pScript, nScript);
    pCopy[nScript] = '\0';
    pRun->nRefs = 2;
    pRun->pScript = pCopy;
    pRun->nScript = nScript;
    snprintf(pRun->szUrl, sizeof(pRun->szUrl), "%s", pszUrl);
    snprintf(pRun->szHost, sizeof(pRun->szHost), "%s", pszHost);
    HANDLE hThread = CreateThread(nullptr, 1024 * 1024, RunMain, pRun, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (hThread == nullptr) {
        pRun->nRefs = 1;
        ReleaseRun(pRun);
        snprintf(pszDetail, nDetailSize, "no thread for the PAC script");
        return false;
    }
    // The engine's own interruption comes at PAC_RUN_MS; a little after it
    // the run is given up.
    const bool bEnded = WaitForSingleObject(hThread, PAC_RUN_MS + 1000) == WAIT_OBJECT_0;
    CloseHandle(hThread);
    bool bOk = false;
    if (!bEnded) {
        snprintf(pszDetail, nDetailSize, "the PAC script ran longer than %u s and was interrupted", PAC_RUN_MS / 1000);
    } else {
        bOk = pRun->bOk;
        snprintf(pszList, nListSize, "%s", pRun->szList);
        snprintf(pszDetail, nDetailSize, "%s", pRun->szDetail);
    }
    ReleaseRun(pRun);
    return bOk;
}
