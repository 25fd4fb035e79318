#include "autoproxy/AutoProxy.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "autoproxy/BadProxies.h"
#include "autoproxy/ProxyFinder.h"
#include "autoproxy/SystemProxy.h"
#include "diag/DebugLog.h"
#include "httpproxy/HttpProxy.h"
#include "module/NoThrow.h"
#include "netclient/ClientRegistry.h"
#include "netclient/NetClient.h"
#include "sock5proxy/Sock5Proxy.h"
#include "tunnel/FieldText.h"

namespace {

// "TRACE:『  Strand.dll』  %s" (GBK brackets).
const char kTraceFrame[] = "TRACE:\xA1\xBA  Strand.dll\xA1\xBB  %s";

}  // namespace

// One per host thread that has auto tunnels: their list, and the engine's
// window of the thread, held while the list has one.
struct AutoProxyWindow {
    DWORD dwThreadId;
    ThreadWindow* pEngine;
    HWND hWnd;
    CAutoProxy* pFirst;  // the thread's live tunnels
    AutoProxyWindow* pNext;
};

namespace {

SRWLOCK g_windowLock = SRWLOCK_INIT;

// Generations are numbered across the process: a tunnel made where a
// released one was cannot take that one's late messages for its own.
volatile LONG g_nGenerations = 0;
AutoProxyWindow* g_pFirstWindow = nullptr;

AutoProxyWindow* FindWindowOfThread(DWORD dwThreadId)
{
    AcquireSRWLockShared(&g_windowLock);
    AutoProxyWindow* pWindow = g_pFirstWindow;
    while (pWindow != nullptr && pWindow->dwThreadId != dwThreadId) {
        pWindow = pWindow->pNext;
    }
    ReleaseSRWLockShared(&g_windowLock);
    return pWindow;
}

// On the window's thread, from the engine's window procedure.
void OnAutoProxyMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    AutoProxyWindow* pWindow = FindWindowOfThread(GetCurrentThreadId());
    if (pWindow != nullptr) {
        NoThrowVoid([&] { CAutoProxy::Dispatch(pWindow, reinterpret_cast<CAutoProxy*>(lParam), uMsg, wParam); });
    }
}

// The trace switch, read from the debug ini again only when the file
// changed: reading the ini costs more than the rest of making a tunnel.
int ReadTraceSwitch()
{
    static SRWLOCK s_lock = SRWLOCK_INIT;
    static bool s_bKnown = false;
    static WIN32_FILE_ATTRIBUTE_DATA s_seen;
    static int s_nValue = 0;
    WIN32_FILE_ATTRIBUTE_DATA now;
    memset(&now, 0, sizeof(now));
    if (!GetFileAttributesExA(GetDebugIniPath(), GetFileExInfoStandard, &now)) {
        memset(&now, 0, sizeof(now));  // no ini: every switch is off
    }
    AcquireSRWLockExclusive(&s_lock);
    if (!s_bKnown || memcmp(&now, &s_seen, sizeof(now)) != 0) {
        s_nValue = now.nFileSizeLow != 0 || now.nFileSizeHigh != 0 ? ReadDebugSwitch("AUTOPROXY", "ShowTraceInfo") : 0;
        s_seen = now;
        s_bKnown = true;
    }
    const int nValue = s_nValue;
    ReleaseSRWLockExclusive(&s_lock);
    return nValue;
}

bool StartsWithNoCase(const char* psz, const char* pszPrefix)
{
    return _strnicmp(psz, pszPrefix, strlen(pszPrefix)) == 0;
}

}  // namespace

CAutoProxy::CAutoProxy()
    : m_ushPort(0), m_pWindow(nullptr), m_hWnd(nullptr), m_pPrevOnWindow(nullptr), m_pNextOnWindow(nullptr),
      m_bShowTraceInfo(0), m_eState(STATE_IDLE), m_nGeneration(0), m_iEntry(0),
      m_bIgnoreBad(false), m_pInner(nullptr), m_nInnerKind(ENTRY_DIRECT), m_bInnerClosed(0), m_nInnerCode(0),
      m_pJob(nullptr), m_Report(this), m_nReportEntry(-1)
{
    memset(&m_Info, 0, sizeof(m_Info));
    memset(m_szHost, 0, sizeof(m_szHost));
    memset(&m_List, 0, sizeof(m_List));
    m_szPacUrl[0] = '\0';
    m_szReportEntry[0] = '\0';
    m_szDetail[0] = '\0';
    m_szMoves[0] = '\0';
    m_bOpened = false;
    m_bShowTraceInfo = ReadTraceSwitch();
    EntryReport(&m_LastEntryReport);
    m_Report.SetCompleter([](INetSocket* pOwner, STRAND_TUNNEL_REPORT* pFull) {
        static_cast<CAutoProxy*>(pOwner)->FillReport(pFull);
    });
}

