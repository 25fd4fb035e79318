// Finding an auto tunnel's proxy list away from the host's thread: WPAD's
// search, the PAC script's fetch (Strand's own TCP client, or the disk for
// file:) and its run. One job per attempt, shared by the tunnel and its
// worker thread; whichever lets go last frees it.
#pragma once

#include <winsock2.h>
#include <windows.h>

enum {
    WM_AUTOPROXY_FOUND = WM_APP + 0x150,  // the job is done (wParam: generation)
    WM_AUTOPROXY_NEXT = WM_APP + 0x151,   // the current entry ended (wParam: generation)
    WM_AUTOPROXY_EMPTY = WM_APP + 0x152,  // the list has no usable entry (wParam: generation)
};

enum {
    PAC_MAX_BYTES = 1024 * 1024,  // a script larger than this is refused
    PAC_FETCH_MS = 10000,         // the whole fetch, connection to last byte
    PAC_RUN_MS = 5000,            // one run of the script
    PAC_CACHE_MS = 5 * 60 * 1000,
    PAC_DNS_MS = 2000,            // one dnsResolve of the script, or one WPAD name
};

struct CProxyFinderJob {
    volatile LONG nRefs;
    volatile LONG bAbandoned;  // the tunnel wants no answer any more
    HWND hNotify;
    LONG nGeneration;
    LPARAM lNotifyTag;  // the tunnel, as the window knows it

    // What to look for: WPAD first (bWpad), then the PAC URL, else the
    // fallback list (the manual settings, or DIRECT).
    bool bWpad;
    char szPacUrl[2048];
    char szFallback[2048];
    char szHost[260];
    USHORT ushPort;

    // What was found: nResult 0 and the list, or AUTOPROXY_FAIL_PAC and
    // the reason.
    int nResult;
    char szList[4096];
    char szDetail[256];
    char szUsedUrl[2048];  // the PAC script the list came from, "" for none
};

// A thread of the module that holds a reference to it for its life: a host
// that frees Strand.dll while a search or a script runs frees no code that
// still runs. The thread ends with FreeLibraryAndExitThread.
bool StartModuleThread(LPTHREAD_START_ROUTINE pfnMain, void* pParam, DWORD dwStack);

// A job with one reference (the caller's), or null.
CProxyFinderJob* NewFinderJob();
void ReleaseFinderJob(CProxyFinderJob* pJob);
// Starts the worker (it takes its own reference); false when no thread.
bool StartProxyFinder(CProxyFinderJob* pJob);
// The job's PAC script is in the cache: its run is queued with no worker
// (the answer comes as from StartProxyFinder). False when it is not cached.
bool StartCachedPacRun(CProxyFinderJob* pJob);
// The cached script of this URL is dropped: the next attempt fetches it.
void DropPacCache(const char* pszUrl);
