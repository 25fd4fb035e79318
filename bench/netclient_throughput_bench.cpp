// Strand's clients against plain Winsock clients doing the same work in the
// same Wine process, side by side in one run, rounds alternating, medians.
// The peers are native processes outside Wine (bench/native_peer.c, ports in
// STRAND_NATIVE_ECHO_PORT, STRAND_NATIVE_STREAM_PORT, STRAND_NATIVE_UDP_PORT),
// so that a peer's own Wine latency is in neither side:
//  - a 64-byte echo round trip: one CNetClient against a plain blocking socket;
//  - 100 ping-pong clients on this one thread against 100 plain threads;
//  - 100 clients receiving a stream each against 100 plain threads reading
//    64 KB a call, with CPU time per MiB of this process and the wineserver;
//  - one client receiving a stream against a plain 64 KB (and 10240-byte) loop;
//  - 100 threaded UDP clients against 100 plain threads: datagrams a second
//    with a few in flight each, and 100 datagrams a second each, paced;
//  - the asynchronous UDP client under a flood, with a 100 ms host timer.
// Then the old rows with the peer inside this process, labelled so.
// Every contender hands each chunk to the same check against the sent
// pattern, so a lost or reordered byte fails the round. The targets are
// printed beside the figures; no figure fails the bench.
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

const size_t kStreamBytes = 256u << 20;  // per single-client round
size_t kManyBytes = 16u << 20;           // per client of the 100
const int kManyClients = 100;
const int kEchoMessage = 64;
const int kEchoTrips = 3000;      // one client
const int kPingPongTrips = 500;   // each of the 100
const int kUdpDatagrams = 500;   // each of the 100, a few in flight
const int kUdpInFlight = 4;
const int kPacedMs = 3000;        // 100 a second each, for this long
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

void PumpFor(DWORD ms)
{
    const DWORD start = GetTickCount();
    PumpUntil([&] { return GetTickCount() - start >= ms; }, ms + 1000);
}

// ---- the bytes: a repeating pattern laid out twice, so that any chunk of
// up to one period compares in one memcmp (native_peer.c sends the same) ----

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

