// The HTTP tunnel against squid, measured side by side in one run:
//   1. relay throughput of an open tunnel (squid without authentication, to
//      the echo target) against a plain blocking Winsock client (64 KB
//      reads, no select) that sends the same CONNECT through the same squid
//      itself, with a native Linux client's ceiling through the same squid
//      (bench/native_relay.py, measured by bench/run.sh);
//   2. time to open a tunnel through squid with Basic in learned mode
//      against probing mode, in proxy connections and milliseconds. Probing
//      mode holds only until the first success of a process, so each probing
//      sample runs in a child process of its own (this program with
//      --probe-once).
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"
#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"
#include "tests/support/Loopback.h"

namespace {

using bench::Pump;
using bench::PumpUntil;

// kTotal is an exact multiple of this, 2048 chunks, so the send loops can pass a full chunk each
// time without running past the end of the data.
const size_t kChunk = 16 * 1024;
const size_t kTotal = 32 * 1024 * 1024;
const size_t kInFlight = 256 * 1024;  // the same window for both clients
// An odd count gives Median a true middle sample.
const int kOpenSamples = 5;

// Filled in by main from Strand.dll's CreateObject. It stays null when the DLL or the export is
// absent, and main returns before anything calls it.
INetSocket* (__cdecl* g_create)(unsigned) = nullptr;

// An unset variable and text without a leading number both give 0, which main treats as a missing
// port.
USHORT EnvPort(const char* name)
{
    const char* v = getenv(name);
    return static_cast<USHORT>(v != nullptr ? atoi(v) : 0);
}

// The null check matters because a std::string must not be built from a null pointer.
std::string EnvText(const char* name)
{
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

// Milliseconds, unlike bench::Now, which returns seconds. Only Pump and PumpUntil are imported
// from bench, so the two names do not clash.
double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}


// Counts events for the PumpUntil conditions. The counters are plain integers, so they rely on the
// callbacks running on the thread that pumps and reads them.
struct Handler : INetEventHandler {
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { ++success; return 1; }
    int OnConnectFail(int) override { ++fail; return 1; }
    // Only the length is used; the echoed bytes are not compared with what was sent.
    int OnReceived(const char*, int nLen) override { received += static_cast<size_t>(nLen); return 1; }
    int OnClosed(int) override { ++closed; return 1; }
    int success = 0, fail = 0, closed = 0;
    size_t received = 0;
};

PROXYINFO Info(USHORT port, const std::string& user, const std::string& password)
{
    PROXYINFO info;
    // Zeroing first is what terminates the strings: the strncpy calls below copy at most size - 1
    // characters and leave the last byte 0. Longer names and passwords are cut.
    memset(&info, 0, sizeof(info));
    strcpy(info.szProxyHost, "127.0.0.1");
    info.ushProxyPort = port;
    strncpy(info.szUserName, user.c_str(), sizeof(info.szUserName) - 1);
    strncpy(info.szPassword, password.c_str(), sizeof(info.szPassword) - 1);
    return info;
}

// Ends a tunnel in a fixed order: disconnect, pump until the object reports its thread gone (at
// most 10 seconds), then release. Callers keep the Handler on their stack, so this has to run
// before they return.
void CloseTunnel(INetSocket* p)
{
    p->Disconnect();
    PumpUntil([&] { return p->IsThreadQuit() == 1; }, 10000);
    p->Release();
}

// ---- a counting relay in front of squid: how many proxy connections ----

struct CountingRelay {
    SOCKET listenSocket = INVALID_SOCKET;
    USHORT port = 0;
    USHORT upstream = 0;
    // Atomic because the Accept thread increments it while the bench thread reads it.
    std::atomic<int> connections{0};
    HANDLE thread = nullptr;