CAutoProxy::~CAutoProxy()
{
    NoThrowVoid([&] {
        TraceLine("CAutoProxy::~CAutoProxy()\n");
        AbandonJob();
        DeleteInner();
        LeaveWindow();
        WipeBytes(&m_Info, sizeof(m_Info));
    });
}

void CAutoProxy::TraceLine(const char* pszFormat, ...)
{
    if (!m_bShowTraceInfo) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    WriteFramedLineV(kTraceFrame, pszFormat, args);
    va_end(args);
}

void CAutoProxy::SetDetail(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(m_szDetail, sizeof(m_szDetail), pszFormat, args);
    va_end(args);
}

void CAutoProxy::AddMove(const char* pszFormat, ...)
{
    const size_t nUsed = strlen(m_szMoves);
    if (nUsed + 3 >= sizeof(m_szMoves)) {
        return;
    }
    if (nUsed != 0) {
        memcpy(m_szMoves + nUsed, "; ", 3);
    }
    const size_t nAt = strlen(m_szMoves);
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(m_szMoves + nAt, sizeof(m_szMoves) - nAt, pszFormat, args);
    va_end(args);
}

bool CAutoProxy::FillReport(STRAND_TUNNEL_REPORT* pReport) const
{
    if (pReport == nullptr) {
        return false;
    }
    if (m_pInner != nullptr) {
        EntryReport(pReport);
    } else {
        *pReport = m_LastEntryReport;
    }
    pReport->cbSize = sizeof(*pReport);
    pReport->nEntry = m_nReportEntry;
    snprintf(pReport->szEntry, sizeof(pReport->szEntry), "%s", m_szReportEntry);
    if (m_szDetail[0] != '\0') {
        snprintf(pReport->szDetail, sizeof(pReport->szDetail), "%s", m_szDetail);
    } else if (m_bOpened && m_szMoves[0] != '\0') {
        snprintf(pReport->szDetail, sizeof(pReport->szDetail), "moved past: %s", m_szMoves);
    }
    return true;
}

void CAutoProxy::EntryReport(STRAND_TUNNEL_REPORT* pReport) const
{
    memset(pReport, 0, sizeof(*pReport));
    pReport->cbSize = sizeof(*pReport);
    pReport->nProxyStatus = -1;
    if (m_pInner == nullptr) {
        return;
    }
    if (m_nInnerKind != ENTRY_DIRECT) {
        if (!CTunnelReport::Fill(m_pInner, pReport)) {
            memset(pReport, 0, sizeof(*pReport));
            pReport->nProxyStatus = -1;
        }
        return;
    }
    pReport->nAttempts = 1;
    snprintf(pReport->szLastScheme, sizeof(pReport->szLastScheme), "DIRECT");
    if (m_eState == STATE_OPEN) {
        snprintf(pReport->szOpenScheme, sizeof(pReport->szOpenScheme), "DIRECT");
        pReport->ushOpenPort = m_ushPort;
    }
}

void CAutoProxy::Release()
{
    NoThrowVoid([&] { delete this; });
}

int CAutoProxy::Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    return NoThrow(0, [&] { return DoCreate(pProxyInfo, pEventHandler); });
}

int CAutoProxy::DoCreate(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    // A second Create: the earlier attempt ends here, silently.
    NewGeneration();
    AbandonJob();
    DeleteInner();
    m_eState = STATE_IDLE;
    if (pProxyInfo == nullptr || pEventHandler == nullptr) {
        TraceLine("CAutoProxy::Create() failed\n");
        return 0;
    }
    memmove(&m_Info, pProxyInfo, sizeof(m_Info));
    m_Info.szSource[sizeof(m_Info.szSource) - 1] = '\0';
    m_Host.SetHandler(pEventHandler);
    const int nResult = JoinWindow() ? 1 : 0;
    TraceLine("CAutoProxy::Create() %s\n", SuccessWord(nResult));
    return nResult;
}

