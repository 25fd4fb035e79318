// Receive throughput and small-message echo of the threaded TCP client,
// side by side in one run with rounds alternating:
//  - Strand's CNetClient (CreateObject(OBJTYPE_TCP_CLIENT) of Strand.dll);
//  - a reference that makes only the calls the receive road needs per
//    chunk: a worker doing select on its one socket, one recv of 10240
//    bytes, one MemoryFactory block with a copy, one PostMessageA to a
//    hidden window of its own, and on this thread one dispatch that hands
//    the bytes over and frees the block;
//  - a plain blocking recv loop on this thread.
// Variants of the reference that each add one thing the client does on top
// (wake socket in the read set, a separate 24-byte event block, zeroing the
// buffer, the guarded post, the registry lock at dispatch, the long select
// time-out) show what each of them costs; one adds them all. Two more take
// things away: the process heap in place of the host's MemoryFactory, and a
// select before each recv of the plain loop, the cost of the wait alone.
// --quick leaves the variants out. With STRAND_PORT_ECHO_TCP set, the echo
// is also measured against that peer.
// Every contender hands each chunk to the same check against the sent
// pattern, so a lost or reordered byte fails the round.
#include <winsock2.h>
#include <windows.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/HostInterfaces.h"
#include "module/NetInterfaces.h"

namespace {

const size_t kStreamBytes = 256u << 20;  // per throughput round
const int kRecvSize = 10240;              // the worker's receive buffer
const int kEchoMessage = 64;
const int kEchoTrips = 3000;
const int kRounds = 5;
const UINT WM_REF_CHUNK = WM_APP + 0x31;

// ---- the host kit and Strand.dll, loaded as a host loads them ----

typedef INetSocket*(__cdecl* PFN_CREATE_OBJECT)(unsigned int);
typedef long(__cdecl* PFN_COUNT)();

PFN_CREATE_OBJECT g_pfnCreate = nullptr;
IMemoryFactory* g_pMemory = nullptr;
PFN_COUNT g_pfnLiveBlocks = nullptr;
PFN_COUNT g_pfnBadFrees = nullptr;

std::string ProgramDir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

bool LoadHost()
{
    const std::string dir = ProgramDir();
    HMODULE objhost = LoadLibraryA((dir + "Objhost.dll").c_str());
    LoadLibraryA((dir + "Sundry.dll").c_str());
    HMODULE strand = LoadLibraryA((dir + "Strand.dll").c_str());
    if (objhost == nullptr || strand == nullptr) return false;
    auto getFactory = reinterpret_cast<PFN_GET_FACTORY>(reinterpret_cast<void*>(GetProcAddress(objhost, "GetFactory")));
    g_pfnCreate = reinterpret_cast<PFN_CREATE_OBJECT>(reinterpret_cast<void*>(GetProcAddress(strand, "CreateObject")));
    g_pfnLiveBlocks = reinterpret_cast<PFN_COUNT>(reinterpret_cast<void*>(GetProcAddress(objhost, "ObjhostLiveBlocks")));
    g_pfnBadFrees = reinterpret_cast<PFN_COUNT>(reinterpret_cast<void*>(GetProcAddress(objhost, "ObjhostBadFrees")));
    if (getFactory == nullptr || g_pfnCreate == nullptr) return false;
    g_pMemory = static_cast<IMemoryFactory*>(getFactory(KIND_MEMORY_FACTORY));
    return g_pMemory != nullptr;
}

double Now()
{
    static LARGE_INTEGER freq;
    if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

// The owner's pump. After a batch it looks at the work first and waits only
// when there is more to come; MWMO_INPUTAVAILABLE makes the wait return for
// messages that were already queued, not only for ones that arrive later.
// Waits of the timed pumps that ran to their time-out: with the check
// before each wait there are none while work is under way.
long g_nIdleWaits = 0;

template <typename Done>
bool PumpUntil(Done done, DWORD timeoutMs = 60000, bool bCountIdle = false)
{
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done()) return true;
        if (GetTickCount() - start > timeoutMs) return false;
        if (MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_TIMEOUT && bCountIdle) {
            ++g_nIdleWaits;
        }
    }
}

// ---- the bytes: a repeating pattern, laid out twice so that any chunk
// of up to one period can be compared in one memcmp ----

const size_t kPeriod = 65536;
std::vector<char> g_pattern;

void MakePattern()
{
    g_pattern.resize(2 * kPeriod);
    unsigned x = 2463534242u;
    for (size_t i = 0; i < kPeriod; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        g_pattern[i] = g_pattern[i + kPeriod] = static_cast<char>(x);
    }
}

