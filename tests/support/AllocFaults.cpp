/*
 * Makes chosen heap allocations inside a loaded module fail, then drives one network object
 * through its whole life to see how it copes. Replacement malloc, calloc and realloc ask one
 * shared counter whether the current call should return null, and otherwise pass it to the
 * originals. LiveWithFault runs the steps create object, create, connect and wait for events,
 * arming the counter for at most one of them. It then disconnects, waits for the worker to end and
 * releases the object. A loopback listener that accepts and closes at once acts as either the
 * server or the proxy.
 */
#include "tests/support/AllocFaults.h"

#include <string.h>

#include "tests/support/Loopback.h"
#include "tests/support/Pump.h"

namespace strandtest {

namespace {

typedef void*(__cdecl* PFN_MALLOC)(size_t);
typedef void*(__cdecl* PFN_CALLOC)(size_t, size_t);
typedef void*(__cdecl* PFN_REALLOC)(void*, size_t);

PFN_MALLOC g_pfnMalloc = nullptr;
PFN_CALLOC g_pfnCalloc = nullptr;
PFN_REALLOC g_pfnRealloc = nullptr;

// Set by the arming thread before g_dwArmedThread; counted by whichever
// threads are armed, several at once when the other threads are.
volatile DWORD g_dwArmedThread = 0;
// Inverts the thread test: false selects the thread in g_dwArmedThread, true selects every thread
// except that one.
volatile bool g_bOtherThreads = false;
long g_nNth = 0;
bool g_bOnward = false;
volatile LONG g_nCalls = 0;
volatile LONG g_nFailed = 0;

// Decides the fate of one allocation and counts it if its thread is selected. With g_nNth 3, calls
// 1 and 2 pass, call 3 fails and call 4 passes again, unless g_bOnward is set, when 4 and later
// fail too. With g_nNth 0 nothing fails, so the run only counts allocations.
bool FailThisOne()
{
    DWORD dwArmed = g_dwArmedThread;
    // The armed thread gives true on the left, so it is skipped when g_bOtherThreads is true;
    // other threads give false and are skipped when it is false.
    if (dwArmed == 0 || (dwArmed == GetCurrentThreadId()) == g_bOtherThreads) {
        return false;
    }
    long n = InterlockedIncrement(&g_nCalls);
    bool bFail = g_nNth != 0 && (n == g_nNth || (g_bOnward && n > g_nNth));
    if (bFail) {
        InterlockedIncrement(&g_nFailed);
    }
    return bFail;
}

void* __cdecl FaultMalloc(size_t n) { return FailThisOne() ? nullptr : g_pfnMalloc(n); }
void* __cdecl FaultCalloc(size_t n, size_t size) { return FailThisOne() ? nullptr : g_pfnCalloc(n, size); }
void* __cdecl FaultRealloc(void* p, size_t n) { return FailThisOne() ? nullptr : g_pfnRealloc(p, n); }

const DWORD kOutcomeTimeoutMs = 10000;

// Counts outcomes from callbacks. A connection that succeeds and is then closed by the peer adds 2
// to events but 1 to successes, so events may exceed one.
class LifeHandler : public INetEventHandler {
public:
    LifeHandler() : events(0), successes(0) {}
    int Initialize() { return 1; }
    int OnConnectSuccess() { InterlockedIncrement(&successes); InterlockedIncrement(&events); return 1; }
    int OnConnectFail(int) { InterlockedIncrement(&events); return 1; }
    int OnReceived(const char*, int) { return 1; }
    // A tunnel whose proxy hangs up before answering may say so as a close.
    int OnClosed(int) { InterlockedIncrement(&events); return 1; }
    volatile LONG events;
    volatile LONG successes;
};

bool IsTunnel(unsigned int nType) { return nType == OBJTYPE_HTTP_PROXY || nType == OBJTYPE_SOCK5_PROXY; }

}  // namespace

CrtAllocFaults::CrtAllocFaults(HMODULE hStrand)
    : m_malloc(hStrand, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&FaultMalloc)),
      m_calloc(hStrand, "msvcrt.dll", "calloc", reinterpret_cast<void*>(&FaultCalloc)),
      m_realloc(hStrand, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&FaultRealloc))
{
    // The replacements are plain functions with no instance to consult, so they reach the
    // originals through these globals.
    g_pfnMalloc = reinterpret_cast<PFN_MALLOC>(m_malloc.Original());
    g_pfnCalloc = reinterpret_cast<PFN_CALLOC>(m_calloc.Original());
    g_pfnRealloc = reinterpret_cast<PFN_REALLOC>(m_realloc.Original());
}

