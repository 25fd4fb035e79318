#include "autoproxy/ProxyFinder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "autoproxy/PacScript.h"
#include "autoproxy/ProxyList.h"
#include "autoproxy/PacLookup.h"
#include "module/NoThrow.h"
#include "httpsproxy/TlsLink.h"
#include "tunnel/ProxyLink.h"
#include "strand/Strand.h"

namespace {

// ---- the scripts fetched lately, per URL -------------------------------------

struct PacCacheSlot {
    char szUrl[2048];
    char* pScript;  // owned; null for a free slot
    unsigned nLen;
    ULONGLONG ullAt;
};

enum { PAC_CACHE_SLOTS = 4 };
SRWLOCK g_cacheLock = SRWLOCK_INIT;
PacCacheSlot g_aCache[PAC_CACHE_SLOTS];

void FreeSlotLocked(PacCacheSlot& slot)
{
    delete[] slot.pScript;
    slot.pScript = nullptr;
    slot.szUrl[0] = '\0';
    slot.nLen = 0;
}

// A copy of the cached script, or null.
char* CachedScript(const char* pszUrl, unsigned* pnLen)
{
    char* pCopy = nullptr;
    const ULONGLONG ullNow = GetTickCount64();
    AcquireSRWLockExclusive(&g_cacheLock);
    for (PacCacheSlot& slot : g_aCache) {
        if (slot.pScript == nullptr || strcmp(slot.szUrl, pszUrl) != 0) {
            continue;
        }
        if (ullNow - slot.ullAt >= PAC_CACHE_MS) {
            FreeSlotLocked(slot);
            break;
        }
        pCopy = new (std::nothrow) char[slot.nLen + 1];
        if (pCopy != nullptr) {
            memcpy(pCopy, slot.pScript, slot.nLen);
            pCopy[slot.nLen] = '\0';
            *pnLen = slot.nLen;
        }
        break;
    }
    ReleaseSRWLockExclusive(&g_cacheLock);
    return pCopy;
}

void StoreScript(const char* pszUrl, const char* pScript, unsigned nLen)
{
    if (strlen(pszUrl) >= sizeof(g_aCache[0].szUrl)) {
        return;
    }
    char* pCopy = new (std::nothrow) char[nLen + 1];
    if (pCopy == nullptr) {
        return;  // not cached: fetched again next time
    }
    memcpy(pCopy, pScript, nLen);
    pCopy[nLen] = '\0';
    AcquireSRWLockExclusive(&g_cacheLock);
    int iSlot = 0;
    for (int i = 0; i < PAC_CACHE_SLOTS; ++i) {
        if (g_aCache[i].pScript == nullptr || strcmp(g_aCache[i].szUrl, pszUrl) == 0) {
            iSlot = i;
            break;
        }
        if (g_aCache[i].ullAt < g_aCache[iSlot].ullAt) {
            iSlot = i;
        }
    }
    FreeSlotLocked(g_aCache[iSlot]);
    memcpy(g_aCache[iSlot].szUrl, pszUrl, strlen(pszUrl) + 1);
    g_aCache[iSlot].pScript = pCopy;
    g_aCache[iSlot].nLen = nLen;
    g_aCache[iSlot].ullAt = GetTickCount64();
    ReleaseSRWLockExclusive(&g_cacheLock);
}

// ---- fetching over Strand's own TCP client ------------------------------------

// The link's events (plain TCP, or TLS with Strand's check of the server's
// certificate) arrive through its window on this worker's thread,
// which pumps until the fetch is done or its bound ran out.
class CPacFetch final : public INetEventHandler {
public:
    enum { MAX_REPLY = PAC_MAX_BYTES + 64 * 1024 };  // the script and its header block