// What every contender does with each chunk it is handed.
struct Sink {
    size_t nReceived = 0;
    size_t nChunks = 0;
    bool bSame = true;
    void Take(const char* p, int n)
    {
        bSame = bSame && n > 0 && memcmp(p, g_pattern.data() + nReceived % kPeriod, static_cast<size_t>(n)) == 0;
        nReceived += static_cast<size_t>(n);
        ++nChunks;
    }
};

SOCKET ListenLoopback(USHORT* pPort)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    *pPort = ntohs(a.sin_port);
    return s;
}

SOCKET ConnectLoopback(USHORT port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// ---- the servers: one that streams kStreamBytes to each connection and
// closes, one that echoes; each serves its connections one at a time ----

struct Server {
    SOCKET listener = INVALID_SOCKET;
    USHORT port = 0;
    HANDLE thread = nullptr;
    bool bEcho = false;

    explicit Server(bool echo) : bEcho(echo)
    {
        listener = ListenLoopback(&port);
        if (listener != INVALID_SOCKET) thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Server()
    {
        closesocket(listener);
        if (thread != nullptr) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
    static DWORD WINAPI Run(LPVOID p)
    {
        auto* self = static_cast<Server*>(p);
        for (;;) {
            SOCKET s = accept(self->listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return 0;
            if (self->bEcho) {
                Echo(s);
            } else {
                Stream(s);
            }
            closesocket(s);
        }
    }
    static void Stream(SOCKET s)
    {
        size_t sent = 0;
        while (sent < kStreamBytes) {
            int n = static_cast<int>(std::min(kPeriod, kStreamBytes - sent));
            int k = send(s, g_pattern.data() + sent % kPeriod, n, 0);
            if (k <= 0) return;
            sent += static_cast<size_t>(k);
        }
        shutdown(s, SD_SEND);
    }
    static void Echo(SOCKET s)
    {
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        char buf[4096];
        for (;;) {
            int k = recv(s, buf, sizeof(buf), 0);
            if (k <= 0) return;
            for (int at = 0; at < k;) {
                int m = send(s, buf + at, k - at, 0);
                if (m <= 0) return;
                at += m;
            }
        }
    }
};

// ---- Strand's client ----

class StrandHandler : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        bOpen = true;
        if (pEcho != nullptr) SendEcho();
        return 1;
    }
    int OnConnectFail(int) override
    {
        bEnded = true;
        return 1;
    }
    int OnReceived(const char* pData, int nLen) override
    {
        sink.Take(pData, nLen);
        if (pEcho != nullptr && sink.nReceived == static_cast<size_t>(nTrips + 1) * kEchoMessage) {
            if (++nTrips == kEchoTrips) {
                bEnded = true;
            } else {
                SendEcho();
            }
        }
        return 1;
    }
    int OnClosed(int) override
    {
        bEnded = true;
        return 1;
    }
    void SendEcho()
    {
        if (pSocket->Send(g_pattern.data() + (static_cast<size_t>(nTrips) * kEchoMessage) % kPeriod, kEchoMessage) != 1) {
            bEnded = true;
        }
    }

    INetSocket* pSocket = nullptr;
    const void* pEcho = nullptr;  // set for the echo exchange
    int nTrips = 0;
    bool bOpen = false;
    bool bEnded = false;
    Sink sink;
};

// Seconds from Connect to the end, or -1 when the bytes were not all right.
double StrandRound(USHORT port, bool echo, Sink* pSink)
{
    INetSocket* pClient = g_pfnCreate(OBJTYPE_TCP_CLIENT);
    if (pClient == nullptr) return -1;
    StrandHandler handler;
    handler.pSocket = pClient;
    handler.pEcho = echo ? &handler : nullptr;
    double t0 = Now();
    bool ok = pClient->Create(nullptr, &handler) == 1 && pClient->Connect(htonl(INADDR_LOOPBACK), port) == 1 &&
              PumpUntil([&] { return handler.bEnded; }, 60000, true);
    double t1 = Now();
    pClient->Disconnect();
    PumpUntil([&] { return pClient->IsThreadQuit() == 1; }, 10000);
    pClient->Release();
    *pSink = handler.sink;
    return ok && handler.bOpen ? t1 - t0 : -1;
}

// ---- the reference ----

// What the reference adds on top of the bare road, one switch per thing
// that Strand's client does per chunk.
struct RefExtras {
    bool bWake = false;          // a second (UDP) socket in every read set
    bool bEventBlock = false;    // a 24-byte block besides the data block
    bool bZero = false;          // the 10240-byte buffer zeroed before each recv
    bool bGuardedPost = false;   // IsWindow and a critical section around the post
    bool bDispatchLock = false;  // a lock and a registry search at dispatch
    bool bLongTimeout = false;   // a select time-out of 1 s instead of 500 us
    bool bProcessHeap = false;   // HeapAlloc in place of the host's MemoryFactory (less, not more)
};

struct RefEventBlock {
    void* pClient;
    int bConnected, bRecvEvent, bClosed;
    char* pData;
    int nDataLen;
};

CRITICAL_SECTION g_csRefRegistry;
std::vector<void*> g_refRegistry;

class RefClient {
public:
    RefClient(const RefExtras& extras, bool echo) : m_extras(extras), m_bEcho(echo)
    {
        InitializeCriticalSection(&m_csPost);
        m_hWnd = CreateWindowExA(0, "ThroughputRefWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        EnterCriticalSection(&g_csRefRegistry);
        g_refRegistry.push_back(this);
        LeaveCriticalSection(&g_csRefRegistry);
    }
    ~RefClient()
    {
        m_bExit = 1;
        if (m_hWake != INVALID_SOCKET) {
            sendto(m_hWake, "x", 1, 0, reinterpret_cast<const sockaddr*>(&m_wakeAddr), sizeof(m_wakeAddr));
        }
        if (m_hThread != nullptr) {
            WaitForSingleObject(m_hThread, INFINITE);
            CloseHandle(m_hThread);
        }
        EnterCriticalSection(&g_csRefRegistry);
        g_refRegistry.erase(std::find(g_refRegistry.begin(), g_refRegistry.end(), this));
        LeaveCriticalSection(&g_csRefRegistry);
        MSG msg;
        while (PeekMessageA(&msg, m_hWnd, WM_REF_CHUNK, WM_REF_CHUNK, PM_REMOVE)) DispatchMessageA(&msg);
        DestroyWindow(m_hWnd);
        if (m_hSocket != INVALID_SOCKET) closesocket(m_hSocket);
        if (m_hWake != INVALID_SOCKET) closesocket(m_hWake);
        DeleteCriticalSection(&m_csPost);
    }

    static void RegisterWindowClass()
    {
        WNDCLASSA wc{};
        wc.lpfnWndProc = WndProc;
        wc.lpszClassName = "ThroughputRefWindow";
        RegisterClassA(&wc);
    }

    bool Start(USHORT port)
    {
        m_hSocket = ConnectLoopback(port);
        if (m_hSocket == INVALID_SOCKET) return false;
        if (m_extras.bWake) {
            m_hWake = socket(AF_INET, SOCK_DGRAM, 0);
            m_wakeAddr.sin_family = AF_INET;
            m_wakeAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int len = sizeof(m_wakeAddr);
            bind(m_hWake, reinterpret_cast<sockaddr*>(&m_wakeAddr), sizeof(m_wakeAddr));
            getsockname(m_hWake, reinterpret_cast<sockaddr*>(&m_wakeAddr), &len);
        }
        m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Worker, this, 0, nullptr));
        if (m_bEcho) SendEcho();
        return m_hThread != nullptr;
    }

    bool bEnded = false;
    int nTrips = 0;
    Sink sink;

private:
    void SendEcho()
    {
        const char* p = g_pattern.data() + (static_cast<size_t>(nTrips) * kEchoMessage) % kPeriod;
        if (send(m_hSocket, p, kEchoMessage, 0) != kEchoMessage) bEnded = true;
    }

    void* Alloc(unsigned n)
    {
        return m_extras.bProcessHeap ? HeapAlloc(GetProcessHeap(), 0, n) : g_pMemory->Alloc(nullptr, n);
    }
    void Free(void* p)
    {
        if (m_extras.bProcessHeap) {
            HeapFree(GetProcessHeap(), 0, p);
        } else {
            g_pMemory->Free(p);
        }
    }

    void Post(char* pData, int nLen)
    {
        WPARAM wParam = reinterpret_cast<WPARAM>(pData);
        if (m_extras.bEventBlock) {
            auto* pBlock = static_cast<RefEventBlock*>(Alloc(sizeof(RefEventBlock)));
            memset(pBlock, 0, sizeof(*pBlock));
            pBlock->pClient = this;
            pBlock->bRecvEvent = 1;
            pBlock->bClosed = pData == nullptr;
            pBlock->pData = pData;
            pBlock->nDataLen = nLen;
            wParam = reinterpret_cast<WPARAM>(pBlock);
        }
        if (m_extras.bGuardedPost) {
            EnterCriticalSection(&m_csPost);
            if (IsWindow(m_hWnd)) PostMessageA(m_hWnd, WM_REF_CHUNK, wParam, nLen);
            LeaveCriticalSection(&m_csPost);
        } else {
            PostMessageA(m_hWnd, WM_REF_CHUNK, wParam, nLen);
        }
    }

    static unsigned __stdcall Worker(void* p)
    {
        auto* self = static_cast<RefClient*>(p);
        char buffer[kRecvSize];
        memset(buffer, 0, sizeof(buffer));
        for (;;) {
            fd_set readSet;
            FD_ZERO(&readSet);
            FD_SET(self->m_hSocket, &readSet);
            if (self->m_hWake != INVALID_SOCKET) FD_SET(self->m_hWake, &readSet);
            timeval timeout = self->m_extras.bLongTimeout ? timeval{1, 0} : timeval{0, 500};
            int nReady = select(0, &readSet, nullptr, nullptr, &timeout);
            if (self->m_bExit.load()) break;
            if (nReady <= 0 || !FD_ISSET(self->m_hSocket, &readSet)) continue;
            if (self->m_extras.bZero) memset(buffer, 0, sizeof(buffer));
            int n = recv(self->m_hSocket, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                self->Post(nullptr, 0);
                break;
            }
            char* pData = static_cast<char*>(self->Alloc(static_cast<unsigned>(n)));
            if (pData == nullptr) {
                self->Post(nullptr, 0);
                break;
            }
            memcpy(pData, buffer, static_cast<size_t>(n));
            self->Post(pData, n);
        }
        return 0;
    }

    void Dispatch(WPARAM wParam, int nLen)
    {
        char* pData = reinterpret_cast<char*>(wParam);
        RefEventBlock* pBlock = nullptr;
        if (m_extras.bEventBlock) {
            pBlock = reinterpret_cast<RefEventBlock*>(wParam);
            pData = pBlock->pData;
        }
        if (pData == nullptr) {
            bEnded = true;
        } else {
            sink.Take(pData, nLen);
            if (m_bEcho && sink.nReceived == static_cast<size_t>(nTrips + 1) * kEchoMessage) {
                if (++nTrips == kEchoTrips) {
                    bEnded = true;
                } else {
                    SendEcho();
                }
            }
            Free(pData);
        }
        if (pBlock != nullptr) Free(pBlock);
    }

    static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        if (uMsg != WM_REF_CHUNK) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
        auto* self = reinterpret_cast<RefClient*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
        if (self->m_extras.bDispatchLock) {
            EnterCriticalSection(&g_csRefRegistry);
            if (std::find(g_refRegistry.begin(), g_refRegistry.end(), self) != g_refRegistry.end()) {
                self->Dispatch(wParam, static_cast<int>(lParam));
            }
            LeaveCriticalSection(&g_csRefRegistry);
        } else {
            self->Dispatch(wParam, static_cast<int>(lParam));
        }
        return 0;
    }

    RefExtras m_extras;
    bool m_bEcho;
    HWND m_hWnd = nullptr;
    SOCKET m_hSocket = INVALID_SOCKET;
    SOCKET m_hWake = INVALID_SOCKET;
    sockaddr_in m_wakeAddr{};
    HANDLE m_hThread = nullptr;
    std::atomic<LONG> m_bExit{0};
    CRITICAL_SECTION m_csPost;
};

