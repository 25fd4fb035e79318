#include "hostkit/HostResolver.h"

#include "hostkit/HostsOverride.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

volatile LONG g_nLookupCount = 0;
volatile LONG g_nLookupResult = 1;

// The answer message of a mailbox window: one per queued answer.
const UINT WM_HOSTKIT_ANSWER = WM_APP + 0x1A5;
const char MAILBOX_CLASS[] = "SundryResolverMailbox";

// One lock for every resolver and mailbox: answers cross from the workers
// to the threads that asked, and a release reaches into every mailbox.
CRITICAL_SECTION g_cs;
HINSTANCE g_hInstance = nullptr;
bool g_bClassRegistered = false;  // guarded by g_cs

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

struct Delivery {
    CHostResolver* pResolver;
    bool bSuccess;
    std::vector<ULONG> ips;
    int nError;
};

// A thread that called Lookup: its window and the answers waiting for its
// message loop. Only its own thread destroys the window.
struct HostMailbox {
    DWORD dwThread;
    HWND hWnd;
    std::deque<Delivery> queue;
    std::vector<CHostResolver*> delivering;  // callbacks running on this thread, innermost last
};

namespace {

std::vector<HostMailbox*> g_mailboxes;  // guarded by g_cs

HostMailbox* FindMailbox(DWORD dwThread) {
    for (HostMailbox* pMailbox : g_mailboxes) {
        if (pMailbox->dwThread == dwThread) {
            return pMailbox;
        }
    }
    return nullptr;
}

}  // namespace

long ResolverLookupCount() { return InterlockedCompareExchange(&g_nLookupCount, 0, 0); }

void SetResolverLookupResult(int nResult) { InterlockedExchange(&g_nLookupResult, nResult); }

void CHostResolver::ProcessAttach(HINSTANCE hInstance) {
    g_hInstance = hInstance;
    InitializeCriticalSection(&g_cs);
}

void CHostResolver::ThreadDetach() {
    DWORD dwThread = GetCurrentThreadId();
    EnterCriticalSection(&g_cs);
    HostMailbox* pMailbox = FindMailbox(dwThread);
    if (pMailbox != nullptr) {
        // Its answers are for objects of a thread that has ended: nobody
        // is left to hear them.
        g_mailboxes.erase(std::find(g_mailboxes.begin(), g_mailboxes.end(), pMailbox));
    }
    LeaveCriticalSection(&g_cs);
    if (pMailbox != nullptr) {
        DestroyWindow(pMailbox->hWnd);
        delete pMailbox;
    }
}