CrtAllocFaults::~CrtAllocFaults() { Disarm(); }

bool CrtAllocFaults::Applied() const { return m_malloc.Applied() && m_calloc.Applied() && m_realloc.Applied(); }

void CrtAllocFaults::Arm(long nth, bool bOnward)
{
    // Zero switches counting off while the settings change. The thread id is stored last, after
    // the barrier, so a thread that sees it also finds the new settings.
    g_dwArmedThread = 0;
    g_nNth = nth;
    g_bOnward = bOnward;
    g_nCalls = 0;
    g_nFailed = 0;
    g_bOtherThreads = false;
    MemoryBarrier();
    g_dwArmedThread = GetCurrentThreadId();
}

void CrtAllocFaults::ArmOtherThreads(long nth, bool bOnward)
{
    // Arm resets the counters but selects the calling thread, so the selection is cleared again
    // before it is inverted.
    Arm(nth, bOnward);
    g_dwArmedThread = 0;
    g_bOtherThreads = true;
    MemoryBarrier();
    g_dwArmedThread = GetCurrentThreadId();
}

// Leaves the counters alone, so Calls and Failed can still be read afterwards.
void CrtAllocFaults::Disarm() { g_dwArmedThread = 0; }

long CrtAllocFaults::Calls() const { return g_nCalls; }

long CrtAllocFaults::Failed() const { return g_nFailed; }

AcceptAndClose::AcceptAndClose() : m_listen(INVALID_SOCKET), m_port(0), m_thread(nullptr)
{
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
    m_listen = ListenLoopback(SOCK_STREAM, &m_port, SOMAXCONN);
    m_thread = CreateThread(nullptr, 0, Loop, this, 0, nullptr);
}

AcceptAndClose::~AcceptAndClose()
{
    // Closing the listener makes the blocked accept fail, which ends Loop; without it the wait
    // below would never return.
    closesocket(m_listen);
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    WSACleanup();
}

DWORD WINAPI AcceptAndClose::Loop(LPVOID pArg)
{
    AcceptAndClose* pSelf = static_cast<AcceptAndClose*>(pArg);
    for (;;) {
        SOCKET s = accept(pSelf->m_listen, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            return 0;
        }
        closesocket(s);
    }
}

const char* StepName(int nStep)
{
    switch (nStep) {
    case STEP_CREATE_OBJECT:
        return "CreateObject";
    case STEP_CREATE:
        return "Create";
    case STEP_CONNECT:
        return "Connect";
    case STEP_EVENTS:
        return "events";
    default:
        return "?";
    }
}

bool PumpUntilSet(const volatile int* pDone, DWORD timeoutMs)
{
    // The lambda captures nothing, so it converts to a plain function pointer; the flag travels as
    // void* and regains its volatile qualifier here.
    auto isSet = [](void* pFlag) { return *static_cast<const volatile int*>(pFlag) != 0; };
    return PumpWhileNot(isSet, const_cast<int*>(pDone), timeoutMs);
}