    CPacFetch() : m_pReply(nullptr), m_nReply(0), m_bDone(false), m_bTooBig(false), m_nFail(-1), m_pszRequest(nullptr)
    {
    }
    ~CPacFetch() { delete[] m_pReply; }

    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        if (m_pLink->Send(m_pszRequest, static_cast<int>(strlen(m_pszRequest))) == 0) {
            m_nFail = 0;
            m_bDone = true;
        }
        return 1;
    }
    int OnConnectFail(int nError) override
    {
        m_nFail = nError;
        m_bDone = true;
        return 1;
    }
    int OnReceived(const char* pData, int nLen) override
    {
        if (m_bDone || nLen <= 0) {
            return 1;
        }
        if (static_cast<unsigned>(nLen) > MAX_REPLY - m_nReply) {
            m_bTooBig = true;
            m_bDone = true;
            return 1;
        }
        memcpy(m_pReply + m_nReply, pData, static_cast<size_t>(nLen));
        m_nReply += static_cast<unsigned>(nLen);
        return 1;
    }
    int OnClosed(int nReason) override
    {
        m_bDone = true;
        return 1;
    }

    // Fetches pszUrl; true with the body at *ppBody (the fetch's own buffer).
    bool Fetch(const char* pszUrl, const char** ppBody, unsigned* pnBody, char* pszDetail, unsigned nDetail);

private:
    char* m_pReply;
    unsigned m_nReply;
    bool m_bDone;
    bool m_bTooBig;
    int m_nFail;
    const char* m_pszRequest;
    IProxyLink* m_pLink = nullptr;
};

bool CPacFetch::Fetch(const char* pszUrl, const char** ppBody, unsigned* pnBody, char* pszDetail, unsigned nDetail)
{
    char szHost[PROXY_ENTRY_HOST_MAX + 1];
    uint16_t ushPort = 0;
    bool bTls = false;
    char szRequest[2400];
    if (BuildPacRequest(pszUrl, szHost, sizeof(szHost), &ushPort, &bTls, szRequest, sizeof(szRequest)) == 0) {
        snprintf(pszDetail, nDetail, "the PAC URL %.200s cannot be fetched (only http://, https:// and file:)",
                 pszUrl);
        return false;
    }
    m_pReply = new (std::nothrow) char[MAX_REPLY];
    m_pLink = bTls ? static_cast<IProxyLink*>(CTlsLink::Make()) : static_cast<IProxyLink*>(CPlainLink::Make());
    if (m_pReply == nullptr || m_pLink == nullptr) {
        if (m_pLink != nullptr) {
            m_pLink->Release();
            m_pLink = nullptr;
        }
        snprintf(pszDetail, nDetail, "no memory to fetch the PAC script");
        return false;
    }
    m_pszRequest = szRequest;
    const ULONGLONG ullStart = GetTickCount64();
    // The fetch has its own bound (PAC_FETCH_MS) for the whole of it: no handshake timer.
    bool bStarted = m_pLink->Create(this, nullptr) != 0 && m_pLink->Connect(szHost, ushPort) != 0;
    while (bStarted && !m_bDone) {
        const ULONGLONG ullSpent = GetTickCount64() - ullStart;
        if (ullSpent >= PAC_FETCH_MS) {
            break;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(PAC_FETCH_MS - ullSpent), QS_ALLINPUT);
        MSG msg;
        while (!m_bDone && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&msg);
        }
    }
    const int nRefused = m_pLink->RefusedCertificate();
    const int nTlsFailure = m_pLink->TlsFailure();
    m_pLink->Disconnect();
    m_pLink->Release();
    m_pLink = nullptr;
    if (bStarted && m_nFail >= 0 && nRefused != 0) {
        snprintf(pszDetail, nDetail, "the PAC server %.200s: its certificate was refused (%d)", pszUrl, nRefused);
        return false;
    }
    if (bStarted && m_nFail >= 0 && nTlsFailure != 0) {
        snprintf(pszDetail, nDetail, "the PAC server %.200s: the TLS handshake failed (%d)", pszUrl, nTlsFailure);
        return false;
    }
    if (!bStarted) {
        snprintf(pszDetail, nDetail, "the PAC script %.200s could not be fetched: no connection", pszUrl);
        return false;
    }
    if (!m_bDone) {
        snprintf(pszDetail, nDetail, "the PAC server %.200s did not answer within %u s", pszUrl, PAC_FETCH_MS / 1000);
        return false;
    }
    if (m_bTooBig) {
        snprintf(pszDetail, nDetail, "the PAC script %.200s is larger than %u bytes", pszUrl, PAC_MAX_BYTES);
        return false;
    }
    if (m_nFail >= 0) {
        snprintf(pszDetail, nDetail, "the PAC server %.200s could not be reached (%d)", pszUrl, m_nFail);
        return false;
    }
    size_t nOffset = 0;
    size_t nBody = 0;
    const int nStatus = ParsePacReply(m_pReply, m_nReply, &nOffset, &nBody);
    if (nStatus != 200) {
        snprintf(pszDetail, nDetail, "the PAC server %.200s answered %s %d", pszUrl,
                 nStatus > 0 ? "status" : "with no HTTP reply", nStatus > 0 ? nStatus : m_nReply > 0 ? 1 : 0);
        return false;
    }
    if (nBody > PAC_MAX_BYTES) {
        snprintf(pszDetail, nDetail, "the PAC script %.200s is larger than %u bytes", pszUrl, PAC_MAX_BYTES);
        return false;
    }
    *ppBody = m_pReply + nOffset;
    *pnBody = static_cast<unsigned>(nBody);
    return true;
}