void CHostResolver::ProcessDetach() {
    // Reached by FreeLibrary only once every worker has ended (each holds
    // Sundry loaded). A window of another thread cannot be destroyed from
    // here: it keeps only the system's procedure, so a stale answer
    // message finds no code of ours.
    DWORD dwThread = GetCurrentThreadId();
    EnterCriticalSection(&g_cs);
    std::vector<HostMailbox*> mailboxes;
    mailboxes.swap(g_mailboxes);
    LeaveCriticalSection(&g_cs);
    for (HostMailbox* pMailbox : mailboxes) {
        if (pMailbox->dwThread == dwThread) {
            DestroyWindow(pMailbox->hWnd);
        } else {
            SetWindowLongPtrA(pMailbox->hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
        }
        delete pMailbox;
    }
    UnregisterClassA(MAILBOX_CLASS, g_hInstance);
}

CHostResolver::CHostResolver()
    : m_hWake(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_hIdle(CreateEventA(nullptr, TRUE, TRUE, nullptr)),
      m_hThread(nullptr),
      m_dwThreadId(0),
      m_hSelfRef(nullptr),
      m_pHandler(nullptr),
      m_nDelivering(0),
      m_bReleased(false),
      m_bWorkerEnds(false),
      m_bDeleteWhenIdle(false) {}

CHostResolver::~CHostResolver() {
    CloseHandle(m_hWake);
    CloseHandle(m_hIdle);
}

int CHostResolver::Initialize() { return 1; }

int CHostResolver::Reserved1() { return 0; }

int CHostResolver::Reserved2() { return 0; }

int CHostResolver::SetLookupHandler(IHostLookupHandler* pHandler, int nReserved) {
    EnterCriticalSection(&g_cs);
    m_pHandler = pHandler;
    LeaveCriticalSection(&g_cs);
    return 1;
}

namespace {

// The calling thread's mailbox, made on its first lookup; null when no
// window can be had (the worker then answers on its own thread).
HostMailbox* MailboxOfThisThread() {
    DWORD dwThread = GetCurrentThreadId();
    EnterCriticalSection(&g_cs);
    HostMailbox* pMailbox = FindMailbox(dwThread);
    bool bRegistered = g_bClassRegistered;
    LeaveCriticalSection(&g_cs);
    if (pMailbox != nullptr) {
        return pMailbox;
    }
    // Windows are made outside the lock: a window's creation may call
    // into user32 hooks, and only this thread adds its own mailbox.
    if (!bRegistered) {
        WNDCLASSA wc = {};
        // Each window gets our procedure once it is listed (Lookup): the
        // class itself never points into Sundry.
        wc.lpfnWndProc = &DefWindowProcA;
        wc.hInstance = g_hInstance;
        wc.lpszClassName = MAILBOX_CLASS;
        if (RegisterClassA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return nullptr;
        }
        EnterCriticalSection(&g_cs);
        g_bClassRegistered = true;
        LeaveCriticalSection(&g_cs);
    }
    HWND hWnd = CreateWindowExA(0, MAILBOX_CLASS, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, g_hInstance, nullptr);
    if (hWnd == nullptr) {
        return nullptr;
    }
    pMailbox = new (std::nothrow) HostMailbox{dwThread, hWnd, {}, {}};
    if (pMailbox == nullptr) {
        DestroyWindow(hWnd);
        return nullptr;
    }
    return pMailbox;
}

}  // namespace

int CHostResolver::Lookup(const char* pszHost) {
    HostMailbox* pMailbox = MailboxOfThisThread();
    // Taken outside the lock (the loader's lock may be held by a thread
    // that waits for ours in ThreadDetach); let go below if not needed.
    HMODULE hSelfRef = nullptr;
    EnterCriticalSection(&g_cs);
    bool bNeedThread = m_hThread == nullptr && !m_bReleased;
    LeaveCriticalSection(&g_cs);
    if (bNeedThread && !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                           reinterpret_cast<LPCSTR>(&ResolverLookupCount), &hSelfRef)) {
        hSelfRef = nullptr;
    }

    EnterCriticalSection(&g_cs);
    if (pMailbox != nullptr && FindMailbox(pMailbox->dwThread) == nullptr) {
        g_mailboxes.push_back(pMailbox);
        // The window's procedure is ours from now on; until then nothing
        // could be posted to it.
        SetWindowLongPtrA(pMailbox->hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CHostResolver::MailboxProc));
    }
    int nResult = 0;
    if (m_bReleased) {
        nResult = 0;  // a handler that released us inside its callback asks again
    } else if (m_hThread == nullptr && hSelfRef == nullptr) {
        nResult = 0;
    } else {
        if (m_hThread == nullptr) {
            // The worker holds Sundry.dll loaded until it has left its code,
            // even when it outlives the object factory's reference.
            m_hThread = CreateThread(nullptr, 0, &CHostResolver::ThreadMain, this, CREATE_SUSPENDED, &m_dwThreadId);
            if (m_hThread != nullptr) {
                m_hSelfRef = hSelfRef;
                hSelfRef = nullptr;
                ResumeThread(m_hThread);
            }
        }
        if (m_hThread != nullptr) {
            m_requests.push_back(Request{pszHost == nullptr, pszHost != nullptr ? pszHost : "",
                                         pMailbox != nullptr ? pMailbox->dwThread : 0});
            nResult = 1;
        }
    }
    LeaveCriticalSection(&g_cs);
    if (hSelfRef != nullptr) {
        FreeLibrary(hSelfRef);
    }
    if (nResult == 0) {
        return 0;
    }
    SetEvent(m_hWake);
    return static_cast<int>(InterlockedCompareExchange(&g_nLookupResult, 0, 0));
}

void CHostResolver::Release() {
    DWORD dwThread = GetCurrentThreadId();
    EnterCriticalSection(&g_cs);
    m_bReleased = true;
    m_requests.clear();
    m_pHandler = nullptr;
    // Answers still waiting in a mailbox are dropped: none may follow.
    for (HostMailbox* pMailbox : g_mailboxes) {
        std::deque<Delivery>& queue = pMailbox->queue;
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [this](const Delivery& d) { return d.pResolver == this; }),
                    queue.end());
    }
    HANDLE hThread = m_hThread;
    bool bOnWorker = hThread != nullptr && dwThread == m_dwThreadId;
    m_bWorkerEnds = bOnWorker;
    LeaveCriticalSection(&g_cs);
    SetEvent(m_hWake);

    if (bOnWorker) {
        return;  // inside a worker's callback: the worker ends the object after it returns
    }
    if (hThread != nullptr) {
        // Waits for the worker's WSACleanup (and a worker's callback in progress).
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
        EnterCriticalSection(&g_cs);
        m_hThread = nullptr;
        LeaveCriticalSection(&g_cs);
    }
    EndWhenIdle();
}

void CHostResolver::EndWhenIdle() {
    DWORD dwThread = GetCurrentThreadId();
    EnterCriticalSection(&g_cs);
    HostMailbox* pMailbox = FindMailbox(dwThread);
    bool bInsideOwnCallback =
        pMailbox != nullptr &&
        std::find(pMailbox->delivering.begin(), pMailbox->delivering.end(), this) != pMailbox->delivering.end();
    if (m_nDelivering > 0 && bInsideOwnCallback) {
        m_bDeleteWhenIdle = true;  // the callback's end on this thread ends us
        LeaveCriticalSection(&g_cs);
        return;
    }
    LeaveCriticalSection(&g_cs);
    // A callback on another thread: its handler is valid until it returns.
    WaitForSingleObject(m_hIdle, INFINITE);
    delete this;
}