double RefRound(USHORT port, bool echo, const RefExtras& extras, Sink* pSink)
{
    double t0 = Now();
    auto* pClient = new RefClient(extras, echo);
    bool ok = pClient->Start(port) && PumpUntil([&] { return pClient->bEnded; }, 60000, true);
    double t1 = Now();
    *pSink = pClient->sink;
    delete pClient;
    return ok ? t1 - t0 : -1;
}

// ---- the plain blocking socket on this thread ----

// With bSelect, a select on the one socket before each recv: what the
// worker's wait costs by itself, without a thread or a window between.
int RecvAfterSelect(SOCKET s, char* p, int n, bool bSelect)
{
    if (bSelect) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(s, &readSet);
        if (select(0, &readSet, nullptr, nullptr, nullptr) != 1) return -1;
    }
    return recv(s, p, n, 0);
}

double PlainRound(USHORT port, bool echo, bool bSelect, Sink* pSink)
{
    double t0 = Now();
    SOCKET s = ConnectLoopback(port);
    if (s == INVALID_SOCKET) return -1;
    char buffer[kRecvSize];
    Sink sink;
    bool ok = true;
    if (!echo) {
        for (;;) {
            int n = RecvAfterSelect(s, buffer, sizeof(buffer), bSelect);
            if (n <= 0) break;
            sink.Take(buffer, n);
        }
    } else {
        for (int trip = 0; ok && trip < kEchoTrips; ++trip) {
            ok = send(s, g_pattern.data() + (static_cast<size_t>(trip) * kEchoMessage) % kPeriod, kEchoMessage, 0) ==
                 kEchoMessage;
            while (ok && sink.nReceived < static_cast<size_t>(trip + 1) * kEchoMessage) {
                int n = RecvAfterSelect(s, buffer, sizeof(buffer), bSelect);
                ok = n > 0;
                if (ok) sink.Take(buffer, n);
            }
        }
    }
    double t1 = Now();
    closesocket(s);
    *pSink = sink;
    return ok ? t1 - t0 : -1;
}

