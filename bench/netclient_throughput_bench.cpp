// The threaded TCP client's receive path against plain blocking Winsock
// clients doing the same work, side by side in one run, rounds alternating,
// medians:
//  - one client receiving a stream: Strand's CNetClient (through Strand.dll)
//    against a plain blocking recv loop reading 64 KB a call, and one
//    reading 10240 bytes a call;
//  - a 64-byte echo round trip against a plain blocking socket;
//  - 100 clients receiving a stream each, all on this one thread, against
//    100 plain blocking clients on threads of their own; with CPU time per
//    MiB of this process and the wineserver together.
// Every contender hands each chunk to the same check against the sent
// pattern, so a lost or reordered byte fails the round.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"
#include "tests/support/Loopback.h"
#include "host/HostInterfaces.h"
#include "module/NetInterfaces.h"

using bench::Median;
using bench::Now;

namespace {

// A shift by 20 turns MiB into bytes, so 256u << 20 is 268435456.
const size_t kStreamBytes = 256u << 20;  // per single-client round
// Not const because main may replace it from BENCH_MANY_MIB. That has to happen before the
// many-client server and threads start, since they read it without a lock.
size_t kManyBytes = 16u << 20;  // per client of the 100
const int kManyClients = 100;
const int kEchoMessage = 64;
const int kEchoTrips = 3000;
const int kRounds = 5;
const int kManyRounds = 3;

typedef INetSocket*(__cdecl* PFN_CREATE_OBJECT)(unsigned int);
PFN_CREATE_OBJECT g_pfnCreate = nullptr;

// Has to succeed before any Strand round, as StrandRound calls g_pfnCreate without testing it.
bool LoadHost()
{
    g_pfnCreate = reinterpret_cast<PFN_CREATE_OBJECT>(bench::LoadStrand());
    return g_pfnCreate != nullptr;
}

// The owner's pump: after a batch it looks at the work first and waits only
// when there is more to come.
template <typename Done>
bool PumpUntil(Done done, DWORD timeoutMs = 120000)
{
    // The unsigned difference from this start stays right when GetTickCount wraps to zero.
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // Tested after the queue is drained and before the timeout, so work finished by the last
        // batch counts as done even when the time is already up.
        if (done()) return true;
        if (GetTickCount() - start > timeoutMs) return false;
        // MWMO_INPUTAVAILABLE makes the wait return for input that is already queued, which a
        // plain wait could sleep past. The 100 ms cap has done() and the timeout looked at again
        // even when no message comes.
        MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// ---- the bytes: a repeating pattern laid out twice, so that any chunk of
// up to one period compares in one memcmp ----

const size_t kPeriod = 65536;
std::vector<char> g_pattern;

// Fills the shared pattern that the servers send and each Sink compares against. It must run
// before the first server starts; afterwards the threads only read it, so no lock is needed.
void MakePattern()
{
    g_pattern.resize(2 * kPeriod);
    // The xorshift steps below need a nonzero start, because zero would stay zero and give a
    // pattern of equal bytes.
    unsigned x = 2463534242u;
    for (size_t i = 0; i < kPeriod; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The low byte goes to both halves. A chunk that starts at offset 65535 and runs for 65536
        // bytes ends at 131071, still inside the 131072 bytes, so nobody has to split it at the
        // period's end.
        g_pattern[i] = g_pattern[i + kPeriod] = static_cast<char>(x);
    }
}

// Checks one connection's bytes as they arrive. nReceived doubles as the position in the pattern,
// so a missing, extra or swapped chunk shifts the comparison and shows as a mismatch. Once bSame
// is false it stays false.
struct Sink {
    size_t nReceived = 0;
    bool bSame = true;
    void Take(const char* p, int n)
    {
        // With 65600 bytes taken so far the chunk is compared from offset 64. The n > 0 test comes
        // before memcmp so that a negative length is never cast to a huge size. A chunk may be at
        // most one period long.
        bSame = bSame && n > 0 && memcmp(p, g_pattern.data() + nReceived % kPeriod, static_cast<size_t>(n)) == 0;
        nReceived += static_cast<size_t>(n);
    }
};


// Returns a connected blocking socket that the caller must close, or INVALID_SOCKET. A failed
// socket() needs no test of its own, because connect then fails on the invalid handle and takes
// the same way out.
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

// ---- the server: every connection on a thread of its own, streaming
// nBytes and closing, or echoing ----

struct Server {
    SOCKET listener = INVALID_SOCKET;
    USHORT port = 0;
    HANDLE thread = nullptr;
    bool bEcho;
    // Bytes streamed to each connection; not used when bEcho is set.
    size_t nBytes;

    Server(bool echo, size_t bytes) : bEcho(echo), nBytes(bytes)
    {
        listener = strandtest::ListenLoopback(SOCK_STREAM, &port, 256);
        // The thread starts last, when every field that Run and Serve read is set. Without a
        // listener there is no thread, and the destructor then skips the wait.
        if (listener != INVALID_SOCKET) thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Server()
    {
        // Closing the listener makes the blocked accept fail, which is what ends Run. It has to
        // come before the wait, or the wait would last forever.
        closesocket(listener);
        if (thread != nullptr) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
    // Hands one accepted socket to its Serve thread. It lives on the heap because Run goes on to
    // the next accept while the new thread may not have read it yet.
    struct Conn {
        Server* server;
        SOCKET s;
    };
    static DWORD WINAPI Run(LPVOID p)
    {
        auto* self = static_cast<Server*>(p);
        for (;;) {
            SOCKET s = accept(self->listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return 0;
            // The flag makes 64 KB the reserved stack size and not the committed one, which keeps
            // 100 connection threads cheap in address space.
            HANDLE t = CreateThread(nullptr, 64 * 1024, Serve, new Conn{self, s}, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
            // Closing the handle does not end the thread; it runs on by itself and nothing waits
            // for it.
            if (t != nullptr) CloseHandle(t);
        }
    }
    static DWORD WINAPI Serve(LPVOID p)
    {
        // Copied first so the heap block can be freed at once, whichever way the connection ends.
        Conn conn = *static_cast<Conn*>(p);
        delete static_cast<Conn*>(p);
        if (conn.server->bEcho) {
            Echo(conn.s);
        } else {
            Stream(conn.s, conn.server->nBytes);
        }
        closesocket(conn.s);
        return 0;
    }
    static void Stream(SOCKET s, size_t nBytes)
    {
        size_t sent = 0;
        while (sent < nBytes) {
            int n = static_cast<int>(std::min(kPeriod, nBytes - sent));
            // send may take fewer bytes than offered, so the next offset comes from what was
            // really sent and the stream stays in step with the receiver's Sink.
            int k = send(s, g_pattern.data() + sent % kPeriod, n, 0);
            if (k <= 0) return;
            sent += static_cast<size_t>(k);
        }
        // Tells the client that no more bytes follow. Its recv gives 0 after the last byte, and
        // that ends a streaming round.
        shutdown(s, SD_SEND);
    }
    static void Echo(SOCKET s)
    {
        BOOL on = TRUE;
        // Without this, Nagle's algorithm could hold back a small reply until an earlier one is
        // acknowledged, and the round trip would measure that delay.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        char buf[4096];
        for (;;) {
            int k = recv(s, buf, sizeof(buf), 0);
            if (k <= 0) return;
            // Repeats until the whole chunk is back out, since one send may take only part of it.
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
        // The first message goes out here; each later one is sent from OnReceived, so one message
        // at a time is under way.
        if (bEcho) SendEcho();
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
        // A reply may come in pieces, so the total decides and not the chunk. With nTrips 0 it
        // waits for 64 bytes, then with nTrips 1 for 128, up to 192000 after trip 3000.
        if (bEcho && sink.nReceived == static_cast<size_t>(nTrips + 1) * kEchoMessage) {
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
        // The offset equals the bytes received so far, modulo the period, so the echo matches what
        // the sink expects next. Trip 1023 starts at 65472 and trip 1024 at 0 again.
        if (pSocket->Send(g_pattern.data() + (static_cast<size_t>(nTrips) * kEchoMessage) % kPeriod, kEchoMessage) != 1) {
            // Ends the wait at once; the byte count then falls short of nExpected and the round
            // fails.
            bEnded = true;
        }
    }

    INetSocket* pSocket = nullptr;
    bool bEcho = false;
    int nTrips = 0;
    bool bOpen = false;
    bool bEnded = false;
    Sink sink;
};

// Keeps pumping messages until the worker reports that it has quit, for at most 10 seconds, and
// only then releases the object.
void EndClient(INetSocket* pClient)
{
    pClient->Disconnect();
    PumpUntil([&] { return pClient->IsThreadQuit() == 1; }, 10000);
    pClient->Release();
}

// Seconds from Connect to the end of every client, or -1 when a byte was wrong.
double StrandRound(USHORT port, int nClients, bool echo, size_t nExpected)
{
    std::vector<INetSocket*> clients(static_cast<size_t>(nClients));
    // Sized once and never grown, because each client is given a pointer to its handler, which
    // must not move while the client lives.
    std::vector<StrandHandler> handlers(static_cast<size_t>(nClients));
    double t0 = Now();
    bool ok = true;
    for (int i = 0; i < nClients; ++i) {
        clients[i] = g_pfnCreate(OBJTYPE_TCP_CLIENT);
        handlers[i].pSocket = clients[i];
        handlers[i].bEcho = echo;
        // After a first failure ok stays false, so the wait below is skipped and the round returns
        // -1 without running into the 120 second timeout.
        ok = ok && clients[i] != nullptr && clients[i]->Create(nullptr, &handlers[i]) == 1 &&
             clients[i]->Connect(htonl(INADDR_LOOPBACK), port) == 1;
    }
    ok = ok && PumpUntil([&] {
             for (const auto& h : handlers) {
                 if (!h.bEnded) return false;
             }
             return true;
         });
    // Taken before the clients are ended, so teardown is not part of the time. Creating the
    // objects is, as t0 is read before the loop.
    double t1 = Now();
    for (int i = 0; i < nClients; ++i) {
        // A refused connection also sets bEnded, so bOpen tells it apart from a finished one; the
        // count catches a connection that closed early.
        ok = ok && handlers[i].bOpen && handlers[i].sink.bSame && handlers[i].sink.nReceived == nExpected;
        if (clients[i] != nullptr) EndClient(clients[i]);
    }
    return ok ? t1 - t0 : -1;
}

// ---- plain blocking clients ----

// One connection read to its end, nRead bytes a call; or the echo exchange.
double PlainClient(USHORT port, bool echo, int nRead, size_t nExpected)
{
    // Not thread_local: its teardown in threads that CreateThread made can
    // leave the runtime's key lock held and hang the exit.
    std::vector<char> buffer(65536);
    Sink sink;
    double t0 = Now();
    SOCKET s = ConnectLoopback(port);
    if (s == INVALID_SOCKET) return -1;
    bool ok = true;
    if (echo) {
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        for (int trip = 0; ok && trip < kEchoTrips; ++trip) {
            ok = send(s, g_pattern.data() + (static_cast<size_t>(trip) * kEchoMessage) % kPeriod, kEchoMessage, 0) == kEchoMessage;
            int got = 0;
            while (ok && got < kEchoMessage) {
                // Asks only for the rest of this message, so after a first piece of 40 bytes the
                // next call reads at most 24.
                int n = recv(s, buffer.data(), kEchoMessage - got, 0);
                ok = n > 0;
                if (ok) sink.Take(buffer.data(), n), got += n;
            }
        }
    } else {
        for (;;) {
            int n = recv(s, buffer.data(), nRead, 0);
            // A normal end and an error both leave the loop here; the comparison with nExpected
            // below tells them apart.
            if (n <= 0) break;
            sink.Take(buffer.data(), n);
        }
    }
    double t1 = Now();
    closesocket(s);
    return ok && sink.bSame && sink.nReceived == nExpected ? t1 - t0 : -1;
}

// One thread's input and result. The thread writes seconds, and the round reads it only after
// waiting for that thread.
struct ManyArgs {
    USHORT port;
    double seconds;
};

DWORD WINAPI PlainManyThread(LPVOID p)
{
    auto* a = static_cast<ManyArgs*>(p);
    a->seconds = PlainClient(a->port, false, 65536, kManyBytes);
    return 0;
}

double PlainManyRound(USHORT port)
{
    // Full size from the start, so the addresses given to the threads stay valid.
    std::vector<ManyArgs> args(kManyClients, ManyArgs{port, 0});
    std::vector<HANDLE> threads;
    double t0 = Now();
    for (auto& a : args) threads.push_back(CreateThread(nullptr, 0, PlainManyThread, &a, 0, nullptr));
    for (HANDLE t : threads) {
        // One handle at a time, because WaitForMultipleObjects takes at most 64 and there are 100.
        // The order does not matter, as the round ends with the slowest thread.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    double t1 = Now();
    for (const auto& a : args) {
        if (a.seconds < 0) return -1;
    }
    return t1 - t0;
}

// ---- rounds and the table ----

struct Contender {
    Contender(const char* name, std::function<double()> fn) : pszName(name), round(std::move(fn)) {}
    const char* pszName;
    std::function<double()> round;
    std::vector<double> seconds;
    std::vector<double> cpu;  // process + wineserver seconds per round
    std::vector<double> host;  // share of the round this thread was busy
    bool bFailed = false;
};

double ThreadCpuSeconds()
{
    FILETIME c, e, k, u;
    GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u);
    // FILETIME counts units of 100 ns in two 32-bit halves, so 25000000 units give 2.5 seconds.
    auto f = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e7; };
    return f(k) + f(u);
}

// Runs each contender once per round and stores its samples. A failed round stores none, yet the
// others go on, so every failure is printed before the result false makes main stop.
bool Measure(std::vector<Contender>& list, int nRounds, int serverPid)
{
    for (int round = 0; round < nRounds; ++round) {
        for (size_t i = 0; i < list.size(); ++i) {
            // The starting contender moves on by one each round, so no one keeps the same place.
            // With three the order is 0 1 2, then 1 2 0, then 2 0 1.
            Contender& c = list[(i + static_cast<size_t>(round)) % list.size()];
            bench::CpuSample a = bench::Sample(serverPid);
            double h0 = ThreadCpuSeconds();
            double s = c.round();
            double h1 = ThreadCpuSeconds();
            bench::CpuSample b = bench::Sample(serverPid);
            if (s < 0) {
                fprintf(stderr, "netclient_throughput_bench: %s: round %d failed\n", c.pszName, round);
                c.bFailed = true;
                continue;
            }
            c.seconds.push_back(s);
            c.cpu.push_back(bench::CpuBetween(a, b));
            c.host.push_back((h1 - h0) / s);
        }
    }
    bool ok = true;
    for (const Contender& c : list) ok = ok && !c.bFailed;
    return ok;
}

}  // namespace

int main()
{
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    if (!LoadHost()) {
        printf("netclient_throughput_bench: Strand.dll not loaded\n");
        return 1;
    }
    MakePattern();
    if (getenv("BENCH_MANY_MIB") != nullptr) kManyBytes = static_cast<size_t>(atoi(getenv("BENCH_MANY_MIB"))) << 20;
    // Being set is enough, whatever the value.
    const bool bOnlyMany = getenv("BENCH_ONLY_MANY") != nullptr;
    const int serverPid = bench::FindWineserver();
    const double kMiB = 1024.0 * 1024.0;

    // One client receiving a stream.
    if (!bOnlyMany) {
        Server stream(false, kStreamBytes);
        std::vector<Contender> list;
        list.push_back({"Strand CNetClient", [&] { return StrandRound(stream.port, 1, false, kStreamBytes); }});
        list.push_back({"plain blocking recv, 64 KB a call", [&] { return PlainClient(stream.port, false, 65536, kStreamBytes); }});
        list.push_back({"plain blocking recv, 10240 bytes a call", [&] { return PlainClient(stream.port, false, 10240, kStreamBytes); }});
        if (!Measure(list, kRounds, serverPid)) return 1;
        printf("receive, one TCP client, %u MiB per round, %d rounds alternating (medians)\n",
               static_cast<unsigned>(kStreamBytes >> 20), kRounds);
        for (const Contender& c : list) printf("  %-42s %9.1f MiB/s\n", c.pszName, (kStreamBytes / kMiB) / Median(c.seconds));
        // Both move the same bytes, so the speed ratio is the inverse of the time ratio: plain 0.7
        // s against Strand 1.0 s gives 0.70, just enough. The indexes follow the order of the
        // push_back calls above.
        double r64 = Median(list[1].seconds) / Median(list[0].seconds);
        double r10 = Median(list[2].seconds) / Median(list[0].seconds);
        printf("  ratio Strand / plain 64 KB loop: %.2f (target at least 0.70: %s)\n", r64, bench::Verdict(r64 >= 0.7));
        printf("  ratio Strand / plain 10240-byte loop: %.2f\n", r10);
    }

    // The echo round trip.
    if (!bOnlyMany) {
        Server echo(true, 0);
        const size_t nEchoed = static_cast<size_t>(kEchoTrips) * kEchoMessage;
        std::vector<Contender> list;
        list.push_back({"Strand CNetClient", [&] { return StrandRound(echo.port, 1, true, nEchoed); }});
        list.push_back({"plain blocking socket", [&] { return PlainClient(echo.port, true, 0, nEchoed); }});
        if (!Measure(list, kRounds, serverPid)) return 1;
        printf("echo round trip, %d bytes, %d per round, %d rounds alternating (medians)\n", kEchoMessage, kEchoTrips, kRounds);
        for (const Contender& c : list) printf("  %-42s %9.1f us\n", c.pszName, Median(c.seconds) / kEchoTrips * 1e6);
        // Here Strand's time is on top, so smaller is better, unlike the receive ratios.
        double r = Median(list[0].seconds) / Median(list[1].seconds);
        printf("  ratio Strand / plain (time): %.2f (target at most 1.50: %s)\n", r, bench::Verdict(r <= 1.5));
    }

    // 100 clients each receiving a stream.
    {
        Server stream(false, kManyBytes);
        // In MiB over all clients: 16 MiB each for 100 clients makes 1600.
        const double total = static_cast<double>(kManyBytes) * kManyClients / kMiB;
        std::vector<Contender> list;
        list.push_back({"Strand, 100 clients on one host thread", [&] { return StrandRound(stream.port, kManyClients, false, kManyBytes); }});
        list.push_back({"plain blocking, 100 clients on own threads", [&] { return PlainManyRound(stream.port); }});
        if (!Measure(list, kManyRounds, serverPid)) return 1;
        printf("100 clients, %u MiB each, %d rounds alternating (medians; CPU of process + wineserver%s, server threads included)\n",
               static_cast<unsigned>(kManyBytes >> 20), kManyRounds, serverPid != 0 ? "" : " not found: process only");
        for (const Contender& c : list) {
            printf("  %-42s %9.1f MiB/s %8.2f ms CPU/MiB %5.0f %% host thread busy\n", c.pszName, total / Median(c.seconds),
                   Median(c.cpu) / total * 1e3, Median(c.host) * 100);
        }
        double r = Median(list[1].seconds) / Median(list[0].seconds);
        printf("  ratio Strand / plain (aggregate): %.2f (target at least 0.80: %s)\n", r, bench::Verdict(r >= 0.8));
    }
    WSACleanup();
    return 0;
}