    // One direction of a relayed connection. Accept makes two for each client, with the sockets
    // swapped.
    struct Pipe {
        SOCKET from, to;
    };
    static DWORD WINAPI Copy(LPVOID p)
    {
        // The Pipe comes from the heap because Accept moves on to the next client at once. This
        // thread owns it, takes a copy and frees it.
        Pipe pipe = *static_cast<Pipe*>(p);
        delete static_cast<Pipe*>(p);
        char buf[65536];
        for (;;) {
            int n = recv(pipe.from, buf, sizeof(buf), 0);
            if (n <= 0) break;
            // The sockets are blocking, so a send that takes fewer than n bytes counts as a
            // failure.
            if (send(pipe.to, buf, n, 0) != n) break;
        }
        // Passes the end of this direction on to the other peer while the opposite Copy thread can
        // still deliver its remaining bytes.
        shutdown(pipe.to, SD_SEND);
        return 0;
    }
    static DWORD WINAPI Accept(LPVOID p)
    {
        auto* self = static_cast<CountingRelay*>(p);
        for (;;) {
            SOCKET c = accept(self->listenSocket, nullptr, nullptr);
            if (c == INVALID_SOCKET) break;
            // Counted before the upstream connect, so an attempt counts even when squid cannot be
            // reached.
            ++self->connections;
            SOCKET u = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = inet_addr("127.0.0.1");
            a.sin_port = htons(self->upstream);
            // When squid cannot be reached the client is dropped, and the loop goes on serving
            // later ones.
            if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                closesocket(c);
                closesocket(u);
                continue;
            }
            // Closing the handle does not stop the thread; it only gives up a reference nobody
            // waits on.
            CloseHandle(CreateThread(nullptr, 0, Copy, new Pipe{c, u}, 0, nullptr));
            CloseHandle(CreateThread(nullptr, 0, Copy, new Pipe{u, c}, 0, nullptr));
        }
        return 0;
    }
    // The thread starts last, once the port, the listening socket and upstream are set. It keeps a
    // raw pointer to this object, so the relay must stay in place while the thread runs; main
    // holds it until the process ends.
    explicit CountingRelay(USHORT up) : upstream(up)
    {
        listenSocket = strandtest::ListenLoopback(SOCK_STREAM, &port);
        thread = CreateThread(nullptr, 0, Accept, this, 0, nullptr);
    }
};

// One tunnel through the relay: milliseconds to OnConnectSuccess, and the
// proxy connections it took; -1 ms when it did not open.
double OpenOnce(CountingRelay& relay, USHORT target, int* pConnections)
{
    // The connection count is the difference across this one opening, so tunnels through the same
    // relay must be opened one at a time.
    int before = relay.connections.load();
    PROXYINFO info = Info(relay.port, EnvText("STRAND_PEER_USER"), EnvText("STRAND_PEER_PASSWORD"));
    Handler h;
    INetSocket* p = g_create(OBJTYPE_HTTP_PROXY);
    if (p == nullptr || !p->Create(&info, &h)) return -1;
    // Started after Create, so that setting up the object is not part of the measured time.
    double start = Now();
    p->Connect(const_cast<char*>("127.0.0.1"), target);
    // A failure or a close also ends the wait, so a refused tunnel does not use up the 30 seconds.
    // Only a single success counts as open.
    bool ok = PumpUntil([&] { return h.success + h.fail + h.closed > 0; }, 30000) && h.success == 1;
    // Read before CloseTunnel, which may pump for seconds.
    double ms = Now() - start;
    *pConnections = relay.connections.load() - before;
    CloseTunnel(p);
    return ok ? ms : -1;
}

// ---- throughput ----------------------------------------------------------

double StrandThroughput(USHORT proxy, USHORT target, const std::string& data)
{
    PROXYINFO info = Info(proxy, "", "");
    Handler h;
    INetSocket* p = g_create(OBJTYPE_HTTP_PROXY);
    if (p == nullptr || !p->Create(&info, &h)) return -1;
    p->Connect(const_cast<char*>("127.0.0.1"), target);
    if (!PumpUntil([&] { return h.success + h.fail + h.closed > 0; }, 30000) || h.success != 1) {
        CloseTunnel(p);
        return -1;
    }
    // The clock starts with the tunnel already open, so this measures relaying alone.
    double start = Now();
    size_t sent = 0;
    while (sent < data.size()) {
        // A refused send ends the loop early. The wait for the full echo below then cannot be met,
        // and the result is -1.
        if (!p->Send(data.data() + sent, static_cast<int>(kChunk))) break;
        sent += kChunk;
        // Keeps at most 256 KB unechoed. Sixteen chunks fill the window without waiting; the 17th
        // makes 272 KB, and the loop pumps until 16 KB have come back. PumpUntil tests its
        // condition first, so nothing is pumped while the window is open.
        PumpUntil([&] { return sent - h.received <= kInFlight; }, 30000);
    }
    bool ok = PumpUntil([&] { return h.received >= data.size(); }, 60000);
    double ms = Now() - start;
    CloseTunnel(p);
    // Counts the payload once, although it travels both ways: 32 MB echoed in 1600 ms gives 20
    // MB/s.
    return ok ? static_cast<double>(data.size()) / 1048576.0 / (ms / 1000.0) : -1;
}