// "file:///C:/dir/x.pac", "file://C:/dir/x.pac", "file:C:\dir\x.pac", with
// %XX escapes, to a Windows path.
bool FilePath(const char* pszUrl, char* pszPath, size_t nSize)
{
    const char* p = pszUrl + 5;
    if (strncmp(p, "//", 2) == 0) {
        p += 2;
        if (_strnicmp(p, "localhost/", 10) == 0) {
            p += 9;
        }
    }
    if (p[0] == '/' && p[1] != '\0' && p[2] == ':') {
        ++p;  // "/C:/..."
    }
    size_t n = 0;
    for (; *p != '\0'; ++p) {
        char c = *p;
        if (c == '%' && p[1] != '\0' && p[2] != '\0') {
            char szHex[3] = {p[1], p[2], '\0'};
            char* pEnd = nullptr;
            const long nValue = strtol(szHex, &pEnd, 16);
            if (pEnd == szHex + 2 && nValue > 0) {
                c = static_cast<char>(nValue);
                p += 2;
            }
        }
        if (c == '/') {
            c = '\\';
        }
        if (n + 1 >= nSize) {
            return false;
        }
        pszPath[n++] = c;
    }
    pszPath[n] = '\0';
    return n > 0;
}

char* ReadPacFile(const char* pszUrl, unsigned* pnLen, char* pszDetail, unsigned nDetail)
{
    char szPath[MAX_PATH];
    if (!FilePath(pszUrl, szPath, sizeof(szPath))) {
        snprintf(pszDetail, nDetail, "the PAC URL %.200s names no file", pszUrl);
        return nullptr;
    }
    HANDLE hFile = CreateFileA(szPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        snprintf(pszDetail, nDetail, "the PAC file %.200s cannot be read (%lu)", szPath, GetLastError());
        return nullptr;
    }
    LARGE_INTEGER size;
    char* pScript = nullptr;
    if (!GetFileSizeEx(hFile, &size) || size.QuadPart > PAC_MAX_BYTES) {
        snprintf(pszDetail, nDetail, "the PAC file %.200s is larger than %u bytes", szPath, PAC_MAX_BYTES);
    } else {
        pScript = new (std::nothrow) char[static_cast<size_t>(size.QuadPart) + 1];
        DWORD dwRead = 0;
        if (pScript == nullptr || !ReadFile(hFile, pScript, static_cast<DWORD>(size.QuadPart), &dwRead, nullptr)) {
            snprintf(pszDetail, nDetail, "the PAC file %.200s cannot be read", szPath);
            delete[] pScript;
            pScript = nullptr;
        } else {
            pScript[dwRead] = '\0';
            *pnLen = dwRead;
        }
    }
    CloseHandle(hFile);
    return pScript;
}