sockaddr_in Loopback(USHORT port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

SOCKET ConnectLoopback(USHORT port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// What the native stream peer reads first: how many bytes to send.
void StreamRequest(size_t nBytes, char (&head)[8])
{
    unsigned long long n = nBytes;
    for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(n >> (8 * i));
}

// ---- the in-process server: every connection on a thread of its own,
// streaming nBytes and closing, or echoing ----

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

// ---- Strand's TCP client ----

class StrandHandler : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        bOpen = true;
        if (nRequest > 0) {
            char head[8];
            StreamRequest(nRequest, head);
            if (pSocket->Send(head, sizeof(head)) != 1) bEnded = true;
        }
        if (nTripsWanted > 0) SendEcho();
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
        if (nTripsWanted > 0 && sink.nReceived == static_cast<size_t>(nTrips + 1) * kEchoMessage) {
            if (++nTrips == nTripsWanted) {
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
    int nTripsWanted = 0;  // echo rounds; 0 for a stream
    size_t nRequest = 0;   // bytes asked of the native stream peer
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

// Seconds from Connect to the end of every client, or -1 when a byte was
// wrong. nTrips > 0: echo rounds; otherwise a stream of nExpected bytes,
// asked for when bAsk (the native peer) or sent unasked (the in-process one).
double StrandRound(USHORT port, int nClients, int nTrips, size_t nExpected, bool bAsk)
{
    std::vector<INetSocket*> clients(static_cast<size_t>(nClients));
    std::vector<StrandHandler> handlers(static_cast<size_t>(nClients));
    double t0 = Now();
    bool ok = true;
    for (int i = 0; i < nClients; ++i) {
        clients[i] = g_pfnCreate(OBJTYPE_TCP_CLIENT);
        handlers[i].pSocket = clients[i];
        handlers[i].nTripsWanted = nTrips;
        handlers[i].nRequest = nTrips == 0 && bAsk ? nExpected : 0;
        ok = ok && clients[i] != nullptr && clients[i]->Create(nullptr, &handlers[i]) == 1 &&
             clients[i]->Connect(htonl(INADDR_LOOPBACK), port) == 1;
    }
    ok = ok && PumpUntil([&] {
             for (const auto& h : handlers) {
                 if (!h.bEnded) return false;
             }
             return true;
         });
    double t1 = Now();
    for (int i = 0; i < nClients; ++i) {
        ok = ok && handlers[i].bOpen && handlers[i].sink.bSame && handlers[i].sink.nReceived == nExpected;
        if (clients[i] != nullptr) EndClient(clients[i]);
    }
    return ok ? t1 - t0 : -1;
}

// ---- plain blocking clients ----

// One connection read to its end, nRead bytes a call (asking the native
// peer for the bytes first when bAsk); or nTrips echo round trips. A
// receive buffer of nBuffer bytes when not 0, as Strand's TCP sockets have.
double PlainClient(USHORT port, int nTrips, int nRead, size_t nExpected, bool bAsk, int nBuffer = 0)
{
    // Not thread_local: its teardown in threads that CreateThread made can
    // leave the runtime's key lock held and hang the exit.
    std::vector<char> buffer(65536);
    Sink sink;
    double t0 = Now();
    SOCKET s = ConnectLoopback(port);
    if (s == INVALID_SOCKET) return -1;
    if (nBuffer != 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nBuffer), sizeof(nBuffer));
    bool ok = true;
    if (nTrips > 0) {
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        for (int trip = 0; ok && trip < nTrips; ++trip) {
            ok = send(s, g_pattern.data() + (static_cast<size_t>(trip) * kEchoMessage) % kPeriod, kEchoMessage, 0) == kEchoMessage;
            int got = 0;
            while (ok && got < kEchoMessage) {
                int n = recv(s, buffer.data(), kEchoMessage - got, 0);
                ok = n > 0;
                if (ok) sink.Take(buffer.data(), n), got += n;
            }
        }
    } else {
        if (bAsk) {
            char head[8];
            StreamRequest(nExpected, head);
            ok = send(s, head, sizeof(head), 0) == sizeof(head);
        }
        for (;;) {
            int n = recv(s, buffer.data(), nRead, 0);
            if (n <= 0) break;
            sink.Take(buffer.data(), n);
        }
    }
    double t1 = Now();
    closesocket(s);
    return ok && sink.bSame && sink.nReceived == nExpected ? t1 - t0 : -1;
}

struct ManyArgs {
    std::function<double()> work;
    double seconds;
};

DWORD WINAPI ManyThread(LPVOID p)
{
    auto* a = static_cast<ManyArgs*>(p);
    a->seconds = a->work();
    return 0;
}

// n plain threads each doing work at once; the seconds until the last
// ends, or -1 when one failed.
double PlainManyRound(int n, const std::function<double()>& work)
{
    std::vector<ManyArgs> args(static_cast<size_t>(n), ManyArgs{work, 0});
    std::vector<HANDLE> threads;
    double t0 = Now();
    for (auto& a : args) threads.push_back(CreateThread(nullptr, 0, ManyThread, &a, 0, nullptr));
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    double t1 = Now();
    for (const auto& a : args) {
        if (a.seconds < 0) return -1;
    }
    return t1 - t0;
}

// ---- UDP: Strand's threaded client and plain threads against the native
// echo; each datagram carries its client's number and its own ----

struct Datagram {
    DWORD client, seq;
    char fill[56];
};

class UdpHandler : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        bOpen = true;
        if (nPaced == 0) {
            for (int i = 0; i < kUdpInFlight; ++i) SendNext();
        }
        return 1;
    }
    int OnConnectFail(int) override
    {
        bEnded = true;
        return 1;
    }
    int OnReceived(const char* pData, int nLen) override
    {
        Datagram d;
        if (nLen != sizeof(d)) {
            bWrong = true;
            return 1;
        }
        memcpy(&d, pData, sizeof(d));
        bWrong = bWrong || d.client != nId;
        ++nReceived;
        if (nPaced == 0) {
            if (nSent < kUdpDatagrams) SendNext();
            if (nReceived == kUdpDatagrams) bEnded = true;
        }
        return 1;
    }
    int OnClosed(int) override
    {
        bEnded = true;
        return 1;
    }
    void SendNext()
    {
        Datagram d{};
        d.client = nId;
        d.seq = static_cast<DWORD>(nSent++);
        if (pSocket->Send(reinterpret_cast<const char*>(&d), sizeof(d)) != 1) bEnded = true;
    }

    INetSocket* pSocket = nullptr;
    DWORD nId = 0;
    int nPaced = 0;  // datagrams to send on the clock; 0: a few in flight
    int nSent = 0;
    int nReceived = 0;
    bool bOpen = false, bEnded = false, bWrong = false;
};

struct UdpRound {
    double seconds = -1;
    long received = 0, expected = 0;
};

// kManyClients threaded UDP clients on this thread: kUdpDatagrams each with
// a few in flight, or (paced) 100 a second each for kPacedMs.
UdpRound StrandUdpRound(USHORT port, bool paced)
{
    std::vector<INetSocket*> clients(kManyClients);
    std::vector<UdpHandler> handlers(kManyClients);
    const int nPaced = paced ? kPacedMs / 10 : 0;
    UdpRound r;
    r.expected = static_cast<long>(kManyClients) * (paced ? nPaced : kUdpDatagrams);
    bool ok = true;
    double t0 = Now();
    for (int i = 0; i < kManyClients; ++i) {
        clients[i] = g_pfnCreate(OBJTYPE_THREAD_UDP_CLIENT);
        handlers[i].pSocket = clients[i];
        handlers[i].nId = static_cast<DWORD>(i);
        handlers[i].nPaced = nPaced;
        ok = ok && clients[i] != nullptr && clients[i]->Create(nullptr, &handlers[i]) == 1 &&
             clients[i]->Connect(htonl(INADDR_LOOPBACK), port) == 1;
    }
    if (ok && paced) {
        ok = PumpUntil([&] {
            for (const auto& h : handlers) if (!h.bOpen) return false;
            return true;
        }, 10000);
        // Every 10 ms of the clock one more each, late ticks caught up; the
        // thread's timer wakes the pump.
        UINT_PTR tick = SetTimer(nullptr, 0, 10, nullptr);
        t0 = Now();
        PumpUntil([&] {
            int due = std::min(nPaced, static_cast<int>((Now() - t0) * 100.0) + 1);
            bool all = true;
            for (auto& h : handlers) {
                while (h.nSent < due && !h.bEnded) h.SendNext();
                all = all && h.nSent == nPaced;
            }
            return all;
        }, kPacedMs + 5000);
        KillTimer(nullptr, tick);
        PumpFor(300);  // the last answers
    } else if (ok) {
        PumpUntil([&] {
            for (const auto& h : handlers) if (!h.bEnded) return false;
            return true;
        }, 20000);
    }
    double t1 = Now();
    for (int i = 0; i < kManyClients; ++i) {
        ok = ok && handlers[i].bOpen && !handlers[i].bWrong;
        r.received += handlers[i].nReceived;
        if (clients[i] != nullptr) EndClient(clients[i]);
    }
    r.seconds = ok ? t1 - t0 : -1;
    return r;
}

struct PlainUdpArgs {
    USHORT port;
    DWORD id;
    bool paced;
    long received;
    bool ok;
};

DWORD WINAPI PlainUdpThread(LPVOID p)
{
    auto* a = static_cast<PlainUdpArgs*>(p);
    a->ok = false;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Loopback(a->port);
    DWORD timeout = 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        closesocket(s);
        return 0;
    }
    Datagram d{};
    d.client = a->id;
    bool wrong = false;
    auto take = [&] {
        Datagram in;
        int n = recv(s, reinterpret_cast<char*>(&in), sizeof(in), 0);
        if (n <= 0) return false;
        wrong = wrong || n != sizeof(in) || in.client != a->id;
        ++a->received;
        return true;
    };
    if (a->paced) {
        const int nPaced = kPacedMs / 10;
        double t0 = Now();
        for (int i = 0; i < nPaced; ++i) {
            double due = t0 + i / 100.0;
            double wait = due - Now();
            if (wait > 0) Sleep(static_cast<DWORD>(wait * 1000));
            d.seq = static_cast<DWORD>(i);
            send(s, reinterpret_cast<const char*>(&d), sizeof(d), 0);
            if (!take()) break;
        }
    } else {
        int sent = 0;
        for (; sent < kUdpInFlight; ++sent) {
            d.seq = static_cast<DWORD>(sent);
            send(s, reinterpret_cast<const char*>(&d), sizeof(d), 0);
        }
        while (a->received < kUdpDatagrams && take()) {
            if (sent < kUdpDatagrams) {
                d.seq = static_cast<DWORD>(sent++);
                send(s, reinterpret_cast<const char*>(&d), sizeof(d), 0);
            }
        }
    }
    closesocket(s);
    a->ok = !wrong;
    return 0;
}

