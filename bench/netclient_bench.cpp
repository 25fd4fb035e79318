// Idle cost of connected threaded TCP clients: CPU time while nothing
// arrives, Strand's workers (each waiting on its socket and the stop event)
// against a reference loop that polls with the 500-microsecond select the
// engine used to run, measured side by side in one run; and the resident
// memory each idle client adds. Under Wine a select is served
// by the wineserver, so its CPU time is counted too when it can be found.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"
#include "tests/support/Loopback.h"
#include "module/NetInterfaces.h"

namespace {

const int kClients = 100;        // Strand clients measured at once
const int kReferenceLoops = 10;  // reference pollers (each one costs a lot)
const DWORD kMeasureMs = 5000;

using bench::CpuSample;
using bench::FindWineserver;
using bench::Sample;

// ---- a loopback server that accepts and keeps every connection silent ----

struct SilentServer {
    SOCKET listener = INVALID_SOCKET;
    USHORT port = 0;
    std::vector<SOCKET> conns;
    HANDLE thread = nullptr;
    CRITICAL_SECTION cs;

    SilentServer()
    {
        InitializeCriticalSection(&cs);
        listener = strandtest::ListenLoopback(SOCK_STREAM, &port, 256);
        thread = CreateThread(nullptr, 0, Accept, this, 0, nullptr);
    }
    ~SilentServer()
    {
        closesocket(listener);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        for (SOCKET s : conns) closesocket(s);
        DeleteCriticalSection(&cs);
    }
    static DWORD WINAPI Accept(LPVOID p)
    {
        auto* self = static_cast<SilentServer*>(p);
        for (;;) {
            SOCKET s = accept(self->listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return 0;
            EnterCriticalSection(&self->cs);
            self->conns.push_back(s);
            LeaveCriticalSection(&self->cs);
        }
    }
};

void Pump(DWORD ms)
{
    DWORD start = GetTickCount();
    do {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    } while (GetTickCount() - start < ms);
}

class CountingHandler : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { ++connected; return 1; }
    int OnConnectFail(int) override { ++failed; return 1; }
    int OnReceived(const char*, int) override { return 1; }
    int OnClosed(int) override { ++closed; return 1; }
    std::atomic<int> connected{0}, failed{0}, closed{0};
};

// ---- the reference: the receive loop as it polled before ----

struct Poller {
    SOCKET s;
    std::atomic<LONG>* exit;
};

DWORD WINAPI PollLoop(LPVOID p)
{
    auto* poller = static_cast<Poller*>(p);
    char buf[10240];
    for (;;) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(poller->s, &r);
        timeval tv{0, 500};
        int n = select(0, &r, nullptr, nullptr, &tv);
        if (n == 1) {
            if (recv(poller->s, buf, sizeof(buf), 0) <= 0) break;
        } else if (poller->exit->load()) {
            break;
        }
    }
    return 0;
}

}  // namespace

int main()
{
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    const std::string dir = bench::ProgramDir();
    LoadLibraryA((dir + "Objhost.dll").c_str());
    LoadLibraryA((dir + "Sundry.dll").c_str());
    HMODULE strand = LoadLibraryA((dir + "Strand.dll").c_str());
    auto create = strand != nullptr ? reinterpret_cast<INetSocket*(__cdecl*)(unsigned)>(
                                          reinterpret_cast<void*>(GetProcAddress(strand, "CreateObject")))
                                    : nullptr;
    if (create == nullptr) {
        fprintf(stderr, "netclient_bench: cannot load Strand.dll\n");
        return 1;
    }
    const int serverPid = FindWineserver();
    SilentServer server;

    // Strand: kClients connected clients that receive nothing.
    CountingHandler handler;
    std::vector<INetSocket*> clients;
    const double residentBefore = bench::ResidentBytes();
    for (int i = 0; i < kClients; ++i) {
        INetSocket* c = create(OBJTYPE_TCP_CLIENT);
        c->Create(nullptr, &handler);
        c->Connect(htonl(INADDR_LOOPBACK), server.port);
        clients.push_back(c);
    }
    DWORD start = GetTickCount();
    while (handler.connected + handler.failed < kClients && GetTickCount() - start < 20000) Pump(50);
    if (handler.connected != kClients) {
        fprintf(stderr, "netclient_bench: only %d of %d clients connected\n", handler.connected.load(), kClients);
        return 1;
    }
    Pump(500);
    const double residentPerClient = (bench::ResidentBytes() - residentBefore) / kClients;
    CpuSample a0 = Sample(serverPid);
    DWORD w0 = GetTickCount();
    Pump(kMeasureMs);
    CpuSample a1 = Sample(serverPid);
    double strandWall = (GetTickCount() - w0) / 1000.0;
    // Ending them: Stop wakes each worker at once.
    DWORD endStart = GetTickCount();
    for (INetSocket* c : clients) c->Disconnect();
    for (;;) {
        bool all = true;
        for (INetSocket* c : clients) all = all && c->IsThreadQuit() == 1;
        if (all || GetTickCount() - endStart > 20000) break;
        Pump(10);
    }
    double endSeconds = (GetTickCount() - endStart) / 1000.0;
    for (INetSocket* c : clients) c->Release();

    // Reference: kReferenceLoops sockets polled with the 500-microsecond select.
    std::atomic<LONG> exitFlag{0};
    std::vector<Poller> pollers(kReferenceLoops);
    std::vector<HANDLE> threads;
    for (auto& p : pollers) {
        p.s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.port);
        connect(p.s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        p.exit = &exitFlag;
        threads.push_back(CreateThread(nullptr, 0, PollLoop, &p, 0, nullptr));
    }
    Sleep(500);
    CpuSample b0 = Sample(serverPid);
    DWORD v0 = GetTickCount();
    Sleep(kMeasureMs);
    CpuSample b1 = Sample(serverPid);
    double refWall = (GetTickCount() - v0) / 1000.0;
    exitFlag = 1;
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 10000);
    for (HANDLE t : threads) CloseHandle(t);
    for (auto& p : pollers) closesocket(p.s);

    // Share of one core per idle connection, process and wineserver together.
    auto perClient = [](const CpuSample& x0, const CpuSample& x1, double wall, int n) {
        return ((x1.process - x0.process) + (x1.server - x0.server)) / wall / n * 100.0;
    };
    double strandShare = perClient(a0, a1, strandWall, kClients);
    double refShare = perClient(b0, b1, refWall, kReferenceLoops);
    printf("idle cost per connected client (%% of one core; wineserver %s)\n", serverPid != 0 ? "counted" : "not found, process only");
    printf("  %-44s %10s %10s %10s\n", "", "process s", "server s", "%/client");
    printf("  %-44s %10.3f %10.3f %10.4f\n", "Strand CNetClient, 100 clients, stop event", a1.process - a0.process, a1.server - a0.server,
           strandShare);
    printf("  %-44s %10.3f %10.3f %10.4f\n", "reference 500 us select poll, 10 loops", b1.process - b0.process, b1.server - b0.server,
           refShare);
    printf("  ratio Strand / reference per client: %.4f\n", refShare > 0 ? strandShare / refShare : 0.0);
    printf("  limit 0.5 %% of a core per client: %s\n", strandShare <= 0.5 ? "met" : "NOT met");
    printf("  time to end all %d workers after Disconnect: %.3f s\n", kClients, endSeconds);
    printf("  resident memory per idle connected client: %.0f KB\n", residentPerClient / 1024);
    WSACleanup();
    return 0;
}
