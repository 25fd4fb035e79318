// Many threaded TCP clients on one host thread against a native loopback
// echo (bench/native_echo.py, port in STRAND_SCALE_ECHO_PORT), beside a
// plain Winsock host doing the same on one thread with a select loop, in
// the same run: N clients connect, then each sends 16 KB and takes it back.
// Per N: failures, time to connect all, time for the round, and resident
// and virtual bytes per connection (this process, from /proc); at 1000 and
// 10,000 clients, the CPU that Strand's idle clients cost this process and
// the wineserver (from /proc) while the host waits for messages. Strand's
// rows stop at the first N it cannot hold. Both hosts run a small round
// first, untimed.
#define FD_SETSIZE 16384
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"
#include "host/HostInterfaces.h"
#include "module/NetInterfaces.h"

using bench::Now;

namespace {

const int kMessage = 16384;
const int kCounts[] = {100, 500, 1000, 2000, 5000, 10000};

typedef INetSocket*(__cdecl* PFN_CREATE_OBJECT)(unsigned int);
PFN_CREATE_OBJECT g_pfnCreate = nullptr;
std::vector<char> g_message;

bool LoadHost()
{
    g_pfnCreate = reinterpret_cast<PFN_CREATE_OBJECT>(bench::LoadStrand());
    return g_pfnCreate != nullptr;
}

// Resident and virtual bytes of this process (under Wine its Unix
// process's VmRSS and VmSize), from the process's VM counters.
void Memory(double* pResident, double* pVirtual)
{
    struct VmCounters {
        SIZE_T PeakVirtualSize, VirtualSize;
        ULONG PageFaultCount;
        SIZE_T PeakWorkingSetSize, WorkingSetSize, QuotaPeakPagedPoolUsage, QuotaPagedPoolUsage,
            QuotaPeakNonPagedPoolUsage, QuotaNonPagedPoolUsage, PagefileUsage, PeakPagefileUsage;
    } vm{};
    typedef LONG(WINAPI * PFN_QUERY)(HANDLE, int, void*, ULONG, ULONG*);
    static PFN_QUERY pfnQuery = reinterpret_cast<PFN_QUERY>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    *pResident = *pVirtual = 0;
    if (pfnQuery != nullptr && pfnQuery(GetCurrentProcess(), 3 /* ProcessVmCounters */, &vm, sizeof(vm), nullptr) == 0) {
        *pResident = static_cast<double>(vm.WorkingSetSize);
        *pVirtual = static_cast<double>(vm.VirtualSize);
    }
}

struct Row {
    int failures = 0;
    double connectS = 0, roundS = 0, residentPer = 0, virtualPer = 0;
    // Idle cost: share of one core, this process and the wineserver, over
    // kIdleMs with every client connected and nothing arriving (< 0: not measured).
    double idleProcess = -1, idleServer = -1;
};

const DWORD kIdleMs = 10000;
int g_serverPid = 0;

struct Handler : INetEventHandler {
    virtual ~Handler() {}
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { result = 1; return 1; }
    int OnConnectFail(int) override { result = -1; return 1; }
    int OnReceived(const char* p, int n) override
    {
        same = same && got + n <= kMessage && memcmp(p, g_message.data() + got, static_cast<size_t>(n)) == 0;
        got += n;
        return 1;
    }
    int OnClosed(int) override { closed = true; return 1; }
    int result = 0;
    int got = 0;
    bool same = true;
    bool closed = false;
};

Row RunStrand(int n, USHORT port)
{
    Row row;
    double res0, virt0;
    Memory(&res0, &virt0);
    std::vector<INetSocket*> objects(n, nullptr);
    std::vector<Handler> handlers(n);
    double t0 = Now();
    for (int i = 0; i < n; ++i) {
        objects[i] = g_pfnCreate(OBJTYPE_TCP_CLIENT);
        if (objects[i] == nullptr || objects[i]->Create(nullptr, &handlers[i]) != 1 ||
            objects[i]->Connect(htonl(INADDR_LOOPBACK), port) != 1) {
            handlers[i].result = -1;
        }
    }
    bench::PumpUntil([&] {
        for (const Handler& h : handlers) if (h.result == 0) return false;
        return true;
    }, 120000);
    row.connectS = Now() - t0;
    double res1, virt1;
    Memory(&res1, &virt1);
    int connected = 0;
    for (const Handler& h : handlers) connected += h.result == 1;
    row.residentPer = connected > 0 ? (res1 - res0) / connected : 0;
    row.virtualPer = connected > 0 ? (virt1 - virt0) / connected : 0;
    t0 = Now();
    for (int i = 0; i < n; ++i) {
        if (handlers[i].result == 1 && objects[i]->Send(g_message.data(), kMessage) != 1) handlers[i].same = false;
    }
    bench::PumpUntil([&] {
        for (const Handler& h : handlers) if (h.result == 1 && h.same && !h.closed && h.got < kMessage) return false;
        return true;
    }, 120000);
    row.roundS = Now() - t0;
    for (const Handler& h : handlers) row.failures += !(h.result == 1 && h.same && h.got == kMessage);
    if (n == 1000 || n == 10000) {
        // The host waits for messages as a host's loop does (no polling of
        // its own); nothing arrives.
        // Both from /proc: the Unix process's own count has every thread.
        bench::CpuSample a = {bench::UnixCpuSeconds("self"), bench::WineserverCpuSeconds(g_serverPid)};
        double w0 = Now();
        const DWORD start = GetTickCount();
        for (DWORD spent; (spent = GetTickCount() - start) < kIdleMs;) {
            bench::Pump();
            MsgWaitForMultipleObjects(0, nullptr, FALSE, kIdleMs - spent, QS_ALLINPUT);
        }
        bench::CpuSample b = {bench::UnixCpuSeconds("self"), bench::WineserverCpuSeconds(g_serverPid)};
        double wall = Now() - w0;
        row.idleProcess = (b.process - a.process) / wall * 100;
        row.idleServer = (b.server - a.server) / wall * 100;
    }
    for (INetSocket* o : objects) if (o != nullptr) o->Disconnect();
    for (INetSocket* o : objects) {
        if (o == nullptr) continue;
        bench::PumpUntil([&] { return o->IsThreadQuit() == 1; }, 30000);
        o->Release();
    }
    return row;
}

// The plain host: non-blocking sockets, one select loop for everything.
Row RunPlain(int n, USHORT port)
{
    Row row;
    double res0, virt0;
    Memory(&res0, &virt0);
    struct Conn {
        SOCKET s = INVALID_SOCKET;
        int state = 0;  // 0 connecting, 1 connected, -1 failed
        int sent = 0, got = 0;
        bool same = true;
    };
    std::vector<Conn> conns(n);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    double t0 = Now();
    for (Conn& c : conns) {
        c.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nb = 1;
        if (c.s == INVALID_SOCKET || ioctlsocket(c.s, FIONBIO, &nb) != 0) { c.state = -1; continue; }
        if (connect(c.s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) c.state = 1;
        else if (WSAGetLastError() != WSAEWOULDBLOCK) c.state = -1;
    }
    std::vector<char> buf(65536);
    // Which connection a socket the select returns is: a socket's handle
    // value, hashed (FD_ISSET and FD_SET scan the set, which would make the
    // plain loop quadratic in N).
    std::vector<int> index(1u << 16, -1);
    auto slot = [&](SOCKET s) {
        size_t h = (static_cast<size_t>(s) * 2654435761u) & (index.size() - 1);
        while (index[h] != -1 && conns[index[h]].s != s) h = (h + 1) & (index.size() - 1);
        return h;
    };
    for (int i = 0; i < n; ++i) {
        if (conns[i].s != INVALID_SOCKET) index[slot(conns[i].s)] = i;
    }
    auto add = [](fd_set& set, SOCKET s) { set.fd_array[set.fd_count++] = s; };
    std::vector<char> ready(n);
    // phase 0: connect all; phase 1: send and take back.
    for (int phase = 0; phase < 2; ++phase) {
        DWORD start = GetTickCount();
        for (;;) {
            fd_set rd, wr, ex;
            FD_ZERO(&rd); FD_ZERO(&wr); FD_ZERO(&ex);
            int waiting = 0;
            for (Conn& c : conns) {
                if (phase == 0 && c.state == 0) { add(wr, c.s); add(ex, c.s); ++waiting; }
                if (phase == 1 && c.state == 1 && c.same && c.got < kMessage) {
                    add(rd, c.s);
                    if (c.sent < kMessage) add(wr, c.s);
                    ++waiting;
                }
            }
            if (waiting == 0 || GetTickCount() - start > 120000) break;
            timeval tv{1, 0};
            if (select(0, &rd, &wr, &ex, &tv) <= 0) continue;
            // Bit 1 readable, 2 writable, 4 failed.
            std::fill(ready.begin(), ready.end(), 0);
            for (u_int k = 0; k < rd.fd_count; ++k) ready[index[slot(rd.fd_array[k])]] |= 1;
            for (u_int k = 0; k < wr.fd_count; ++k) ready[index[slot(wr.fd_array[k])]] |= 2;
            for (u_int k = 0; k < ex.fd_count; ++k) ready[index[slot(ex.fd_array[k])]] |= 4;
            for (int i = 0; i < n; ++i) {
                Conn& c = conns[i];
                if (phase == 0 && c.state == 0) {
                    if (ready[i] & 4) c.state = -1;
                    else if (ready[i] & 2) c.state = 1;
                    continue;
                }
                if (phase == 1 && c.state == 1) {
                    if ((ready[i] & 2) && c.sent < kMessage) {
                        int k = send(c.s, g_message.data() + c.sent, kMessage - c.sent, 0);
                        if (k > 0) c.sent += k;
                    }
                    if (ready[i] & 1) {
                        int k = recv(c.s, buf.data(), static_cast<int>(buf.size()), 0);
                        if (k <= 0) { c.same = false; continue; }
                        c.same = c.same && c.got + k <= kMessage && memcmp(buf.data(), g_message.data() + c.got, k) == 0;
                        c.got += k;
                    }
                }
            }
        }
        if (phase == 0) {
            row.connectS = Now() - t0;
            double res1, virt1;
            Memory(&res1, &virt1);
            row.residentPer = (res1 - res0) / n;
            row.virtualPer = (virt1 - virt0) / n;
            t0 = Now();
        }
    }
    row.roundS = Now() - t0;
    for (Conn& c : conns) {
        row.failures += !(c.state == 1 && c.same && c.got == kMessage);
        if (c.s != INVALID_SOCKET) closesocket(c.s);
    }
    return row;
}

}  // namespace

int main()
{
    const char* portText = getenv("STRAND_SCALE_ECHO_PORT");
    if (portText == nullptr || atoi(portText) <= 0) {
        printf("no native echo (STRAND_SCALE_ECHO_PORT): skipped\n");
        return 0;
    }
    const USHORT port = static_cast<USHORT>(atoi(portText));
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    if (!LoadHost()) {
        printf("could not load Strand.dll and the host kit\n");
        return 1;
    }
    g_message.resize(kMessage);
    for (int i = 0; i < kMessage; ++i) g_message[i] = static_cast<char>(i * 131 + 7);

    g_serverPid = bench::FindWineserver();
    printf("N clients on one host thread to a native echo, then 16 KB echoed on each; at 1000 and 10000, Strand's idle cost\n");
    printf("%-7s %-7s %9s %10s %10s %12s %12s\n", "N", "host", "failures", "connect s", "round s", "resident/c", "virtual/c");
    // What a process pays once (its first window, thread and connection
    // under Wine) is no cost per N: both hosts run one small round first.
    RunPlain(10, port);
    RunStrand(10, port);
    bool strandStopped = false;
    for (int n : kCounts) {
        Row plain = RunPlain(n, port);
        printf("%-7d %-7s %9d %10.3f %10.3f %11.0fB %11.0fB\n", n, "plain", plain.failures, plain.connectS, plain.roundS,
               plain.residentPer, plain.virtualPer);
        if (strandStopped) {
            printf("%-7d %-7s %9s\n", n, "Strand", "(stopped)");
            continue;
        }
        Row strand = RunStrand(n, port);
        const double ratio = plain.connectS > 0 ? strand.connectS / plain.connectS : 0;
        printf("%-7d %-7s %9d %10.3f %10.3f %11.0fB %11.0fB   connect %.2fx plain (target at most 1.20: %s); "
               "resident under 20 KB: %s\n",
               n, "Strand", strand.failures, strand.connectS, strand.roundS, strand.residentPer, strand.virtualPer, ratio,
               bench::Verdict(ratio <= 1.2), bench::Verdict(strand.residentPer < 20 * 1024));
        if (strand.idleProcess >= 0) {
            const double total = strand.idleProcess + strand.idleServer;
            printf("%-7d %-7s idle %u ms: %.2f %% of one core (process %.2f %%, wineserver %.2f %%%s) (target under 2 %%: %s)\n",
                   n, "Strand", static_cast<unsigned>(kIdleMs), total, strand.idleProcess, strand.idleServer,
                   g_serverPid != 0 ? "" : ", not found", bench::Verdict(total < 2.0));
        }
        fflush(stdout);
        // Past the first N with refusals the design's reach is known.
        strandStopped = strand.failures > 0;
    }
    WSACleanup();
    return 0;
}