UdpRound PlainUdpRound(USHORT port, bool paced)
{
    std::vector<PlainUdpArgs> args(kManyClients);
    std::vector<HANDLE> threads;
    UdpRound r;
    r.expected = static_cast<long>(kManyClients) * (paced ? kPacedMs / 10 : kUdpDatagrams);
    double t0 = Now();
    for (int i = 0; i < kManyClients; ++i) {
        args[i] = PlainUdpArgs{port, static_cast<DWORD>(i), paced, 0, false};
        threads.push_back(CreateThread(nullptr, 0, PlainUdpThread, &args[i], 0, nullptr));
    }
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    double t1 = Now();
    bool ok = true;
    for (const auto& a : args) {
        ok = ok && a.ok;
        r.received += a.received;
    }
    r.seconds = ok ? t1 - t0 : -1;
    return r;
}

// ---- the asynchronous UDP client under a flood ----

int g_nTicks = 0;
void CALLBACK CountTick(HWND, UINT, UINT_PTR, DWORD) { ++g_nTicks; }

// Datagrams the system dropped at a local port (Linux's table through Z:).
long SystemDrops(USHORT port)
{
    std::string table;
    if (!bench::ReadUnixFile("Z:\\proc\\net\\udp", &table)) return -1;
    char want[16];
    snprintf(want, sizeof(want), ":%04X ", port);
    size_t at = table.find(want);
    if (at == std::string::npos) return -1;
    size_t end = table.find('\n', at);
    std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t last = line.find_last_not_of(" \r");
    size_t first = line.find_last_of(' ', last);
    return atol(line.substr(first + 1, last - first).c_str());
}