// The script of pszUrl, from the cache, the disk or the network; null with
// the reason in pszDetail.
char* GetScript(const char* pszUrl, unsigned* pnLen, char* pszDetail, unsigned nDetail)
{
    char* pScript = CachedScript(pszUrl, pnLen);
    if (pScript != nullptr) {
        return pScript;
    }
    if (_strnicmp(pszUrl, "file:", 5) == 0) {
        pScript = ReadPacFile(pszUrl, pnLen, pszDetail, nDetail);
    } else {
        CPacFetch* pFetch = new (std::nothrow) CPacFetch;
        const char* pBody = nullptr;
        unsigned nBody = 0;
        if (pFetch == nullptr) {
            snprintf(pszDetail, nDetail, "no memory to fetch the PAC script");
        } else if (pFetch->Fetch(pszUrl, &pBody, &nBody, pszDetail, nDetail)) {
            pScript = new (std::nothrow) char[nBody + 1];
            if (pScript != nullptr) {
                memcpy(pScript, pBody, nBody);
                pScript[nBody] = '\0';
                *pnLen = nBody;
            }
        }
        delete pFetch;
    }
    if (pScript != nullptr) {
        StoreScript(pszUrl, pScript, *pnLen);
    }
    return pScript;
}

// Fetches and runs one script; true with the list in the job.
bool RunFromUrl(CProxyFinderJob* pJob, const char* pszUrl)
{
    char szUrl[300];
    if (BuildPacUrl(pJob->szHost, pJob->ushPort, szUrl, sizeof(szUrl)) == 0) {
        snprintf(pJob->szDetail, sizeof(pJob->szDetail), "the target's name is too long for a PAC URL");
        return false;
    }
    unsigned nScript = 0;
    char* pScript = GetScript(pszUrl, &nScript, pJob->szDetail, sizeof(pJob->szDetail));
    if (pScript == nullptr) {
        return false;
    }
    const bool bRan = RunPacScript(pszUrl, pScript, nScript, szUrl, pJob->szHost, pJob->szList, sizeof(pJob->szList),
                                   pJob->szDetail, sizeof(pJob->szDetail));
    delete[] pScript;
    if (!bRan) {
        // A script that failed is not kept: the next attempt fetches it anew.
        DropPacCache(pszUrl);
        return false;
    }
    snprintf(pJob->szUsedUrl, sizeof(pJob->szUsedUrl), "%s", pszUrl);
    return true;
}

// WPAD by DNS: the first wpad.<suffix> name that resolves, walking the
// primary DNS suffix down to two labels. DHCP's option 252 is out of reach.
bool FindWpadUrl(char* pszUrl, size_t nSize)
{
    char szSuffix[256];
    if (!PrimaryDnsSuffix(szSuffix, sizeof(szSuffix))) {
        return false;
    }
    char aNames[8][300];
    const int nNames = WpadCandidates(szSuffix, &aNames[0][0], sizeof(aNames[0]), 8);
    for (int i = 0; i < nNames; ++i) {
        ULONG ulIp = 0;
        if (ResolveBounded(aNames[i], PAC_DNS_MS, &ulIp)) {
            snprintf(pszUrl, nSize, "http://%s/wpad.dat", aNames[i]);
            return true;
        }
    }
    return false;
}

void Find(CProxyFinderJob* pJob)
{
    pJob->nResult = 0;
    if (pJob->bWpad) {
        char szWpad[400];
        if (FindWpadUrl(szWpad, sizeof(szWpad))) {
            if (RunFromUrl(pJob, szWpad)) {
                return;
            }
            pJob->nResult = AUTOPROXY_FAIL_PAC;
            return;
        }
        // Nothing found: the PAC URL, else the manual settings, as Windows does.
        snprintf(pJob->szDetail, sizeof(pJob->szDetail), "no WPAD script found");
    }
    if (pJob->szPacUrl[0] != '\0') {
        pJob->szDetail[0] = '\0';
        if (!RunFromUrl(pJob, pJob->szPacUrl)) {
            pJob->nResult = AUTOPROXY_FAIL_PAC;
        }
        return;
    }
    snprintf(pJob->szList, sizeof(pJob->szList), "%s", pJob->szFallback);
}