// ---- the table ----

struct Contender {
    const char* pszName;
    int nKind;  // 0 Strand, 1 reference, 2 plain, 3 plain with select
    RefExtras extras;
    std::vector<double> seconds;
    size_t nChunks = 0;
    bool bFailed = false;
};

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// (slowest - fastest) / median of the rounds: how far one round is to be trusted.
double Spread(const std::vector<double>& v)
{
    if (v.empty()) return 0;
    auto mm = std::minmax_element(v.begin(), v.end());
    return (*mm.second - *mm.first) / Median(v);
}

std::vector<Contender> MakeContenders(bool bProfile)
{
    std::vector<Contender> list;
    list.push_back({"Strand CNetClient", 0, {}, {}});
    list.push_back({"reference (the loop's calls only)", 1, {}, {}});
    list.push_back({"plain blocking recv loop", 2, {}, {}});
    if (!bProfile) return list;
    RefExtras e;
    e.bWake = true;
    list.push_back({"  ref + wake socket in read set", 1, e, {}});
    e = {};
    e.bEventBlock = true;
    list.push_back({"  ref + 24-byte event block", 1, e, {}});
    e = {};
    e.bZero = true;
    list.push_back({"  ref + buffer zeroed per recv", 1, e, {}});
    e = {};
    e.bGuardedPost = true;
    list.push_back({"  ref + IsWindow, lock at post", 1, e, {}});
    e = {};
    e.bDispatchLock = true;
    list.push_back({"  ref + registry lock at dispatch", 1, e, {}});
    e = {};
    e.bLongTimeout = true;
    list.push_back({"  ref + 1 s select time-out", 1, e, {}});
    e.bWake = e.bEventBlock = e.bZero = e.bGuardedPost = e.bDispatchLock = true;
    list.push_back({"  ref + all of the above", 1, e, {}});
    e = {};
    e.bProcessHeap = true;
    list.push_back({"  ref, process heap, no MemoryFactory", 1, e, {}});
    list.push_back({"  plain, select before each recv", 3, {}, {}});
    return list;
}