// A host whose OnReceived takes a millisecond; the first datagram is the
// peer's "FLOODING PORT", the rest numbered.
class FloodHandler : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { return 1; }
    int OnConnectFail(int) override { return 1; }
    int OnReceived(const char* pData, int nLen) override
    {
        if (nLen > 9 && memcmp(pData, "FLOODING ", 9) == 0) {
            nPort = static_cast<USHORT>(atoi(std::string(pData + 9, static_cast<size_t>(nLen - 9)).c_str()));
            return 1;
        }
        DWORD seq = 0;
        if (nLen >= 4) memcpy(&seq, pData, 4);
        bOrdered = bOrdered && (nReceived == 0 || seq > nLast);
        nLast = seq;
        ++nReceived;
        dwLast = GetTickCount();
        Sleep(1);
        return 1;
    }
    int OnClosed(int) override { return 1; }
    USHORT nPort = 0;
    long nReceived = 0;
    DWORD nLast = 0, dwLast = 0;
    bool bOrdered = true;
};

void FloodRow(USHORT port)
{
    const long kFlood = 200000;
    const long kRate = 40000;  // a second: five seconds of flood
    FloodHandler handler;
    INetSocket* client = g_pfnCreate(OBJTYPE_UDP_CLIENT);
    if (client == nullptr || client->Create(nullptr, &handler) != 1 || client->Connect(htonl(INADDR_LOOPBACK), port) != 1) {
        printf("asynchronous UDP client under a flood: could not start\n");
        if (client != nullptr) client->Release();
        return;
    }
    g_nTicks = 0;
    UINT_PTR timer = SetTimer(nullptr, 0, 100, CountTick);
    DWORD t0 = GetTickCount();
    PumpFor(1500);
    const double idleRate = g_nTicks * 1000.0 / (GetTickCount() - t0);

    // An empty flood first: the port the peer sees, for the socket's drops.
    client->Send("FLOOD 0 0", 9);
    PumpUntil([&] { return handler.nPort != 0; }, 5000);
    const long drops0 = SystemDrops(handler.nPort);
    char ask[64];
    snprintf(ask, sizeof(ask), "FLOOD %ld %ld", kFlood, kRate);
    client->Send(ask, static_cast<int>(strlen(ask)));
    g_nTicks = 0;
    t0 = GetTickCount();
    PumpFor(static_cast<DWORD>(kFlood * 1000 / kRate));
    const DWORD floodMs = GetTickCount() - t0;
    const double floodRate = g_nTicks * 1000.0 / floodMs;
    const long receivedInFlood = handler.nReceived;
    // What the socket still holds, until a quiet half second.
    PumpUntil([&] { return GetTickCount() - handler.dwLast > 500; }, 60000);
    const long drops = SystemDrops(handler.nPort) - drops0;
    KillTimer(nullptr, timer);
    client->Release();

    printf("asynchronous UDP client under a flood: %ld datagrams of 16 bytes at %ld/s, 1 ms per OnReceived, a 100 ms host timer\n",
           kFlood, kRate);
    printf("  host timer idle %.1f/s, during the flood %.1f/s: ratio %.2f (target at least 0.50: %s)\n", idleRate,
           floodRate, idleRate > 0 ? floodRate / idleRate : 0.0, bench::Verdict(floodRate >= idleRate / 2));
    printf("  delivered %ld during the flood (%.0f/s), %ld in all; dropped by the system %ld; %s\n", receivedInFlood,
           receivedInFlood * 1000.0 / floodMs, handler.nReceived, drops,
           drops >= 0 && handler.nReceived + drops == kFlood ? "every datagram the socket took was delivered, in order"
                                                             : "delivered + dropped differs from sent");
    if (!handler.bOrdered) printf("  a datagram came twice or out of order\n");
}