// The thread's start: its module reference comes with its parameter.
struct ModuleThreadStart {
    LPTHREAD_START_ROUTINE pfnMain;
    void* pParam;
    HMODULE hSelfRef;
};

DWORD WINAPI ModuleThreadMain(void* pStart)
{
    ModuleThreadStart start = *static_cast<ModuleThreadStart*>(pStart);
    delete static_cast<ModuleThreadStart*>(pStart);
    start.pfnMain(start.pParam);
    FreeLibraryAndExitThread(start.hSelfRef, 0);
    return 0;
}

DWORD WINAPI FinderMain(void* pParam)
{
    CProxyFinderJob* pJob = static_cast<CProxyFinderJob*>(pParam);
    NoThrowVoid([&] {
        Find(pJob);
        if (InterlockedCompareExchange(&pJob->bAbandoned, 0, 0) == 0) {
            // A window that is gone drops the message; the job is counted.
            PostMessageA(pJob->hNotify, WM_AUTOPROXY_FOUND, static_cast<WPARAM>(pJob->nGeneration), pJob->lNotifyTag);
        }
        ReleaseFinderJob(pJob);
    });
    return 0;
}

}  // namespace

CProxyFinderJob* NewFinderJob()
{
    CProxyFinderJob* pJob = new (std::nothrow) CProxyFinderJob;
    if (pJob != nullptr) {
        memset(pJob, 0, sizeof(*pJob));
        pJob->nRefs = 1;
    }
    return pJob;
}

void ReleaseFinderJob(CProxyFinderJob* pJob)
{
    if (pJob != nullptr && InterlockedDecrement(&pJob->nRefs) == 0) {
        delete pJob;
    }
}

bool StartModuleThread(LPTHREAD_START_ROUTINE pfnMain, void* pParam, DWORD dwStack)
{
    ModuleThreadStart* pStart = new (std::nothrow) ModuleThreadStart;
    if (pStart == nullptr) {
        return false;
    }
    pStart->pfnMain = pfnMain;
    pStart->pParam = pParam;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ModuleThreadMain),
                            &pStart->hSelfRef)) {
        delete pStart;
        return false;
    }
    const HMODULE hSelfRef = pStart->hSelfRef;
    HANDLE hThread =
        CreateThread(nullptr, dwStack, ModuleThreadMain, pStart, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (hThread == nullptr) {
        FreeLibrary(hSelfRef);
        delete pStart;
        return false;
    }
    CloseHandle(hThread);
    return true;
}

bool StartProxyFinder(CProxyFinderJob* pJob)
{
    InterlockedIncrement(&pJob->nRefs);
    if (!StartModuleThread(FinderMain, pJob, 256 * 1024)) {
        InterlockedDecrement(&pJob->nRefs);
        return false;
    }
    return true;
}

bool StartCachedPacRun(CProxyFinderJob* pJob)
{
    char szUrl[300];
    unsigned nScript = 0;
    if (BuildPacUrl(pJob->szHost, pJob->ushPort, szUrl, sizeof(szUrl)) == 0) {
        return false;
    }
    char* pScript = CachedScript(pJob->szPacUrl, &nScript);
    if (pScript == nullptr) {
        return false;
    }
    const bool bQueued = SubmitPacRun(pJob, pJob->szPacUrl, pScript, nScript, szUrl);
    delete[] pScript;
    return bQueued;
}

void DropPacCache(const char* pszUrl)
{
    AcquireSRWLockExclusive(&g_cacheLock);
    for (PacCacheSlot& slot : g_aCache) {
        if (slot.pScript != nullptr && strcmp(slot.szUrl, pszUrl) == 0) {
            FreeSlotLocked(slot);
        }
    }
    ReleaseSRWLockExclusive(&g_cacheLock);
}