int CAutoProxy::Connect(ULONG ulHostIP, USHORT ushPort)
{
    return NoThrow(0, [&] {
        in_addr addr;
        addr.s_addr = ulHostIP;
        const char* pszDotted = inet_ntoa(addr);
        if (ulHostIP == 0 || pszDotted == nullptr) {
            return 0;
        }
        char szHost[20];
        snprintf(szHost, sizeof(szHost), "%s", pszDotted);
        return DoConnect(szHost, ushPort);
    });
}

int CAutoProxy::Connect(LPCTSTR lpszHost, USHORT ushPort)
{
    return NoThrow(0, [&] { return DoConnect(lpszHost, ushPort); });
}

int CAutoProxy::DoConnect(LPCTSTR lpszHost, USHORT ushPort)
{
    if (m_hWnd == nullptr || !TextEndsInField(lpszHost, sizeof(m_szHost)) || lpszHost[0] == '\0' || ushPort == 0) {
        TraceLine("CAutoProxy::Connect() failed\n");
        return 0;
    }
    NewGeneration();
    AbandonJob();
    DeleteInner();
    memmove(m_szHost, lpszHost, strlen(lpszHost) + 1);
    m_ushPort = ushPort;
    m_nReportEntry = -1;
    m_szReportEntry[0] = '\0';
    m_szDetail[0] = '\0';
    m_szMoves[0] = '\0';
    m_bOpened = false;
    EntryReport(&m_LastEntryReport);
    m_szPacUrl[0] = '\0';
    m_bIgnoreBad = false;

    const char* pszSource = m_Info.szSource;
    const bool bPac = StartsWithNoCase(pszSource, "http://") || StartsWithNoCase(pszSource, "https://") ||
                      StartsWithNoCase(pszSource, "file:");
    if (pszSource[0] != '\0' && !bPac) {
        ParseProxyList(pszSource, strlen(pszSource), &m_List);
        TraceLine("CAutoProxy::Connect() %s:%u through the list \"%s\"\n", m_szHost, static_cast<unsigned>(ushPort),
                  pszSource);
        StartList();
        return 1;
    }

    CProxyFinderJob* pJob = NewFinderJob();
    if (pJob == nullptr) {
        TraceLine("CAutoProxy::Connect() failed: no memory for the search\n");
        return 0;
    }
    pJob->hNotify = m_hWnd;
    pJob->nGeneration = m_nGeneration;
    pJob->lNotifyTag = reinterpret_cast<LPARAM>(this);
    memcpy(pJob->szHost, m_szHost, sizeof(m_szHost));
    pJob->ushPort = ushPort;
    if (bPac) {
        snprintf(pJob->szPacUrl, sizeof(pJob->szPacUrl), "%s", pszSource);
        TraceLine("CAutoProxy::Connect() %s:%u through the PAC script %s\n", m_szHost, static_cast<unsigned>(ushPort),
                  pszSource);
    } else {
        SystemProxySettings* pSettings = new (std::nothrow) SystemProxySettings;
        if (pSettings == nullptr) {
            ReleaseFinderJob(pJob);
            return 0;
        }
        ReadSystemProxy(pSettings);
        ManualProxyList(*pSettings, m_szHost, pJob->szFallback, sizeof(pJob->szFallback));
        snprintf(pJob->szPacUrl, sizeof(pJob->szPacUrl), "%s", pSettings->szPacUrl);
        // Loopback never goes through a proxy of the system settings, not
        // even a PAC script's.
        pJob->bWpad = pSettings->bAutoDetect && !BypassesProxy("", m_szHost);
        if (BypassesProxy("", m_szHost)) {
            pJob->szPacUrl[0] = '\0';
        }
        TraceLine("CAutoProxy::Connect() %s:%u by the system settings: detect %s, PAC \"%s\", manual \"%s\"\n",
                  m_szHost, static_cast<unsigned>(ushPort), pJob->bWpad ? "on" : "off", pJob->szPacUrl,
                  pJob->szFallback);
        delete pSettings;
    }
    if (!pJob->bWpad && pJob->szPacUrl[0] == '\0') {
        // Nothing to fetch: the manual settings are the list.
        ParseProxyList(pJob->szFallback, strlen(pJob->szFallback), &m_List);
        ReleaseFinderJob(pJob);
        StartList();
        return 1;
    }
    m_pJob = pJob;
    m_eState = STATE_FINDING;
    // A cached script runs at once; a fetch or WPAD's search needs a worker.
    if ((pJob->bWpad || !StartCachedPacRun(pJob)) && !StartProxyFinder(pJob)) {
        AbandonJob();
        m_eState = STATE_IDLE;
        TraceLine("CAutoProxy::Connect() failed: no thread for the search\n");
        return 0;
    }
    return 1;
}