// RECV_SIZE sets the buffer and so the most that one recv can return. main runs it with 65536 and
// with 10240 to show what the read size alone costs.
template <size_t RECV_SIZE>
double PlainThroughput(USHORT proxy, USHORT target, const std::string& data)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(proxy);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) +
                      " HTTP/1.1\r\nAccept: */*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\n"
                      "Content-length: 0\r\n\r\n";
    send(s, req.data(), static_cast<int>(req.size()), 0);
    std::string reply;
    char buf[RECV_SIZE];
    // The reply may arrive in pieces, so it is gathered until the blank line that ends the header.
    while (reply.find("\r\n\r\n") == std::string::npos) {
        int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) return -1;
        reply.append(buf, static_cast<size_t>(n));
    }
    // Bytes behind the blank line already belong to the tunnel and count as received. A reply that
    // ends with its header gives 0.
    size_t received = reply.size() - (reply.find("\r\n\r\n") + 4);
    double start = Now();
    size_t sent = 0;
    while (sent < data.size()) {
        if (send(s, data.data() + sent, static_cast<int>(kChunk), 0) != static_cast<int>(kChunk)) break;
        sent += kChunk;
        // One thread both sends and reads here. Without this bound the unread echo could fill the
        // socket buffers until the blocking send stalls.
        while (sent - received > kInFlight) {
            int n = recv(s, buf, sizeof(buf), 0);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
    }
    // Collects the echo still outstanding after the last chunk, normally no more than the 256 KB
    // window.
    while (received < data.size()) {
        int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    double ms = Now() - start;
    closesocket(s);
    return received >= data.size() ? static_cast<double>(data.size()) / 1048576.0 / (ms / 1000.0) : -1;
}

// Unlike bench::Median, this gives -1 for an empty list and the upper of the two middle values for
// an even count. A failed round's -1 sorts lowest: {-1, 20, 22} gives 20.
double Median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    // The same load order as bench::LoadStrand. The results are not checked here; only g_create
    // decides whether the bench can run.
    LoadLibraryA("Objhost.dll");
    LoadLibraryA("Sundry.dll");
    HMODULE strand = LoadLibraryA("Strand.dll");
    // The cast goes through void* because GetProcAddress returns a function pointer of another
    // signature.
    g_create = strand != nullptr ? reinterpret_cast<INetSocket*(__cdecl*)(unsigned)>(
                                       reinterpret_cast<void*>(GetProcAddress(strand, "CreateObject")))
                                 : nullptr;
    WSADATA wsa;
    // Must come before the relay is built, since its constructor opens a socket.
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const USHORT squidNone = EnvPort("STRAND_PORT_SQUID_NONE");
    const USHORT squidBasic = EnvPort("STRAND_PORT_SQUID_BASIC");
    const USHORT echo = EnvPort("STRAND_PORT_ECHO_TCP");
    if (g_create == nullptr || squidNone == 0 || squidBasic == 0 || echo == 0) {
        printf("httpproxy_bench: Strand.dll or the peer ports (STRAND_PORT_SQUID_NONE, _SQUID_BASIC, _ECHO_TCP) missing\n");
        return 1;
    }

    // Built before the --probe-once branch because the child process needs a relay of its own to
    // count its connections.
    CountingRelay relay(squidBasic);
    if (argc > 1 && strcmp(argv[1], "--probe-once") == 0) {
        int connections = 0;
        double ms = OpenOnce(relay, echo, &connections);
        // This line is what the parent parses, for example "12.345 2". Nothing else may go to
        // stdout in this mode; a failed opening prints a negative time, which the parent drops.
        printf("%.3f %d\n", ms, connections);
        return ms < 0 ? 1 : 0;
    }

    fprintf(stderr, "httpproxy_bench: opening in probing mode\n");
    // Probing mode: a fresh process per sample.
    std::vector<double> probeMs;
    int probeConnections = 0;
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    for (int i = 0; i < kOpenSamples; ++i) {
        // The quotes keep a program path with spaces in one argument.
        std::string cmd = std::string("\"") + exe + "\" --probe-once";
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE readEnd, writeEnd;
        CreatePipe(&readEnd, &writeEnd, &sa, 0);
        // Both ends were created inheritable; the child should get only the write end.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writeEnd;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(readEnd);
            CloseHandle(writeEnd);
            // No further samples are tried, but those already taken still count.
            break;
        }
        // The parent must drop its own write end before reading. Otherwise the pipe would still
        // have a writer after the child exits, and ReadFile would never report the end.
        CloseHandle(writeEnd);
        std::string out;
        char buf[256];
        DWORD n;
        while (ReadFile(readEnd, buf, sizeof(buf), &n, nullptr) && n > 0) out.append(buf, n);
        WaitForSingleObject(pi.hProcess, 60000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        CloseHandle(readEnd);
        double ms = -1;
        int connections = 0;
        // Needs both numbers and a non-negative time. The connection count is that of the last
        // good sample, not a median.
        if (sscanf(out.c_str(), "%lf %d", &ms, &connections) == 2 && ms >= 0) {
            probeMs.push_back(ms);
            probeConnections = connections;
        }
    }

    fprintf(stderr, "httpproxy_bench: opening in learned mode\n");
    // Learned mode: this process learns first, then measures.
    int connections = 0;
    // This first success moves the process out of probing mode, so its time is thrown away.
    OpenOnce(relay, echo, &connections);
    std::vector<double> learnedMs;
    int learnedConnections = 0;
    for (int i = 0; i < kOpenSamples; ++i) {
        double ms = OpenOnce(relay, echo, &learnedConnections);
        if (ms >= 0) learnedMs.push_back(ms);
    }

    std::string data(kTotal, '\0');
    // The bytes depend only on the index, so each client sends the same data in each round.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    fprintf(stderr, "httpproxy_bench: relay throughput\n");
    // Alternate the two clients so that neither gets the warmer squid.
    std::vector<double> strandRates, plainRates, plain10kRates;
    for (int i = 0; i < 3; ++i) {
        plainRates.push_back(PlainThroughput<65536>(squidNone, echo, data));
        plain10kRates.push_back(PlainThroughput<10240>(squidNone, echo, data));
        strandRates.push_back(StrandThroughput(squidNone, echo, data));
        fprintf(stderr, "httpproxy_bench: round %d: plain %.1f MB/s, plain 10240-byte reads %.1f MB/s, Strand %.1f MB/s\n",
                i + 1, plainRates.back(), plain10kRates.back(), strandRates.back());
    }
    double strandRate = Median(strandRates), plainRate = Median(plainRates), plain10kRate = Median(plain10kRates);
    double probe = Median(probeMs), learned = Median(learnedMs);

    printf("| measure | Strand tunnel | reference | ratio |\n");
    printf("|---|---|---|---|\n");
    printf("| relay through squid, MB/s (32 MB echoed, median of 3) | %.1f | plain Winsock client %.1f | %.2f |\n",
           strandRate, plainRate, plainRate > 0 ? strandRate / plainRate : 0.0);
    // The same client reading 10240 bytes a call, as the tunnel's worker does.
    printf("| relay through squid, MB/s, reference reading 10240 bytes a call | %.1f | plain Winsock client %.1f | %.2f |\n",
           strandRate, plain10kRate, plain10kRate > 0 ? strandRate / plain10kRate : 0.0);
    // A plain rate of 0 or the -1 of a failed measurement gives ratio 0, hence "NOT met". With 45
    // against 60 MB/s the ratio is 0.75 and the target is met.
    const double ratio = plainRate > 0 ? strandRate / plainRate : 0.0;
    printf("| relay ratio Strand / plain, target at least 0.60 | | | %.2f %s |\n", ratio, ratio >= 0.6 ? "met" : "NOT met");
    // Passed through as text from the environment; it takes no part in the ratios.
    const char* native = getenv("STRAND_NATIVE_SQUID_MBS");
    printf("| native ceiling: a Linux client through the same squid, MB/s | | %s | |\n", native != nullptr ? native : "not measured");
    // For times and connections a ratio below 1 favours learned mode: 10 ms against 20 ms prints
    // 0.50.
    printf("| open through squid Basic, ms (median of %d) | learned %.1f | probing %.1f | %.2f |\n", kOpenSamples,
           learned, probe, probe > 0 ? learned / probe : 0.0);
    // The cast avoids integer division, which would turn 1 against 2 into 0.
    printf("| open through squid Basic, proxy connections | learned %d | probing %d | %.2f |\n", learnedConnections,
           probeConnections, probeConnections > 0 ? static_cast<double>(learnedConnections) / probeConnections : 0.0);
    return 0;
}