namespace {

// Runs one step with the fault armed when it is the armed one.
class StepRun {
public:
    StepRun(CrtAllocFaults& faults, LifeOutcome& out, int nStep, int armed, long nth, bool bOnward)
        : m_faults(faults), m_out(out), m_nStep(nStep), m_bArmed(nStep == armed)
    {
        if (m_bArmed) {
            m_faults.Arm(nth, bOnward);
        }
    }
    ~StepRun()
    {
        if (m_bArmed) {
            m_faults.Disarm();
            m_out.calls[m_nStep] = m_faults.Calls();
            m_out.failed += m_faults.Failed();
        }
    }

private:
    CrtAllocFaults& m_faults;
    LifeOutcome& m_out;
    int m_nStep;
    bool m_bArmed;
};

// Polls until the object says its worker has ended.
bool WaitWorkerEnd(INetSocket* pObject)
{
    DWORD dwStart = GetTickCount();
    for (;;) {
        if (pObject->IsThreadQuit() == 1) {
            return true;
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (GetTickCount() - dwStart >= kOutcomeTimeoutMs) {
            return false;
        }
        PumpWhileNot(nullptr, nullptr, 5);
    }
}

}  // namespace

// Leaves fault null when the object behaved acceptably: a refusal counts as a fault only if no
// allocation was made to fail. If armed matches no step, the life runs without injected failures.
LifeOutcome LiveWithFault(HMODULE hStrand, CrtAllocFaults& faults, unsigned int nType, int armed, long nth,
                          bool bOnward, const AcceptAndClose& peer)
{
    LifeOutcome out;
    memset(&out, 0, sizeof(out));
    typedef INetSocket*(__cdecl * PFN_CREATE_OBJECT)(unsigned int);
    PFN_CREATE_OBJECT pfnCreateObject =
        reinterpret_cast<PFN_CREATE_OBJECT>(reinterpret_cast<void*>(GetProcAddress(hStrand, "CreateObject")));
    if (pfnCreateObject == nullptr) {
        out.fault = "Strand.dll has no CreateObject";
        return out;
    }

    INetSocket* pObject = nullptr;
    {
        StepRun run(faults, out, STEP_CREATE_OBJECT, armed, nth, bOnward);
        pObject = pfnCreateObject(nType);
    }
    if (pObject == nullptr) {
        out.fault = out.failed == 0 ? "CreateObject gave null with no allocation failed" : nullptr;
        return out;
    }
    out.made = true;

    // The object receives a pointer to this local, so each later return path calls Release before
    // the handler goes out of scope.
    LifeHandler handler;
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    strcpy(info.szProxyHost, "127.0.0.1");
    info.ushProxyPort = peer.Port();
    {
        StepRun run(faults, out, STEP_CREATE, armed, nth, bOnward);
        out.created = pObject->Create(IsTunnel(nType) ? &info : nullptr, &handler);
    }
    if (out.created != 1) {
        out.fault = out.failed == 0 ? "Create refused with no allocation failed" : nullptr;
        pObject->Release();
        return out;
    }

    char szHost[] = "127.0.0.1";
    {
        StepRun run(faults, out, STEP_CONNECT, armed, nth, bOnward);
        // For a tunnel, the peer is the proxy and port 80 is merely the target asked for; the peer
        // hangs up without answering.
        out.connectResult = pObject->Connect(szHost, IsTunnel(nType) ? 80 : peer.Port());
    }
    if (out.connectResult == 1) {
        StepRun run(faults, out, STEP_EVENTS, armed, nth, bOnward);
        if (!PumpUntilSet(reinterpret_cast<const volatile int*>(&handler.events), kOutcomeTimeoutMs)) {
            out.fault = "Connect said 1 but no event came";
        }
    } else if (out.failed == 0) {
        out.fault = "Connect refused with no allocation failed";
    }
    out.outcomes = handler.events;
    out.successes = handler.successes;

    pObject->Disconnect();
    // An earlier fault is kept, since it is nearer the cause than a worker that fails to end.
    if (!WaitWorkerEnd(pObject) && out.fault == nullptr) {
        out.fault = "IsThreadQuit never said 1";
    }
    pObject->Release();
    return out;
}

}  // namespace strandtest