// Runs every contender kRounds times, the order turning each round.
bool Measure(std::vector<Contender>& list, USHORT port, bool echo, size_t nExpected)
{
    g_nIdleWaits = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < list.size(); ++i) {
            Contender& c = list[(i + static_cast<size_t>(round)) % list.size()];
            Sink sink;
            double s = c.nKind == 0 ? StrandRound(port, echo, &sink)
                     : c.nKind == 1 ? RefRound(port, echo, c.extras, &sink)
                                    : PlainRound(port, echo, c.nKind == 3, &sink);
            if (s < 0 || !sink.bSame || sink.nReceived != nExpected) {
                fprintf(stderr, "netclient_throughput_bench: %s: round %d failed (%u of %u bytes%s)\n", c.pszName, round,
                        static_cast<unsigned>(sink.nReceived), static_cast<unsigned>(nExpected),
                        sink.bSame ? "" : ", bytes differ");
                c.bFailed = true;
                continue;
            }
            c.seconds.push_back(s);
            c.nChunks += sink.nChunks;
        }
    }
    for (const Contender& c : list) {
        if (c.bFailed) return false;
    }
    return true;
}

void PrintThroughput(const std::vector<Contender>& list)
{
    const double strand = Median(list[0].seconds), ref = Median(list[1].seconds), plain = Median(list[2].seconds);
    printf("receive throughput, %u MiB per round, %d rounds alternating (medians)\n",
           static_cast<unsigned>(kStreamBytes >> 20), kRounds);
    printf("  %-36s %9s %9s %11s %9s %9s\n", "", "MiB/s", "s", "bytes/chunk", "spread", "vs ref");
    for (const Contender& c : list) {
        double s = Median(c.seconds);
        printf("  %-36s %9.1f %9.3f %11.0f %8.0f%% %9.3f\n", c.pszName, (kStreamBytes >> 20) / s, s,
               static_cast<double>(kStreamBytes) * kRounds / static_cast<double>(std::max<size_t>(c.nChunks, 1)),
               Spread(c.seconds) * 100, ref / s);
    }
    printf("  ratio Strand / reference (throughput): %.3f (target at least 0.9: %s)\n", ref / strand,
           ref / strand >= 0.9 ? "met" : "NOT met");
    printf("  ratio Strand / plain blocking recv loop (throughput): %.3f\n", plain / strand);
    printf("  pump waits that ran to their 100 ms time-out mid-transfer: %ld\n", g_nIdleWaits);
}