// ---- rounds and the table ----

struct Contender {
    Contender(const char* name, std::function<double()> fn) : pszName(name), round(std::move(fn)) {}
    const char* pszName;
    std::function<double()> round;
    std::vector<double> seconds;
    std::vector<double> cpu;   // process + wineserver seconds per round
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

const double kMiB = 1024.0 * 1024.0;

// One client receiving a stream against plain loops reading 64 KB and
// 10240 bytes a call.
void OneStreamRows(const char* pszPeer, USHORT port, bool bAsk, int serverPid, double target)
{
    std::vector<Contender> list;
    list.push_back({"Strand CNetClient", [&] { return StrandRound(port, 1, 0, kStreamBytes, bAsk); }});
    list.push_back({"plain blocking recv, 64 KB a call", [&] { return PlainClient(port, 0, 65536, kStreamBytes, bAsk); }});
    list.push_back({"plain blocking recv, 10240 bytes a call", [&] { return PlainClient(port, 0, 10240, kStreamBytes, bAsk); }});
    // What the receive buffer alone buys a plain loop (Strand sets 512 KB).
    list.push_back({"plain blocking recv, 64 KB a call, 512 KB buf",
                    [&] { return PlainClient(port, 0, 65536, kStreamBytes, bAsk, 512 << 10); }});
    if (!Measure(list, kRounds, serverPid)) return;
    printf("receive, one TCP client, %s, %u MiB per round, %d rounds alternating (medians)\n", pszPeer,
           static_cast<unsigned>(kStreamBytes >> 20), kRounds);
    for (const Contender& c : list) printf("  %-42s %9.1f MiB/s\n", c.pszName, (kStreamBytes / kMiB) / Median(c.seconds));
    double r64 = Median(list[1].seconds) / Median(list[0].seconds);
    double r10 = Median(list[2].seconds) / Median(list[0].seconds);
    printf("  ratio Strand / plain 64 KB loop: %.2f (target at least %.2f: %s)\n", r64, target, bench::Verdict(r64 >= target));
    printf("  ratio Strand / plain 10240-byte loop: %.2f\n", r10);
    printf("  ratio Strand / plain 64 KB loop with Strand's 512 KB buffer: %.2f\n",
           Median(list[3].seconds) / Median(list[0].seconds));
}

void EchoRows(const char* pszPeer, USHORT port, int serverPid, double target)
{
    const size_t nEchoed = static_cast<size_t>(kEchoTrips) * kEchoMessage;
    std::vector<Contender> list;
    list.push_back({"Strand CNetClient", [&] { return StrandRound(port, 1, kEchoTrips, nEchoed, false); }});
    list.push_back({"plain blocking socket", [&] { return PlainClient(port, kEchoTrips, 0, nEchoed, false); }});
    if (!Measure(list, kRounds, serverPid)) return;
    printf("echo round trip, %s, %d bytes, %d per round, %d rounds alternating (medians)\n", pszPeer, kEchoMessage,
           kEchoTrips, kRounds);
    for (const Contender& c : list) printf("  %-42s %9.1f us\n", c.pszName, Median(c.seconds) / kEchoTrips * 1e6);
    double r = Median(list[0].seconds) / Median(list[1].seconds);
    printf("  ratio Strand / plain (time): %.2f (target at most %.2f: %s)\n", r, target, bench::Verdict(r <= target));
}

void PingPongRows(USHORT port, int serverPid)
{
    const size_t nEchoed = static_cast<size_t>(kPingPongTrips) * kEchoMessage;
    const double trips = static_cast<double>(kPingPongTrips) * kManyClients;
    std::vector<Contender> list;
    list.push_back({"Strand, 100 clients on one host thread", [&] {
                        return StrandRound(port, kManyClients, kPingPongTrips, nEchoed, false);
                    }});
    list.push_back({"plain blocking, 100 clients on own threads", [&] {
                        return PlainManyRound(kManyClients, [&] { return PlainClient(port, kPingPongTrips, 0, nEchoed, false); });
                    }});
    if (!Measure(list, kManyRounds, serverPid)) return;
    printf("100 ping-pong clients, native echo, %d round trips of %d bytes each, %d rounds alternating (medians)\n",
           kPingPongTrips, kEchoMessage, kManyRounds);
    for (const Contender& c : list) printf("  %-42s %9.0f round trips/s\n", c.pszName, trips / Median(c.seconds));
    double r = Median(list[1].seconds) / Median(list[0].seconds);
    printf("  ratio Strand / plain (round trips/s): %.2f (target at least 0.50: %s)\n", r, bench::Verdict(r >= 0.5));
}

void ManyStreamRows(const char* pszPeer, USHORT port, bool bAsk, int serverPid, double target)
{
    const double total = static_cast<double>(kManyBytes) * kManyClients / kMiB;
    std::vector<Contender> list;
    list.push_back({"Strand, 100 clients on one host thread", [&] {
                        return StrandRound(port, kManyClients, 0, kManyBytes, bAsk);
                    }});
    list.push_back({"plain blocking, 100 clients on own threads", [&] {
                        return PlainManyRound(kManyClients, [&] { return PlainClient(port, 0, 65536, kManyBytes, bAsk); });
                    }});
    if (!Measure(list, kManyRounds, serverPid)) return;
    printf("100 clients, %s, %u MiB each, 64 KB reads for the plain ones, %d rounds alternating (medians; CPU of process + "
           "wineserver%s)\n",
           pszPeer, static_cast<unsigned>(kManyBytes >> 20), kManyRounds, serverPid != 0 ? "" : " not found: process only");
    for (const Contender& c : list) {
        printf("  %-42s %9.1f MiB/s %8.2f ms CPU/MiB %5.0f %% host thread busy\n", c.pszName, total / Median(c.seconds),
               Median(c.cpu) / total * 1e3, Median(c.host) * 100);
    }
    double r = Median(list[1].seconds) / Median(list[0].seconds);
    printf("  ratio Strand / plain (aggregate): %.2f (target at least %.2f: %s)\n", r, target, bench::Verdict(r >= target));
}

void UdpRows(USHORT port)
{
    for (bool paced : {false, true}) {
        std::vector<UdpRound> strand, plain;
        for (int round = 0; round < kManyRounds; ++round) {
            if (round % 2 == 0) {
                strand.push_back(StrandUdpRound(port, paced));
                plain.push_back(PlainUdpRound(port, paced));
            } else {
                plain.push_back(PlainUdpRound(port, paced));
                strand.push_back(StrandUdpRound(port, paced));
            }
        }
        auto rates = [&](const std::vector<UdpRound>& v, bool perSecond) {
            std::vector<double> out;
            for (const UdpRound& r : v) {
                if (r.seconds <= 0) return std::vector<double>();
                out.push_back(perSecond ? r.received / r.seconds : 100.0 * r.received / r.expected);
            }
            return out;
        };
        long lostStrand = 0, lostPlain = 0;
        for (const UdpRound& r : strand) lostStrand += r.expected - r.received;
        for (const UdpRound& r : plain) lostPlain += r.expected - r.received;
        std::vector<double> s = rates(strand, !paced), p = rates(plain, !paced);
        if (s.empty() || p.empty()) {
            printf("100 UDP clients%s: a round failed (a datagram of another client, or a client did not start)\n",
                   paced ? ", paced" : "");
            continue;
        }
        if (!paced) {
            printf("100 UDP clients, native echo, %d datagrams of %u bytes each, %d in flight, %d rounds alternating (medians)\n",
                   kUdpDatagrams, static_cast<unsigned>(sizeof(Datagram)), kUdpInFlight, kManyRounds);
            printf("  %-42s %9.0f datagrams/s (%ld lost in all rounds)\n", "Strand threaded UDP, 100 on one host thread",
                   Median(s), lostStrand);
            printf("  %-42s %9.0f datagrams/s (%ld lost in all rounds)\n", "plain blocking, 100 on own threads", Median(p),
                   lostPlain);
            double r = Median(s) / Median(p);
            printf("  ratio Strand / plain (datagrams/s): %.2f (target at least 0.50: %s)\n", r, bench::Verdict(r >= 0.5));
        } else {
            printf("100 UDP clients, native echo, 100 datagrams/s each for %d ms, %d rounds alternating (medians)\n",
                   kPacedMs, kManyRounds);
            printf("  %-42s %8.2f %% answered\n", "Strand threaded UDP, 100 on one host thread", Median(s));
            printf("  %-42s %8.2f %% answered\n", "plain blocking, 100 on own threads", Median(p));
            printf("  Strand keeps 100/s each: %s (target: all answered)\n", bench::Verdict(Median(s) >= 100.0));
        }
    }
}

USHORT EnvPort(const char* name)
{
    const char* text = getenv(name);
    return text != nullptr ? static_cast<USHORT>(atoi(text)) : 0;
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
    // BENCH_ROWS: the rows to run, by letter (default all): e echo, p
    // ping-pong, m many streams, o one stream, u UDP, f flood, i in-process.
    const std::string rows = getenv("BENCH_ROWS") != nullptr ? getenv("BENCH_ROWS") : "epmoufi";
    auto want = [&](char c) { return rows.find(c) != std::string::npos; };
    const int serverPid = bench::FindWineserver();
    const USHORT echoPort = EnvPort("STRAND_NATIVE_ECHO_PORT");
    const USHORT streamPort = EnvPort("STRAND_NATIVE_STREAM_PORT");
    const USHORT udpPort = EnvPort("STRAND_NATIVE_UDP_PORT");
    if (echoPort == 0 || streamPort == 0 || udpPort == 0) {
        printf("no native peer (STRAND_NATIVE_*_PORT): only the rows with the peer in this process\n");
    } else {
        if (want('e')) EchoRows("native echo", echoPort, serverPid, 1.3);
        if (want('p')) PingPongRows(echoPort, serverPid);
        if (want('m')) ManyStreamRows("native sender", streamPort, true, serverPid, 0.5);
        if (want('o')) OneStreamRows("native sender", streamPort, true, serverPid, 0.95);
        if (want('u')) UdpRows(udpPort);
        if (want('f')) FloodRow(udpPort);
        fflush(stdout);
    }
    if (want('i')) {
        // The peer inside this process adds its own Wine latency to both sides.
        {
            Server stream(false, kStreamBytes);
            OneStreamRows("peer in this process", stream.port, false, serverPid, 0.7);
        }
        {
            Server echo(true, 0);
            EchoRows("peer in this process", echo.port, serverPid, 1.5);
        }
        {
            Server stream(false, kManyBytes);
            ManyStreamRows("peer in this process", stream.port, false, serverPid, 0.8);
        }
    }
    WSACleanup();
    return 0;
}