void CAutoProxy::AbandonJob()
{
    if (m_pJob == nullptr) {
        return;
    }
    InterlockedExchange(&m_pJob->bAbandoned, 1);
    ReleaseFinderJob(m_pJob);
    m_pJob = nullptr;
}

void CAutoProxy::DeleteInner()
{
    if (m_pInner == nullptr) {
        return;
    }
    EntryReport(&m_LastEntryReport);
    INetSocket* pInner = m_pInner;
    m_pInner = nullptr;
    pInner->Disconnect();
    pInner->IsThreadQuit();
    pInner->Release();
}

void CAutoProxy::NewGeneration()
{
    InterlockedExchange(&m_nGeneration, InterlockedIncrement(&g_nGenerations));
}

bool CAutoProxy::Post(UINT uMsg)
{
    return m_hWnd != nullptr && PostMessageA(m_hWnd, uMsg,
                                             static_cast<WPARAM>(InterlockedCompareExchange(&m_nGeneration, 0, 0)),
                                             reinterpret_cast<LPARAM>(this));
}

bool CAutoProxy::JoinWindow()
{
    const DWORD dwThreadId = GetCurrentThreadId();
    if (m_pWindow != nullptr) {
        if (m_pWindow->dwThreadId == dwThreadId) {
            return true;
        }
        LeaveWindow();  // created again on another thread
    }
    AutoProxyWindow* pWindow = FindWindowOfThread(dwThreadId);
    if (pWindow == nullptr) {
        pWindow = new (std::nothrow) AutoProxyWindow;
        if (pWindow == nullptr) {
            return false;
        }
        pWindow->pEngine = AcquireThreadWindow();
        if (pWindow->pEngine == nullptr) {
            delete pWindow;
            return false;
        }
        SetThreadWindowHook(WM_AUTOPROXY_FOUND, WM_AUTOPROXY_EMPTY, OnAutoProxyMessage);
        pWindow->dwThreadId = dwThreadId;
        pWindow->hWnd = pWindow->pEngine->hWnd;
        pWindow->pFirst = nullptr;
        AcquireSRWLockExclusive(&g_windowLock);
        pWindow->pNext = g_pFirstWindow;
        g_pFirstWindow = pWindow;
        ReleaseSRWLockExclusive(&g_windowLock);
    }
    // The list is the window thread's own: only that thread touches it.
    m_pWindow = pWindow;
    m_hWnd = pWindow->hWnd;
    m_pPrevOnWindow = nullptr;
    m_pNextOnWindow = pWindow->pFirst;
    if (m_pNextOnWindow != nullptr) {
        m_pNextOnWindow->m_pPrevOnWindow = this;
    }
    pWindow->pFirst = this;
    return true;
}