void PrintEcho(const std::vector<Contender>& list, const char* pszTarget)
{
    const double strand = Median(list[0].seconds), ref = Median(list[1].seconds), plain = Median(list[2].seconds);
    printf("echo round trips of %d bytes, %d per round, %s, %d rounds alternating (medians)\n", kEchoMessage, kEchoTrips,
           pszTarget, kRounds);
    printf("  %-36s %9s %9s %9s %9s\n", "", "us/trip", "s", "spread", "vs ref");
    for (const Contender& c : list) {
        double s = Median(c.seconds);
        printf("  %-36s %9.1f %9.3f %8.0f%% %9.3f\n", c.pszName, s / kEchoTrips * 1e6, s, Spread(c.seconds) * 100,
               s / ref);
    }
    printf("  ratio Strand / reference (time): %.3f (target at most 1.1: %s)\n", strand / ref,
           strand / ref <= 1.1 ? "met" : "NOT met");
    printf("  ratio Strand / plain blocking socket (time): %.3f\n", strand / plain);
    printf("  pump waits that ran to their 100 ms time-out mid-exchange: %ld\n", g_nIdleWaits);
}

}  // namespace

int main(int argc, char** argv)
{
    // --quick: only Strand, the reference and the plain loop.
    const bool bProfile = !(argc > 1 && strcmp(argv[1], "--quick") == 0);
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    if (!LoadHost()) {
        fprintf(stderr, "netclient_throughput_bench: cannot load the host kit and Strand.dll\n");
        return 1;
    }
    MakePattern();
    InitializeCriticalSection(&g_csRefRegistry);
    RefClient::RegisterWindowClass();
    int status = 0;
    {
        Server stream(false);
        std::vector<Contender> list = MakeContenders(bProfile);
        if (stream.listener == INVALID_SOCKET || !Measure(list, stream.port, false, kStreamBytes)) {
            status = 1;
        } else {
            PrintThroughput(list);
        }
    }
    {
        Server echo(true);
        std::vector<Contender> list = MakeContenders(bProfile);
        if (echo.listener == INVALID_SOCKET ||
            !Measure(list, echo.port, true, static_cast<size_t>(kEchoTrips) * kEchoMessage)) {
            status = 1;
        } else {
            PrintEcho(list, "in-process echo server");
        }
    }
    // socat's echo peer, when the run started it.
    const char* pszPeer = getenv("STRAND_PORT_ECHO_TCP");
    if (pszPeer != nullptr && atoi(pszPeer) > 0) {
        std::vector<Contender> list = MakeContenders(false);
        if (!Measure(list, static_cast<USHORT>(atoi(pszPeer)), true, static_cast<size_t>(kEchoTrips) * kEchoMessage)) {
            status = 1;
        } else {
            PrintEcho(list, "socat echo_tcp peer");
        }
    }
    if (g_pfnLiveBlocks != nullptr && g_pfnBadFrees != nullptr) {
        long live = g_pfnLiveBlocks(), bad = g_pfnBadFrees();
        if (live != 0 || bad != 0) {
            fprintf(stderr, "netclient_throughput_bench: %ld blocks still live, %ld bad frees\n", live, bad);
            status = 1;
        }
    }
    DeleteCriticalSection(&g_csRefRegistry);
    WSACleanup();
    return status;
}