LRESULT CALLBACK CHostResolver::MailboxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg != WM_HOSTKIT_ANSWER) {
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
    EnterCriticalSection(&g_cs);
    HostMailbox* pMailbox = FindMailbox(GetCurrentThreadId());
    LeaveCriticalSection(&g_cs);
    if (pMailbox != nullptr) {
        DeliverOne(pMailbox);
    }
    return 0;
}

void CHostResolver::DeliverOne(HostMailbox* pMailbox) {
    EnterCriticalSection(&g_cs);
    if (pMailbox->queue.empty()) {
        LeaveCriticalSection(&g_cs);
        return;  // its answer was dropped by a release
    }
    Delivery delivery = std::move(pMailbox->queue.front());
    pMailbox->queue.pop_front();
    CHostResolver* pResolver = delivery.pResolver;  // alive: a release drops its queued answers first
    IHostLookupHandler* pHandler = pResolver->m_pHandler;
    ++pResolver->m_nDelivering;
    ResetEvent(pResolver->m_hIdle);
    pMailbox->delivering.push_back(pResolver);
    LeaveCriticalSection(&g_cs);

    // The handler may look up again, release the resolver, or pump
    // messages (answers nested here are delivered in turn).
    if (pHandler != nullptr) {
        if (delivery.bSuccess) {
            pHandler->OnHostLookupSuccess(delivery.ips.empty() ? nullptr : delivery.ips.data(),
                                          static_cast<int>(delivery.ips.size()));
        } else {
            pHandler->OnHostLookupFail(delivery.nError);
        }
    }

    EnterCriticalSection(&g_cs);
    std::vector<CHostResolver*>& delivering = pMailbox->delivering;
    delivering.erase(std::find(delivering.rbegin(), delivering.rend(), pResolver).base() - 1);
    bool bDelete = false;
    if (--pResolver->m_nDelivering == 0) {
        SetEvent(pResolver->m_hIdle);
        bDelete = pResolver->m_bDeleteWhenIdle;
    }
    LeaveCriticalSection(&g_cs);
    if (bDelete) {
        delete pResolver;
    }
}

DWORD WINAPI CHostResolver::ThreadMain(void* pParam) {
    CHostResolver* pThis = static_cast<CHostResolver*>(pParam);
    HMODULE hSelfRef = pThis->m_hSelfRef;
    pThis->Run();  // may end the object
    FreeLibraryAndExitThread(hSelfRef, 0);
    return 0;
}

void CHostResolver::Run() {
    // Our own start-up, whatever the host did: balanced before the worker ends.
    WSADATA wsaData;
    int nStartupError = WSAStartup(MAKEWORD(2, 2), &wsaData);

    for (;;) {
        EnterCriticalSection(&g_cs);
        while (!m_bReleased && m_requests.empty()) {
            LeaveCriticalSection(&g_cs);
            WaitForSingleObject(m_hWake, INFINITE);
            EnterCriticalSection(&g_cs);
        }
        if (m_bReleased) {
            LeaveCriticalSection(&g_cs);
            break;
        }
        Request request = m_requests.front();
        m_requests.pop_front();
        LeaveCriticalSection(&g_cs);

        Answer(request, nStartupError);
    }

    if (nStartupError == 0) {
        WSACleanup();
    }
    EnterCriticalSection(&g_cs);
    bool bWorkerEnds = m_bWorkerEnds;
    LeaveCriticalSection(&g_cs);
    if (bWorkerEnds) {
        CloseHandle(m_hThread);
        EnterCriticalSection(&g_cs);
        m_hThread = nullptr;
        LeaveCriticalSection(&g_cs);
        EndWhenIdle();
    }
}

void CHostResolver::Answer(const Request& request, int nStartupError) {
    Outcome outcome = request.bNullHost ? Outcome{false, {}, WSAEINVAL}
                                        : Resolve(request.strHost.c_str(), nStartupError);

    EnterCriticalSection(&g_cs);
    if (m_bReleased) {
        LeaveCriticalSection(&g_cs);
        return;
    }
    InterlockedIncrement(&g_nLookupCount);
    if (request.dwAskingThread != 0) {
        HostMailbox* pMailbox = FindMailbox(request.dwAskingThread);
        if (pMailbox == nullptr) {
            LeaveCriticalSection(&g_cs);
            return;  // the thread that asked has ended
        }
        pMailbox->queue.push_back(Delivery{this, outcome.bSuccess, outcome.ips, outcome.nError});
        // Posted inside the lock: the window cannot be destroyed meanwhile.
        if (PostMessageA(pMailbox->hWnd, WM_HOSTKIT_ANSWER, 0, 0)) {
            LeaveCriticalSection(&g_cs);
            return;
        }
        pMailbox->queue.pop_back();  // the thread's queue refused it: answered from here
    }
    // No mailbox for the thread that asked: the answer comes on this thread.
    // Release from another thread waits for this thread, so the handler
    // stays valid through the call.
    IHostLookupHandler* pHandler = m_pHandler;
    LeaveCriticalSection(&g_cs);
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