void CAutoProxy::LeaveWindow()
{
    AutoProxyWindow* pWindow = m_pWindow;
    if (pWindow == nullptr) {
        return;
    }
    if (m_pPrevOnWindow != nullptr) {
        m_pPrevOnWindow->m_pNextOnWindow = m_pNextOnWindow;
    } else {
        pWindow->pFirst = m_pNextOnWindow;
    }
    if (m_pNextOnWindow != nullptr) {
        m_pNextOnWindow->m_pPrevOnWindow = m_pPrevOnWindow;
    }
    m_pWindow = nullptr;
    m_hWnd = nullptr;
    m_pPrevOnWindow = nullptr;
    m_pNextOnWindow = nullptr;
    if (pWindow->pFirst != nullptr) {
        return;
    }
    // The thread's last auto tunnel: its list goes, and its hold on the
    // engine's window (what is still posted for it finds no list).
    AcquireSRWLockExclusive(&g_windowLock);
    for (AutoProxyWindow** ppAt = &g_pFirstWindow; *ppAt != nullptr; ppAt = &(*ppAt)->pNext) {
        if (*ppAt == pWindow) {
            *ppAt = pWindow->pNext;
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_windowLock);
    ReleaseThreadWindow(pWindow->pEngine);
    delete pWindow;
}

void CAutoProxy::Dispatch(AutoProxyWindow* pWindow, CAutoProxy* pTunnel, UINT uMsg, WPARAM wParam)
{
    // A tunnel released since the post is no longer on the list.
    for (CAutoProxy* p = pWindow->pFirst; p != nullptr; p = p->m_pNextOnWindow) {
        if (p == pTunnel) {
            pTunnel->OnWindowMessage(uMsg, wParam);
            return;
        }
    }
}

void CAutoProxy::StartList()
{
    m_iEntry = 0;
    m_bIgnoreBad = false;
    if (m_List.nEntries == 0) {
        SetDetail("the proxy list has no entry Strand can use (%d left out)", m_List.nSkipped);
        TraceLine("CAutoProxy: %s\n", m_szDetail);
        m_eState = STATE_TRYING;
        // The event comes later, from the loop, as every ending does.
        if (!Post(WM_AUTOPROXY_EMPTY)) {
            m_eState = STATE_ENDED;
        }
        return;
    }
    m_eState = STATE_TRYING;
    if (!TryFrom(0)) {
        // Every entry is marked bad: they are all tried anyway.
        TraceLine("CAutoProxy: every entry failed lately; trying them again\n");
        m_bIgnoreBad = true;
        if (!TryFrom(0)) {
            SetDetail("no entry of the list could be started");
            m_eState = STATE_TRYING;
            if (!Post(WM_AUTOPROXY_EMPTY)) {
                m_eState = STATE_ENDED;
            }
        }
    }
}

bool CAutoProxy::TryFrom(int iEntry)
{
    for (int i = iEntry; i < m_List.nEntries; ++i) {
        char szEntry[PROXY_ENTRY_TEXT_MAX];
        FormatProxyEntry(m_List.aEntries[i], szEntry, sizeof(szEntry));
        if (!m_bIgnoreBad && CBadProxies::IsBad(m_List.aEntries[i])) {
            TraceLine("CAutoProxy: entry %d %s skipped: it failed in the last 5 minutes\n", i, szEntry);
            AddMove("%s skipped (failed lately)", szEntry);
            continue;
        }
        if (StartEntry(i)) {
            return true;
        }
    }
    return false;
}

bool CAutoProxy::StartEntry(int iEntry)
{
    const ProxyEntry& entry = m_List.aEntries[iEntry];
    // An ending the last entry posted (it may have failed inside its own
    // Connect) is not this entry's.
    NewGeneration();
    m_iEntry = iEntry;
    m_nReportEntry = iEntry;
    FormatProxyEntry(entry, m_szReportEntry, sizeof(m_szReportEntry));
    InterlockedExchange(&m_bInnerClosed, 0);
    InterlockedExchange(&m_nInnerCode, 0);

    PROXYINFO info;
    memcpy(&info, &m_Info.proxy, sizeof(info));
    memset(info.szProxyHost, 0, sizeof(info.szProxyHost));
    info.ushProxyPort = entry.ushPort;
    if (entry.nKind != ENTRY_DIRECT) {
        // The tunnels' record holds 31 characters of host.
        if (strlen(entry.szHost) >= sizeof(info.szProxyHost)) {
            TraceLine("CAutoProxy: entry %d %s left out: its host is longer than 31 characters\n", iEntry,
                      m_szReportEntry);
            AddMove("%s left out (host over 31 characters)", m_szReportEntry);
            WipeBytes(&info, sizeof(info));
            return false;
        }
        memcpy(info.szProxyHost, entry.szHost, strlen(entry.szHost));
    }
    INetSocket* pInner = nullptr;
    switch (entry.nKind) {
    case ENTRY_PROXY:
        pInner = new (std::nothrow) CHttpProxy(false);
        break;
    case ENTRY_HTTPS:
        pInner = new (std::nothrow) CHttpProxy(true);
        break;
    case ENTRY_SOCKS5: {
        CSock5Proxy* pSocks = new (std::nothrow) CSock5Proxy();
        if (pSocks != nullptr) {
            pSocks->SetNamesAtProxy(true);  // a PAC's SOCKS proxy sits where the names resolve
        }
        pInner = pSocks;
        break;
    }
    default:
        pInner = new (std::nothrow) CNetClient(CNetClient::MODE_TCP);
        break;
    }
    if (pInner == nullptr) {
        WipeBytes(&info, sizeof(info));
        TraceLine("CAutoProxy: entry %d %s left out: no memory\n", iEntry, m_szReportEntry);
        return false;
    }
    m_pInner = pInner;
    m_nInnerKind = entry.nKind;
    TraceLine("CAutoProxy: trying entry %d %s for %s:%u\n", iEntry, m_szReportEntry, m_szHost,
              static_cast<unsigned>(m_ushPort));
    const int nCreated = pInner->Create(entry.nKind == ENTRY_DIRECT ? nullptr : &info, this);
    WipeBytes(&info, sizeof(info));
    // Connect may fail the entry at once on this thread or on the
    // resolver's; either way its ending comes through the window.
    if (nCreated == 0 || pInner->Connect(m_szHost, m_ushPort) == 0) {
        TraceLine("CAutoProxy: entry %d %s could not start\n", iEntry, m_szReportEntry);
        if (m_pInner == pInner) {
            DeleteInner();
        }
        return false;
    }
    return true;
}

// ---- the current entry's events ---------------------------------------------

int CAutoProxy::OnConnectSuccess()
{
    return NoThrow(1, [&] {
        if (m_eState != STATE_TRYING) {
            return 1;
        }
        m_eState = STATE_OPEN;
        m_bOpened = true;
        CBadProxies::Clear(m_List.aEntries[m_iEntry]);
        TraceLine("CAutoProxy: entry %d %s opened the tunnel to %s:%u\n", m_iEntry, m_szReportEntry, m_szHost,
                  static_cast<unsigned>(m_ushPort));
        m_Host.FireOnConnectSuccess(true);
        return 1;
    });
}

int CAutoProxy::OnConnectFail(int nError)
{
    return NoThrow(1, [&] {
        // Possibly on the resolver's thread: only recorded here.
        InterlockedExchange(&m_nInnerCode, nError);
        InterlockedExchange(&m_bInnerClosed, 0);
        Post(WM_AUTOPROXY_NEXT);
        return 1;
    });
}

int CAutoProxy::OnReceived(const char* pData, int nLen)
{
    return NoThrow(1, [&] {
        if (m_eState == STATE_OPEN) {
            m_Host.FireOnReceived(true, pData, nLen);
        }
        return 1;
    });
}

int CAutoProxy::OnClosed(int nReason)
{
    return NoThrow(1, [&] {
        if (m_eState == STATE_OPEN) {
            m_eState = STATE_ENDED;
            m_Host.FireOnClosed(true, nReason);
            return 1;
        }
        // Before the tunnel opened: the proxy hung up on the handshake.
        InterlockedExchange(&m_nInnerCode, nReason);
        InterlockedExchange(&m_bInnerClosed, 1);
        Post(WM_AUTOPROXY_NEXT);
        return 1;
    });
}

bool CAutoProxy::MovesOn(int nKind, bool bClosed, int nCode)
{
    if (bClosed) {
        return true;  // closed before any reply that opened the way
    }
    switch (nKind) {
    case ENTRY_PROXY:
    case ENTRY_HTTPS:
        // Unreachable or silent, a bound hit, a failed TLS handshake. A
        // refusal (0), a refused certificate (6) and missing credentials
        // (8) are answers.
        return nCode == HTTPPROXY_FAIL_NO_PROXY || nCode == HTTPPROXY_FAIL_TIMEOUT || nCode == HTTPSPROXY_FAIL_TLS;
    case ENTRY_SOCKS5:
        // A refused method, refused credentials and a refused CONNECT are
        // answers; a proxy that speaks no SOCKS5 is not one.
        return nCode == SOCK5PROXY_FAIL_NO_PROXY || nCode == SOCK5PROXY_FAIL_TIMEOUT ||
               nCode == SOCK5PROXY_FAIL_PROTOCOL;
    default:
        return true;  // DIRECT: a refused or failed connection
    }
}

void CAutoProxy::OnWindowMessage(UINT uMsg, WPARAM wParam)
{
    if (static_cast<LONG>(wParam) != InterlockedCompareExchange(&m_nGeneration, 0, 0)) {
        return;  // for an attempt that is over
    }
    switch (uMsg) {
    case WM_AUTOPROXY_FOUND:
        OnFound();
        break;
    case WM_AUTOPROXY_NEXT:
        if (m_eState == STATE_TRYING) {
            OnEntryEnded();
        }
        break;
    case WM_AUTOPROXY_EMPTY:
        if (m_eState == STATE_TRYING) {
            EndAttempt(false, AUTOPROXY_FAIL_NO_ENTRY);
        }
        break;
    default:
        break;
    }
}

void CAutoProxy::OnFound()
{
    if (m_eState != STATE_FINDING || m_pJob == nullptr) {
        return;
    }
    CProxyFinderJob* pJob = m_pJob;
    m_pJob = nullptr;
    if (pJob->nResult != 0) {
        snprintf(m_szDetail, sizeof(m_szDetail), "%s", pJob->szDetail);
        TraceLine("CAutoProxy: the PAC script failed: %s\n", m_szDetail);
        const int nResult = pJob->nResult;
        ReleaseFinderJob(pJob);
        m_eState = STATE_TRYING;
        EndAttempt(false, nResult);
        return;
    }
    snprintf(m_szPacUrl, sizeof(m_szPacUrl), "%s", pJob->szUsedUrl);
    if (pJob->szDetail[0] != '\0') {
        snprintf(m_szDetail, sizeof(m_szDetail), "%s", pJob->szDetail);
    }
    TraceLine("CAutoProxy: the list for %s:%u is \"%s\"%s%s\n", m_szHost, static_cast<unsigned>(m_ushPort),
              pJob->szList, m_szPacUrl[0] != '\0' ? " from " : "", m_szPacUrl);
    ParseProxyList(pJob->szList, strlen(pJob->szList), &m_List);
    ReleaseFinderJob(pJob);
    StartList();
}

void CAutoProxy::OnEntryEnded()
{
    const bool bClosed = InterlockedCompareExchange(&m_bInnerClosed, 0, 0) != 0;
    const int nCode = static_cast<int>(InterlockedCompareExchange(&m_nInnerCode, 0, 0));
    DeleteInner();
    const ProxyEntry& entry = m_List.aEntries[m_iEntry];
    if (!MovesOn(entry.nKind, bClosed, nCode)) {
        TraceLine("CAutoProxy: entry %d %s answered with %s %d: the attempt ends there\n", m_iEntry, m_szReportEntry,
                  bClosed ? "close" : "code", nCode);
        EndAttempt(bClosed, nCode);
        return;
    }
    CBadProxies::Mark(entry);
    TraceLine("CAutoProxy: entry %d %s failed (%s %d); moving on\n", m_iEntry, m_szReportEntry,
              bClosed ? "closed" : "code", nCode);
    AddMove("%s failed (%s %d)", m_szReportEntry, bClosed ? "closed" : "code", nCode);
    if (TryFrom(m_iEntry + 1)) {
        return;
    }
    // Nothing after it: the last entry's failure is the attempt's. Every
    // entry failed, so the PAC script is fetched afresh next time.
    if (m_szPacUrl[0] != '\0') {
        DropPacCache(m_szPacUrl);
    }
    EndAttempt(bClosed, nCode);
}

void CAutoProxy::EndAttempt(bool bClosed, int nCode)
{
    m_eState = STATE_ENDED;
    TraceLine("CAutoProxy: the attempt for %s:%u ends with %s(%d)\n", m_szHost, static_cast<unsigned>(m_ushPort),
              bClosed ? "OnClosed" : "OnConnectFail", nCode);
    if (bClosed) {
        m_Host.FireOnClosed(true, nCode);
    } else {
        m_Host.FireOnConnectFail(true, nCode);
    }
}

// ---- the host's side ---------------------------------------------------------

int CAutoProxy::Disconnect()
{
    return NoThrow(0, [&] {
        NewGeneration();
        AbandonJob();
        int nResult = 0;
        if (m_pInner != nullptr) {
            nResult = m_pInner->Disconnect();
        }
        if (m_eState == STATE_FINDING) {
            nResult = 1;
        }
        // No event follows a host's Disconnect.
        m_eState = STATE_ENDED;
        TraceLine("CAutoProxy::Disconnect() %s\n", SuccessWord(nResult));
        return nResult;
    });
}

int CAutoProxy::Send(const char* pData, int nLen)
{
    return NoThrow(0, [&] {
        if (m_eState != STATE_OPEN || m_pInner == nullptr || pData == nullptr || nLen < 1) {
            return 0;
        }
        return m_pInner->Send(pData, nLen);
    });
}

int CAutoProxy::IsThreadQuit()
{
    return NoThrow(1, [&] {
        m_Host.Forget();
        NewGeneration();
        AbandonJob();
        return m_pInner != nullptr ? m_pInner->IsThreadQuit() : 1;
    });
}
