#include "hostkit/HostResolver.h"

#include "hostkit/HostsOverride.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

namespace {

volatile LONG g_nLookupCount = 0;
volatile LONG g_nLookupResult = 1;

struct Outcome {
    bool bSuccess;
    std::vector<ULONG> ips;
    int nError;
};

Outcome Resolve(const char* pszHost, int nStartupError) {
    HostAnswer fixed;
    if (FindHostsOverride(pszHost, &fixed)) {
        return Outcome{fixed.nKind != HostAnswer::FAILURE, fixed.ips, fixed.nError};
    }
    if (nStartupError != 0) {
        return Outcome{false, {}, nStartupError};
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* pResult = nullptr;
    // Dotted texts (255.255.255.255 too) come back as their own address.
    int nError = getaddrinfo(pszHost, nullptr, &hints, &pResult);
    if (nError != 0) {
        return Outcome{false, {}, nError};  // on Windows an EAI_ code is the WSA error
    }
    Outcome outcome{true, {}, 0};
    for (addrinfo* p = pResult; p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET || p->ai_addr == nullptr) {
            continue;
        }
        ULONG ulIP = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
        bool bNew = true;
        for (ULONG ulKnown : outcome.ips) {
            bNew = bNew && ulKnown != ulIP;
        }
        if (bNew) {
            outcome.ips.push_back(ulIP);
        }
    }
    freeaddrinfo(pResult);
    return outcome;
}

}  // namespace

long ResolverLookupCount() { return InterlockedCompareExchange(&g_nLookupCount, 0, 0); }

void SetResolverLookupResult(int nResult) { InterlockedExchange(&g_nLookupResult, nResult); }

CHostResolver::CHostResolver()
    : m_hWake(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_hThread(nullptr),
      m_dwThreadId(0),
      m_hSelfRef(nullptr),
      m_pHandler(nullptr),
      m_bReleased(false),
      m_bWorkerEnds(false) {
    InitializeCriticalSection(&m_cs);
}

CHostResolver::~CHostResolver() {
    CloseHandle(m_hWake);
    DeleteCriticalSection(&m_cs);
}

int CHostResolver::Initialize() { return 1; }

int CHostResolver::Reserved1() { return 0; }

int CHostResolver::Reserved2() { return 0; }

int CHostResolver::SetLookupHandler(IHostLookupHandler* pHandler, int nReserved) {
    EnterCriticalSection(&m_cs);
    m_pHandler = pHandler;
    LeaveCriticalSection(&m_cs);
    return 1;
}

int CHostResolver::Lookup(const char* pszHost) {
    EnterCriticalSection(&m_cs);
    if (m_bReleased) {
        LeaveCriticalSection(&m_cs);
        return 0;  // a handler that released us inside its callback asks again
    }
    if (m_hThread == nullptr) {
        // The worker holds Sundry.dll loaded until it has left its code,
        // even when it outlives the object factory's reference.
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCSTR>(&ResolverLookupCount), &m_hSelfRef)) {
            LeaveCriticalSection(&m_cs);
            return 0;
        }
        m_hThread = CreateThread(nullptr, 0, &CHostResolver::ThreadMain, this, 0, &m_dwThreadId);
        if (m_hThread == nullptr) {
            FreeLibrary(m_hSelfRef);
            m_hSelfRef = nullptr;
            LeaveCriticalSection(&m_cs);
            return 0;
        }
    }
    m_requests.push_back(Request{pszHost == nullptr, pszHost != nullptr ? pszHost : ""});
    LeaveCriticalSection(&m_cs);
    SetEvent(m_hWake);
    return static_cast<int>(InterlockedCompareExchange(&g_nLookupResult, 0, 0));
}

void CHostResolver::Release() {
    EnterCriticalSection(&m_cs);
    m_bReleased = true;
    m_requests.clear();
    m_pHandler = nullptr;
    HANDLE hThread = m_hThread;
    bool bOnWorker = hThread != nullptr && GetCurrentThreadId() == m_dwThreadId;
    m_bWorkerEnds = bOnWorker;
    LeaveCriticalSection(&m_cs);
    SetEvent(m_hWake);

    if (bOnWorker) {
        return;  // inside a callback: the worker ends the object after it returns
    }
    if (hThread != nullptr) {
        // Waits for a callback in progress and for the worker's WSACleanup.
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
    delete this;
}

DWORD WINAPI CHostResolver::ThreadMain(void* pParam) {
    CHostResolver* pThis = static_cast<CHostResolver*>(pParam);
    HMODULE hSelfRef = pThis->m_hSelfRef;
    pThis->Run();  // may delete the object
    FreeLibraryAndExitThread(hSelfRef, 0);
    return 0;
}

void CHostResolver::Run() {
    // Our own start-up, whatever the host did: balanced before the worker ends.
    WSADATA wsaData;
    int nStartupError = WSAStartup(MAKEWORD(2, 2), &wsaData);

    for (;;) {
        EnterCriticalSection(&m_cs);
        while (!m_bReleased && m_requests.empty()) {
            LeaveCriticalSection(&m_cs);
            WaitForSingleObject(m_hWake, INFINITE);
            EnterCriticalSection(&m_cs);
        }
        if (m_bReleased) {
            LeaveCriticalSection(&m_cs);
            break;
        }
        Request request = m_requests.front();
        m_requests.pop_front();
        LeaveCriticalSection(&m_cs);

        Answer(request, nStartupError);
    }

    if (nStartupError == 0) {
        WSACleanup();
    }
    EnterCriticalSection(&m_cs);
    bool bWorkerEnds = m_bWorkerEnds;
    LeaveCriticalSection(&m_cs);
    if (bWorkerEnds) {
        CloseHandle(m_hThread);
        delete this;
    }
}

void CHostResolver::Answer(const Request& request, int nStartupError) {
    Outcome outcome = request.bNullHost ? Outcome{false, {}, WSAEINVAL}
                                        : Resolve(request.strHost.c_str(), nStartupError);

    // The handler current at the answer, unless the object was released
    // meanwhile. Release from another thread waits for this thread, so the
    // handler stays valid through the call.
    EnterCriticalSection(&m_cs);
    IHostLookupHandler* pHandler = m_bReleased ? nullptr : m_pHandler;
    bool bReleased = m_bReleased;
    LeaveCriticalSection(&m_cs);
    if (bReleased) {
        return;
    }
    InterlockedIncrement(&g_nLookupCount);
    if (pHandler == nullptr) {
        return;  // nobody to tell
    }
    if (outcome.bSuccess) {
        pHandler->OnHostLookupSuccess(outcome.ips.empty() ? nullptr : outcome.ips.data(),
                                      static_cast<int>(outcome.ips.size()));
    } else {
        pHandler->OnHostLookupFail(outcome.nError);
    }
}
