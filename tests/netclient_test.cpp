// The threaded TCP and UDP clients through Strand.dll as a host drives
// them, against real loopback servers; and the worker engine itself (the
// static copy) with a window of the test's own that records each block.
#include <gtest/gtest.h>

#include <process.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "netclient/ClientRegistry.h"
#include "netclient/NetClient.h"
#include "netclient/SocketThread.h"
#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

const DWORD kMainThread = GetCurrentThreadId();

// "接收数据时 服务器关闭连接!" and "接收数据失败! 错误代码 " of the worker's end lines.
const char kPeerClosedText[] = "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xB1 \xB7\xFE\xCE\xF1\xC6\xF7\xB9\xD8\xB1\xD5\xC1\xAC\xBD\xD3!\n";
const char kRecvFailedText[] = "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC! \xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB ";
// "退出线程循环" of the worker's last line.
const char kLoopLeftText[] = "\xCD\xCB\xB3\xF6\xCF\xDF\xB3\xCC\xD1\xAD\xBB\xB7";

const char kErrorsOn[] = "[TCPCLIENT]\nShowErrorInfo=1\n";
const char kAllOn[] = "[TCPCLIENT]\nShowErrorInfo=1\nShowTraceInfo=1\n";

std::string ErrorLine(const std::string& message) { return "ERROR:NetClient " + message; }

size_t CountPrefix(const DebugCapture& capture, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& line : capture.Lines()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

std::string Dump(const DebugCapture& capture)
{
    std::string all = "\ncaptured lines:\n";
    for (const auto& line : capture.Lines()) all += "  [" + line + "]\n";
    return all;
}

bool HasLine(const DebugCapture& capture, const std::string& exact)
{
    for (const auto& line : capture.Lines()) {
        if (line == exact) return true;
    }
    return false;
}

// A client of Strand.dll that is ended as a host ends it, unless the test
// released it itself.
class Client {
public:
    explicit Client(unsigned type = OBJTYPE_TCP_CLIENT) : m_sock(Create(type)) {}
    ~Client() { End(); }
    INetSocket* operator->() const { return m_sock; }
    INetSocket* get() const { return m_sock; }
    void Forget() { m_sock = nullptr; }  // released inside a callback
    void End()
    {
        if (m_sock == nullptr) return;
        m_sock->Disconnect();
        PumpUntil([this] { return m_sock->IsThreadQuit() == 1; }, 10000);
        m_sock->Release();
        m_sock = nullptr;
    }

private:
    INetSocket* m_sock;
};

bool WaitFor(const RecordingHandler& h, Event::Kind kind, int count = 1, DWORD ms = 10000)
{
    return PumpUntil([&] { return h.Count(kind) >= count; }, ms);
}

void ExpectAllOnThread(const RecordingHandler& h, DWORD threadId)
{
    for (const auto& e : h.Events()) EXPECT_EQ(e.threadId, threadId) << "event kind " << e.kind;
}

std::string SystemText(DWORD code)
{
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string s = n != 0 && text != nullptr ? std::string(text) : std::string();
    if (text != nullptr) LocalFree(text);
    return s;
}

// A listening socket of the test's own, for peers no TcpServer mode plays.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    USHORT port = 0;
    Listener()
    {
        WSADATA d;
        WSAStartup(0x0202, &d);
        s = ListenLoopback(SOCK_STREAM, &port, 64);
    }
    ~Listener()
    {
        closesocket(s);
        WSACleanup();
    }
    SOCKET Accept(DWORD ms = 10000)
    {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(s, &r);
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        if (select(0, &r, nullptr, nullptr, &tv) != 1) return INVALID_SOCKET;
        return accept(s, nullptr, nullptr);
    }
};

// A test peer's own thread, running the peer's Run on it. Declared as the
// peer's last member: it starts once the others are there, and at the end
// it is told to stop and waited for before they go.
class PeerThread {
public:
    PeerThread(unsigned(__stdcall* pfnRun)(void*), void* pPeer)
        : m_thread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, pfnRun, pPeer, 0, nullptr)))
    {
    }
    ~PeerThread()
    {
        stop = true;
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;
    // Whether Run has returned, waiting up to ms for it.
    bool Ended(DWORD ms) const { return WaitForSingleObject(m_thread, ms) == WAIT_OBJECT_0; }
    std::atomic<bool> stop{false};  // before m_thread: set up before Run starts

private:
    HANDLE m_thread;
};

// Waits until the peer of an accepted socket has closed it: 1, or 0 on time-out.
int WaitPeerClosed(SOCKET s, DWORD ms)
{
    DWORD start = GetTickCount();
    char buf[4096];
    while (GetTickCount() - start < ms) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(s, &r);
        timeval tv{0, 50000};
        if (select(0, &r, nullptr, nullptr, &tv) == 1) {
            int n = recv(s, buf, sizeof(buf), 0);
            if (n <= 0) return 1;
        }
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- streams

namespace {

// A stream of a repeating 64 KB pattern, laid out twice so that any piece
// of up to one period compares in one memcmp.
const size_t kPeriod = 65536;
const std::string& Pattern()
{
    static const std::string twice = [] {
        std::string once = RandomBytes(kPeriod, 77);
        return once + once;
    }();
    return twice;
}

// A peer that accepts one connection, sends nTotal bytes of the pattern as
// fast as the socket takes them and closes; it stops early when a send fails.
class StreamPeer {
public:
    explicit StreamPeer(size_t nTotal) : m_total(nTotal) {}
    USHORT Port() const { return m_listener.port; }
    size_t Sent() const { return m_sent.load(); }

private:
    static unsigned __stdcall Run(void* p)
    {
        auto* self = static_cast<StreamPeer*>(p);
        SOCKET s = self->m_listener.Accept(20000);
        if (s == INVALID_SOCKET) return 0;
        while (!self->m_run.stop && self->m_sent < self->m_total) {
            size_t off = self->m_sent % kPeriod;
            int n = static_cast<int>(std::min(kPeriod, self->m_total - self->m_sent));
            int sent = send(s, Pattern().data() + off, n, 0);
            if (sent <= 0) break;
            self->m_sent += static_cast<size_t>(sent);
        }
        shutdown(s, SD_SEND);
        closesocket(s);
        return 0;
    }
    Listener m_listener;
    size_t m_total;
    std::atomic<size_t> m_sent{0};
    PeerThread m_run{Run, this};
};

// A host that checks every piece against the pattern as it comes, without
// keeping the bytes; it may dawdle in OnReceived like a busy host.
class StreamHost : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { return ++successes, 1; }
    int OnConnectFail(int) override { return ++fails, 1; }
    int OnReceived(const char* pData, int nLen) override
    {
        anyAfterClose = anyAfterClose || closes > 0;
        offThread = offThread || GetCurrentThreadId() != kMainThread;
        maxPiece = std::max(maxPiece, nLen);
        same = same && nLen > 0 && memcmp(pData, Pattern().data() + received % kPeriod, static_cast<size_t>(nLen)) == 0;
        received += static_cast<size_t>(nLen);
        maxLiveBytes = std::max(maxLiveBytes, LiveBytes());
        if (dawdleEvery > 0 && ++pieces % dawdleEvery == 0) Sleep(15);
        if (busyMs > 0) Sleep(busyMs);
        return 1;
    }
    int OnClosed(int) override { return ++closes, 1; }

    int dawdleEvery = 0;
    DWORD busyMs = 0;  // spent in every OnReceived
    int successes = 0, fails = 0, closes = 0;
    size_t received = 0, pieces = 0;
    int maxPiece = 0;
    long maxLiveBytes = 0;
    bool same = true, offThread = false, anyAfterClose = false;
};

// Runs one stream from a StreamPeer into a client of Strand.dll to its end.
void RunStream(StreamHost& host, size_t nTotal)
{
    StreamPeer peer(nTotal);
    Client c;
    ASSERT_EQ(c->Create(nullptr, &host), 1);
    ASSERT_EQ(c->Connect(Loopback(), peer.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return host.closes + host.fails > 0; }, 120000)) << host.received << " bytes so far";
    PumpFor(100);
    EXPECT_EQ(host.successes, 1);
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(host.received, nTotal);
    EXPECT_TRUE(host.same) << "a byte lost or out of order";
    EXPECT_FALSE(host.anyAfterClose) << "the end came before the last piece";
    EXPECT_LE(host.maxPiece, 10240);
    EXPECT_FALSE(host.offThread);
}

std::atomic<long> g_posts{0}, g_failedPosts{0};
void* g_realPost = nullptr;

// PostMessageA as a full posted-message queue makes it: every tenth fails.
BOOL WINAPI FlakyPostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (++g_posts % 10 == 0) {
        ++g_failedPosts;
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return reinterpret_cast<BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>(g_realPost)(hWnd, uMsg, wParam, lParam);
}

}  // namespace

// A host that dawdles in OnReceived while the peer sends as fast as it can:
// every byte arrives, in order, in pieces of at most 10240 bytes on the
// host's thread, the end after the last piece, and what waits for the host
// stays under the bound plus one receive, however far it falls behind.
TEST(NetClientStream, SixtyFourMegabytesToADawdlingHostStayUnderTheBound)
{
    StreamHost host;
    host.dawdleEvery = 32;
    RunStream(host, 64u << 20);
    const long kBound = CSocketThreadState::kQueueByteBound, kOneReceive = CSocketThreadState::STREAM_READ_SIZE;
    const long kBlockRecords = CSocketThreadState::QUEUE_SLOTS * 24L;
    EXPECT_LT(host.maxLiveBytes, kBound + kOneReceive + kBlockRecords) << "host-kit bytes while the host dawdled";
    EXPECT_GT(host.maxLiveBytes, kBound / 2) << "the host fell behind, as meant";
}

// Windows refuses a post when the thread's queue is full (Wine never does):
// a refused post is tried again, and no byte or event goes missing.
TEST(NetClientStream, RefusedPostsLoseNoByteOfAFourMegabyteStream)
{
    IatPatch patch(StrandModule(), "USER32.dll", "PostMessageA", reinterpret_cast<void*>(&FlakyPostMessage));
    ASSERT_TRUE(patch.Applied());
    g_realPost = patch.Original();
    g_posts = 0;
    g_failedPosts = 0;
    // A thread of few clients reads a quiet one itself: with more, every
    // byte comes through the posts.
    std::vector<Client> crowd(kReadHereSockets);
    for (Client& other : crowd) {
        ASSERT_EQ(other->Create(nullptr, nullptr), 1);
    }
    StreamHost host;
    RunStream(host, 4u << 20);
    EXPECT_GT(g_failedPosts.load(), 0) << "no post was refused: the test showed nothing; posts " << g_posts.load();
}

// ---------------------------------------------------------------- a host under stress

namespace {

// Ends a connection with a reset: a send blocked on either side fails.
void ResetConnection(SOCKET s)
{
    linger hard{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
    shutdown(s, SD_BOTH);
    closesocket(s);
}

// An echo peer of the test's own, with blocking calls as a simple server
// has them: it stops reading while its answer cannot be sent.
class EchoPeer {
public:
    ~EchoPeer() { Abort(); }
    USHORT Port() const { return m_listener.port; }
    void Abort()
    {
        m_run.stop = true;
        SOCKET s = m_conn.exchange(INVALID_SOCKET);
        if (s != INVALID_SOCKET) ResetConnection(s);
    }

private:
    static unsigned __stdcall Run(void* p)
    {
        auto* self = static_cast<EchoPeer*>(p);
        SOCKET s = self->m_listener.Accept(20000);
        if (s == INVALID_SOCKET) return 0;
        self->m_conn = s;
        std::vector<char> buf(65536);
        bool ok = true;
        while (ok && !self->m_run.stop) {
            int n = recv(s, buf.data(), static_cast<int>(buf.size()), 0);
            ok = n > 0;
            for (int off = 0; ok && off < n;) {
                int k = send(s, buf.data() + off, n - off, 0);
                ok = k > 0;
                off += k;
            }
        }
        SOCKET mine = self->m_conn.exchange(INVALID_SOCKET);
        if (mine != INVALID_SOCKET) closesocket(mine);
        return 0;
    }
    Listener m_listener;
    std::atomic<SOCKET> m_conn{INVALID_SOCKET};
    PeerThread m_run{Run, this};
};

// Runs onHang on a thread of its own unless Disarm comes within ms.
class Watchdog {
public:
    Watchdog(DWORD ms, std::function<void()> onHang) : m_ms(ms), m_onHang(std::move(onHang))
    {
        m_disarm = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Run, this, 0, nullptr));
    }
    ~Watchdog()
    {
        Disarm();
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_disarm);
    }
    // True when it had fired already.
    bool Disarm()
    {
        SetEvent(m_disarm);
        WaitForSingleObject(m_thread, INFINITE);
        return m_fired;
    }

private:
    static unsigned __stdcall Run(void* p)
    {
        auto* self = static_cast<Watchdog*>(p);
        if (WaitForSingleObject(self->m_disarm, self->m_ms) == WAIT_TIMEOUT) {
            self->m_fired = true;
            self->m_onHang();
        }
        return 0;
    }
    DWORD m_ms;
    std::function<void()> m_onHang;
    HANDLE m_disarm;
    HANDLE m_thread;
    std::atomic<bool> m_fired{false};
};

// The loop of a host that pumps until its queue is empty, then waits: how
// often the queue ran empty and how often the thread timer ticked.
struct LoopCounts {
    int ticks = 0, empties = 0;
};
LoopCounts RunHostLoop(UINT_PTR timer, DWORD ms)
{
    LoopCounts counts;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MSG msg;
        bool cut = false;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == timer) ++counts.ticks;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (GetTickCount() - start >= ms) {
                cut = true;
                break;
            }
        }
        counts.empties += cut ? 0 : 1;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return counts;
}

}  // namespace

// A Send far larger than the socket buffers, to a peer that answers what it
// reads: while the host's thread is inside Send nobody drains, so the
// answers must not stop the worker, or peer and host wait for each other.
TEST(NetClientStress, BigSendToAnEchoingPeerReturnsWithEveryByteBack)
{
    for (size_t total : {size_t(16) << 20, size_t(64) << 20}) {
        EchoPeer peer;
        StreamHost host;
        Client c;
        ASSERT_EQ(c->Create(nullptr, &host), 1);
        ASSERT_EQ(c->Connect(Loopback(), peer.Port()), 1);
        ASSERT_TRUE(PumpUntil([&] { return host.successes == 1; }));
        std::string data;
        data.reserve(total);
        while (data.size() < total) data.append(Pattern().data(), kPeriod);
        int sent;
        {
            // A hung Send cannot be made to come back: the run ends as failed.
            Watchdog dog(60000, [total] {
                fprintf(stderr, "FAIL: Send of %u bytes to an echoing peer never returned\n", static_cast<unsigned>(total));
                fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            });
            sent = c->Send(data.data(), static_cast<int>(total));
            EXPECT_FALSE(dog.Disarm()) << "Send of " << total << " bytes never returned";
        }
        EXPECT_EQ(sent, 1);
        ASSERT_TRUE(PumpUntil([&] { return host.received >= total || host.closes > 0; }, 60000)) << host.received;
        EXPECT_EQ(host.received, total);
        EXPECT_TRUE(host.same) << "a byte lost or out of order";
        EXPECT_EQ(host.closes, 0);
        EXPECT_LE(host.maxPiece, 10240);
        EXPECT_FALSE(host.offThread);
    }
}

// A fast peer streams to a host that spends 2 ms in each OnReceived: posted
// messages always come before timers, painting and input, so the drain must
// step aside. The host's thread timer keeps at least half its idle rate, and
// its PeekMessage loop still finds the queue empty several times a second;
// the bytes come as before, in order, in pieces of at most 10240 bytes.
TEST(NetClientStress, StreamingLeavesTheHostItsTimersAndAnEmptyQueue)
{
    UINT_PTR timer = SetTimer(nullptr, 0, 100, nullptr);
    ASSERT_NE(timer, 0u);
    LoopCounts idle = RunHostLoop(timer, 1500);
    StreamPeer peer(size_t(-1));
    StreamHost host;
    host.busyMs = 2;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &host), 1);
    ASSERT_EQ(c->Connect(Loopback(), peer.Port()), 1);
    // (A pump that runs until the queue is empty would never come back if
    // the drain did not step aside.)
    RunHostLoop(timer, 1000);
    ASSERT_GT(host.received, 0u) << "the stream began";
    LoopCounts busy = RunHostLoop(timer, 3000);
    KillTimer(nullptr, timer);
    printf("thread timer: %d ticks in 1.5 s idle, %d in 3 s streaming; queue empty %d times (idle %d)\n", idle.ticks,
           busy.ticks, busy.empties, idle.empties);
    const double idleRate = idle.ticks / 1.5, busyRate = busy.ticks / 3.0;
    EXPECT_GE(busyRate, idleRate / 2) << busy.ticks << " ticks in 3 s while streaming, " << idle.ticks << " in 1.5 s idle";
    EXPECT_GE(busy.empties, 15) << "times the queue ran empty in 3 s";
    EXPECT_GT(host.received, size_t(4) << 20) << "the stream went on";
    EXPECT_TRUE(host.same) << "a byte lost or out of order";
    EXPECT_LE(host.maxPiece, 10240);
    EXPECT_FALSE(host.offThread);
    EXPECT_EQ(host.closes, 0);
}

// Two clients of one thread stream to a host that spends 1 ms in each
// OnReceived: the drain of the thread's one window steps aside for both,
// and each stream reaches its end, whole and in order.
TEST(NetClientStress, TwoStreamsThroughTheThreadsWindowBothReachTheirEnd)
{
    const size_t kTotal = size_t(8) << 20;
    StreamPeer peerA(kTotal), peerB(kTotal);
    StreamHost hostA, hostB;
    hostA.busyMs = hostB.busyMs = 1;
    Client a, b;
    ASSERT_EQ(a->Create(nullptr, &hostA), 1);
    ASSERT_EQ(b->Create(nullptr, &hostB), 1);
    ASSERT_EQ(static_cast<CNetClient*>(a.get())->GetWindow(), static_cast<CNetClient*>(b.get())->GetWindow());
    ASSERT_EQ(a->Connect(Loopback(), peerA.Port()), 1);
    ASSERT_EQ(b->Connect(Loopback(), peerB.Port()), 1);
    EXPECT_TRUE(PumpUntil([&] { return hostA.closes + hostA.fails > 0 && hostB.closes + hostB.fails > 0; }, 120000))
        << hostA.received << " and " << hostB.received << " bytes so far";
    for (StreamHost* host : {&hostA, &hostB}) {
        EXPECT_EQ(host->received, kTotal);
        EXPECT_EQ(host->closes, 1);
        EXPECT_TRUE(host->same) << "a byte lost or out of order";
        EXPECT_LE(host->maxPiece, 10240);
        EXPECT_FALSE(host->offThread);
    }
}

namespace {

// Drain messages posted to Strand's windows and not yet taken by the host.
std::atomic<long> g_drainsOnTheirWay{0}, g_mostOnTheirWay{0}, g_drainPosts{0};
void* g_realDrainPost = nullptr;

BOOL WINAPI CountingPostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_SOCKET_EVENT_BLOCK) {
        ++g_drainPosts;
        long n = ++g_drainsOnTheirWay;
        for (long most = g_mostOnTheirWay.load(); n > most && !g_mostOnTheirWay.compare_exchange_weak(most, n);) {
        }
    }
    BOOL ok = reinterpret_cast<BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>(g_realDrainPost)(hWnd, uMsg, wParam, lParam);
    if (!ok && uMsg == WM_SOCKET_EVENT_BLOCK) --g_drainsOnTheirWay;
    return ok;
}

}  // namespace

// Twenty clients of one thread stream at once: their blocks reach the host
// through one drain message at a time on the thread's window, not one per
// block (each a round trip through the system for the host), and every
// stream reaches its end, whole and in order. Started on one I/O thread,
// the streams spread over others as they stream (on a machine of more
// than one core), which loses or reorders nothing.
TEST(NetClientStress, ManyStreamsOfAThreadShareOneDrainMessageAtATime)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    IatPatch patch(StrandModule(), "USER32.dll", "PostMessageA", reinterpret_cast<void*>(&CountingPostMessage));
    ASSERT_TRUE(patch.Applied());
    g_realDrainPost = patch.Original();
    g_drainsOnTheirWay = g_mostOnTheirWay = g_drainPosts = 0;
    const int kStreams = 20;
    const size_t kTotal = size_t(2) << 20;
    std::vector<std::unique_ptr<StreamPeer>> peers;
    std::vector<StreamHost> hosts(kStreams);
    std::vector<Client> clients(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        peers.emplace_back(new StreamPeer(kTotal));
        ASSERT_EQ(clients[i]->Create(nullptr, &hosts[i]), 1);
        ASSERT_EQ(clients[i]->Connect(Loopback(), peers[i]->Port()), 1);
    }
    auto allEnded = [&] {
        for (const StreamHost& h : hosts) {
            if (h.closes + h.fails == 0) return false;
        }
        return true;
    };
    const DWORD start = GetTickCount();
    while (!allEnded() && GetTickCount() - start < 120000) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_SOCKET_EVENT_BLOCK) --g_drainsOnTheirWay;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    ASSERT_TRUE(allEnded());
    for (const StreamHost& h : hosts) {
        EXPECT_EQ(h.received, kTotal);
        EXPECT_EQ(h.closes, 1);
        EXPECT_TRUE(h.same) << "a byte lost or out of order";
        EXPECT_LE(h.maxPiece, 10240);
    }
    printf("%ld drain messages for %d streams of %u KB; at most %ld on their way at once\n", g_drainPosts.load(), kStreams,
           static_cast<unsigned>(kTotal >> 10), g_mostOnTheirWay.load());
    EXPECT_EQ(g_mostOnTheirWay.load(), 1) << "drain messages on their way to the one window at once";
    // Each socket's I/O thread at its start and at its end, from the
    // worker lines in their order ("ThreaID=[..], hSocket=[..]"; a handle
    // may be had again once closed; "ConnAndRecvThread 从 ..." is the
    // peer's close).
    std::map<std::string, std::string> startedOn;
    int ended = 0, moved = 0;
    for (const std::string& line : capture.Lines()) {
        size_t open = line.find("ThreaID=["), close = line.find(']', open), sock = line.find("hSocket=[", close);
        size_t sockEnd = sock == std::string::npos ? sock : line.find(']', sock);
        if (open == std::string::npos || close == std::string::npos || sockEnd == std::string::npos) continue;
        const std::string thread = line.substr(open + 9, close - open - 9), socket = line.substr(sock + 9, sockEnd - sock - 9);
        if (line.find("socketthread start connect") != std::string::npos) startedOn[socket] = thread;
        if (line.find("ConnAndRecvThread \xB4\xD3") != std::string::npos) {
            ASSERT_EQ(startedOn.count(socket), 1u) << "socket " << socket << " ended with no start line";
            ++ended;
            moved += startedOn[socket] != thread ? 1 : 0;
            startedOn.erase(socket);
        }
    }
    ASSERT_EQ(ended, kStreams) << "an end line per stream";
    printf("%d of %d streams moved to another I/O thread\n", moved, kStreams);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    if (info.dwNumberOfProcessors > 1) {
        EXPECT_GT(moved, 0) << "the streams stayed on the I/O thread they started on";
    }
}

// One client, several workers: 1,100 one-byte receives wait while the host
// does not pump, then three more attempts start (Connect by address is
// allowed in any state). No block is overwritten, freed twice or left
// behind, and each connection's bytes arrive in order.
TEST(NetClientStress, MoreAttemptsWhileManyBlocksWaitKeepEveryBlockInOrder)
{
    Listener peer;
    RecordingHandler h;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    ASSERT_EQ(c->Connect(Loopback(), peer.port), 1);
    SOCKET first = peer.Accept();
    ASSERT_NE(first, INVALID_SOCKET);
    ASSERT_TRUE(WaitFor(h, Event::Success));
    BOOL noDelay = TRUE;
    setsockopt(first, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
    std::string firstBytes;
    for (int i = 0; i < 1100; ++i) {
        char b = static_cast<char>('a' + i % 26);
        firstBytes += b;
        ASSERT_EQ(send(first, &b, 1, 0), 1);
        Sleep(1);  // one receive each
    }
    Sleep(300);
    std::vector<SOCKET> more;
    const char* const texts[] = {"ABCDEFG", "HIJKLMN", "OPQRSTU"};
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(c->Connect(Loopback(), peer.port), 1);
        SOCKET s = peer.Accept();
        ASSERT_NE(s, INVALID_SOCKET);
        more.push_back(s);
    }
    Sleep(300);
    for (int k = 0; k < 3; ++k) {
        for (const char* p = texts[k]; *p != '\0'; ++p) {
            send(more[k], p, 1, 0);
            Sleep(1);
        }
    }
    EXPECT_TRUE(PumpUntil([&] { return h.Received().size() >= firstBytes.size() + 21 && h.Count(Event::Success) == 4; }))
        << h.Received().size() << " bytes, " << h.Count(Event::Success) << " connects";
    PumpFor(100);
    std::string got = h.Received(), lower, upper[3];
    for (char ch : got) {
        if (ch >= 'a' && ch <= 'z') lower += ch;
        for (int k = 0; k < 3; ++k) {
            if (strchr(texts[k], ch) != nullptr && ch != '\0') upper[k] += ch;
        }
    }
    EXPECT_EQ(got.size(), firstBytes.size() + 21);
    EXPECT_EQ(lower, firstBytes) << "the first connection's bytes";
    for (int k = 0; k < 3; ++k) EXPECT_EQ(upper[k], texts[k]) << "connection " << k + 2;
    EXPECT_EQ(h.Count(Event::Success), 4);
    EXPECT_EQ(h.Count(Event::Closed), 0);
    c.End();
    closesocket(first);
    for (SOCKET s : more) closesocket(s);
}

// ---------------------------------------------------------------- one client never stalls another

namespace {

// Accepts every connection that comes and sends each a small message every
// 10 ms without blocking, all from one thread: steady, quiet traffic for
// many clients at once.
class TickerPeer {
public:
    USHORT Port() const { return m_listener.port; }

private:
    static unsigned __stdcall Run(void* p)
    {
        auto* self = static_cast<TickerPeer*>(p);
        std::vector<SOCKET> conns;
        DWORD last = GetTickCount();
        while (!self->m_run.stop) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(self->m_listener.s, &r);
            timeval tv{0, 2000};
            if (select(0, &r, nullptr, nullptr, &tv) == 1) {
                SOCKET s = accept(self->m_listener.s, nullptr, nullptr);
                u_long nb = 1;
                if (s != INVALID_SOCKET && ioctlsocket(s, FIONBIO, &nb) == 0) conns.push_back(s);
            }
            if (GetTickCount() - last >= 10) {
                last = GetTickCount();
                for (SOCKET s : conns) send(s, "tick tick tick tick tick tick", 29, 0);
            }
        }
        for (SOCKET s : conns) closesocket(s);
        return 0;
    }
    Listener m_listener;
    PeerThread m_run{Run, this};
};

// Accepts every connection that comes and keeps it, silent, until the end.
class AcceptingPeer {
public:
    USHORT Port() const { return m_listener.port; }

private:
    static unsigned __stdcall Run(void* p)
    {
        auto* self = static_cast<AcceptingPeer*>(p);
        std::vector<SOCKET> conns;
        while (!self->m_run.stop) {
            SOCKET s = self->m_listener.Accept(20);
            if (s != INVALID_SOCKET) conns.push_back(s);
        }
        for (SOCKET s : conns) closesocket(s);
        return 0;
    }
    Listener m_listener;
    PeerThread m_run{Run, this};
};

// A host that notes the longest pause between its events since Restart.
class GapHost : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        successTick = GetTickCount();
        return ++successes, 1;
    }
    int OnConnectFail(int) override { return ++fails, 1; }
    int OnReceived(const char*, int nLen) override
    {
        Note();
        received += static_cast<size_t>(nLen);
        if (busyMs > 0) Sleep(busyMs);
        return 1;
    }
    int OnClosed(int) override { return ++closes, 1; }
    void Restart()
    {
        last = GetTickCount();
        maxGap = 0;
    }
    DWORD Gap() const { return std::max(maxGap, GetTickCount() - last); }

    DWORD busyMs = 0;
    int successes = 0, fails = 0, closes = 0;
    size_t received = 0;
    DWORD successTick = 0;

private:
    void Note()
    {
        DWORD now = GetTickCount();
        maxGap = std::max(maxGap, now - last);
        last = now;
    }
    DWORD last = GetTickCount();
    DWORD maxGap = 0;
};

SOCKET SocketOf(const Client& c)
{
    CSocketThreadState* state = static_cast<CNetClient*>(c.get())->EngineState();
    return state != nullptr ? state->hSocket.load() : INVALID_SOCKET;
}

// The I/O thread that took up the attempt of socket s, from the last
// worker line that names it ("ThreaID=[0x..]"); empty when none does.
std::string WorkerOf(const DebugCapture& capture, SOCKET s)
{
    const std::string mark = "], hSocket=[" + std::to_string(static_cast<unsigned>(s)) + "] socketthread start connect";
    std::string found;
    for (const auto& line : capture.Lines()) {
        size_t at = line.find(mark), open = line.find("ThreaID=[");
        if (at != std::string::npos && open != std::string::npos && open < at) found = line.substr(open + 9, at - open - 9);
    }
    return found;
}

}  // namespace

// A client whose peer stopped reading Disconnects with bytes still unsent:
// its close waits for the peer on its I/O thread without holding it. The
// other clients of the thread see no pause, the attempt has ended at once,
// the peer that reads again gets every byte and the orderly end, and the
// peer that never reads gets a reset once the linger time is over.
// Small messages faster than a slow host takes them, to a quiet client read
// on the host's thread: each read leaves the next notice already queued,
// and posted messages come before timers, so the reading must step aside
// as the drain does. The host's thread timer keeps at least half its idle
// rate, and every byte still comes.
TEST(NetClientStress, SmallMessagesFasterThanTheHostTakesThemLeaveItItsTimers)
{
    UINT_PTR timer = SetTimer(nullptr, 0, 100, nullptr);
    ASSERT_NE(timer, 0u);
    LoopCounts idle = RunHostLoop(timer, 1500);
    struct Slow : RecordingHandler {
        int OnReceived(const char* pData, int nLen) override
        {
            bytes += static_cast<size_t>(nLen);
            const DWORD start = GetTickCount();
            while (GetTickCount() - start < 15) {
            }
            return 1;
        }
        size_t bytes = 0;
    } host;
    TickerPeer peer;  // 29 bytes every 10 ms
    Client c;
    ASSERT_EQ(c->Create(nullptr, &host), 1);
    ASSERT_EQ(c->Connect(Loopback(), peer.Port()), 1);
    ASSERT_TRUE(WaitFor(host, Event::Success));
    RunHostLoop(timer, 500);
    const size_t before = host.bytes;
    LoopCounts busy = RunHostLoop(timer, 3000);
    KillTimer(nullptr, timer);
    printf("thread timer: %d ticks in 1.5 s idle, %d in 3 s of ticks to a slow host; %u bytes\n", idle.ticks, busy.ticks,
           static_cast<unsigned>(host.bytes - before));
    EXPECT_GE(busy.ticks / 3.0, idle.ticks / 1.5 / 2) << busy.ticks << " ticks in 3 s, " << idle.ticks << " in 1.5 s idle";
    EXPECT_GT(host.bytes - before, 29u * 100) << "the ticks went on coming";
}

TEST(NetClientEngine, ClosingWithUnsentBytesStallsNoOtherClientOfItsThread)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    TickerPeer ticker;
    Listener closerPeer;
    int small = 4096;
    setsockopt(closerPeer.s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof(small));
    const int kTickers = 61;
    std::vector<GapHost> hosts(kTickers);
    std::vector<Client> tickers(kTickers);
    RecordingHandler closerHosts[2];
    Client closers[2];
    SOCKET accepted[2];
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(closers[k]->Create(nullptr, &closerHosts[k]), 1);
        ASSERT_EQ(closers[k]->Connect(Loopback(), closerPeer.port), 1);
        accepted[k] = closerPeer.Accept();
        ASSERT_NE(accepted[k], INVALID_SOCKET);
        ASSERT_TRUE(WaitFor(closerHosts[k], Event::Success));
    }
    for (int i = 0; i < kTickers; ++i) {
        ASSERT_EQ(tickers[i]->Create(nullptr, &hosts[i]), 1);
        ASSERT_EQ(tickers[i]->Connect(Loopback(), ticker.Port()), 1);
    }
    ASSERT_TRUE(PumpUntil([&] {
        for (const GapHost& h : hosts) {
            if (h.received == 0) return false;
        }
        return true;
    }));
    const std::string thread = WorkerOf(capture, SocketOf(closers[0]));
    ASSERT_FALSE(thread.empty()) << Dump(capture);
    ASSERT_EQ(WorkerOf(capture, SocketOf(closers[1])), thread);
    std::vector<int> sameThread;
    for (int i = 0; i < kTickers; ++i) {
        if (WorkerOf(capture, SocketOf(tickers[i])) == thread) sameThread.push_back(i);
    }
    ASSERT_GE(sameThread.size(), 40u) << "clients on the closers' I/O thread";

    const std::string bytes = RandomBytes(256 << 10, 9);
    for (Client& c : closers) ASSERT_EQ(c->Send(bytes.data(), static_cast<int>(bytes.size())), 1);
    for (GapHost& h : hosts) h.Restart();
    const DWORD start = GetTickCount();
    for (Client& c : closers) ASSERT_EQ(c->Disconnect(), 1);
    DWORD quitMs[2] = {0, 0};
    ASSERT_TRUE(PumpUntil([&] {
        for (int k = 0; k < 2; ++k) {
            if (quitMs[k] == 0 && closers[k]->IsThreadQuit() == 1) quitMs[k] = GetTickCount() - start + 1;
        }
        return quitMs[0] != 0 && quitMs[1] != 0;
    }, 5000));
    PumpFor(1000);
    // The first peer reads again: every byte, then the orderly end.
    std::string got;
    int last = 1;
    u_long nb = 1;
    ioctlsocket(accepted[0], FIONBIO, &nb);
    while (last != 0 && GetTickCount() - start < 2500) {
        char buf[65536];
        last = recv(accepted[0], buf, sizeof(buf), 0);
        if (last > 0) got.append(buf, static_cast<size_t>(last));
        if (last == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) break;
        if (last <= 0) PumpFor(5);
    }
    EXPECT_EQ(last, 0) << "the reading peer's end";
    EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes";
    closesocket(accepted[0]);
    // The second never reads: past the linger time the socket is gone, so
    // what this peer sends now is answered with a reset.
    PumpFor(2500);
    ioctlsocket(accepted[1], FIONBIO, &nb);
    size_t silentGot = 0;
    for (;;) {
        char buf[65536];
        int n = recv(accepted[1], buf, sizeof(buf), 0);
        if (n <= 0) break;
        silentGot += static_cast<size_t>(n);
    }
    EXPECT_LE(silentGot, bytes.size());
    int sends[2];
    for (int& r : sends) {
        r = send(accepted[1], "x", 1, 0);
        PumpFor(100);
    }
    EXPECT_EQ(sends[1], SOCKET_ERROR) << "the silent peer's connection outlived the linger time";
    closesocket(accepted[1]);
    DWORD worst = 0;
    for (int i : sameThread) worst = std::max(worst, hosts[i].Gap());
    printf("closers ended after %lu and %lu ms; longest pause of %u clients of their thread: %lu ms\n",
           static_cast<unsigned long>(quitMs[0]), static_cast<unsigned long>(quitMs[1]),
           static_cast<unsigned>(sameThread.size()), static_cast<unsigned long>(worst));
    EXPECT_LT(quitMs[0], 500u);
    EXPECT_LT(quitMs[1], 500u);
    EXPECT_LT(worst, 500u) << "ms without a byte for a client of the closers' thread";
}

namespace {

std::atomic<long> g_refusedCloses{0};
std::atomic<bool> g_closeRefusing{false};
void* g_realClose = nullptr;
void* g_realSocket = nullptr;
CRITICAL_SECTION g_csHandles;
std::vector<SOCKET>* g_made = nullptr;
std::vector<SOCKET>* g_refused = nullptr;
std::vector<SOCKET>* g_closed = nullptr;

SOCKET WINAPI RecordingSocket(int af, int type, int protocol)
{
    SOCKET s = reinterpret_cast<SOCKET(WINAPI*)(int, int, int)>(g_realSocket)(af, type, protocol);
    EnterCriticalSection(&g_csHandles);
    if (s != INVALID_SOCKET) g_made->push_back(s);
    LeaveCriticalSection(&g_csHandles);
    return s;
}

// closesocket as Windows answers it for a lingering non-blocking socket:
// the first call for each socket fails with WSAEWOULDBLOCK, the socket open.
int WINAPI WouldBlockClose(SOCKET s)
{
    EnterCriticalSection(&g_csHandles);
    bool first = std::find(g_refused->begin(), g_refused->end(), s) == g_refused->end();
    if (first) g_refused->push_back(s);
    LeaveCriticalSection(&g_csHandles);
    if (first) {
        ++g_refusedCloses;
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    int r = reinterpret_cast<int(WINAPI*)(SOCKET)>(g_realClose)(s);
    EnterCriticalSection(&g_csHandles);
    if (r == 0) g_closed->push_back(s);
    LeaveCriticalSection(&g_csHandles);
    return r;
}

}  // namespace

// Every close of the engine fails once with WSAEWOULDBLOCK, as Windows fails
// one that would linger: whatever ended the connection (Disconnect with
// bytes unsent, the peer's close, a refused connect), every socket Strand
// made is closed in the end.
TEST(NetClientEngine, ACloseThatWouldBlockLeavesNoSocketBehind)
{
    std::vector<SOCKET> made, refused, closed;
    InitializeCriticalSection(&g_csHandles);
    g_made = &made;
    g_refused = &refused;
    g_closed = &closed;
    {
        IatPatch patchSocket(StrandModule(), "WS2_32.dll", "socket", reinterpret_cast<void*>(&RecordingSocket));
        IatPatch patchClose(StrandModule(), "WS2_32.dll", "closesocket", reinterpret_cast<void*>(&WouldBlockClose));
        ASSERT_TRUE(patchSocket.Applied() && patchClose.Applied());
        g_realSocket = patchSocket.Original();
        g_realClose = patchClose.Original();
        TcpServer echo(TcpServer::Echo);
        TcpServer closing(TcpServer::SendThenClose, "bye");
        {
            RecordingHandler h1, h2, h3;
            Client a, b, refusedClient;
            ASSERT_EQ(a->Create(nullptr, &h1), 1);
            ASSERT_EQ(b->Create(nullptr, &h2), 1);
            ASSERT_EQ(refusedClient->Create(nullptr, &h3), 1);
            ASSERT_EQ(a->Connect(Loopback(), echo.Port()), 1);
            ASSERT_EQ(b->Connect(Loopback(), closing.Port()), 1);
            ASSERT_EQ(refusedClient->Connect(Loopback(), ClosedPort()), 1);
            ASSERT_TRUE(WaitFor(h1, Event::Success));
            ASSERT_TRUE(WaitFor(h2, Event::Closed));
            ASSERT_TRUE(WaitFor(h3, Event::Fail));
            const std::string bytes = RandomBytes(64 << 10, 3);
            ASSERT_EQ(a->Send(bytes.data(), static_cast<int>(bytes.size())), 1);
            a.End();
        }
        auto allClosed = [&] {
            EnterCriticalSection(&g_csHandles);
            bool all = true;
            for (SOCKET s : made) all = all && std::count(closed.begin(), closed.end(), s) > 0;
            LeaveCriticalSection(&g_csHandles);
            return all;
        };
        // The I/O thread's own wake-up socket goes with its last attempt.
        EXPECT_TRUE(PumpUntil(allClosed, 10000)) << made.size() << " sockets made, " << closed.size() << " closed";
        EXPECT_GE(made.size(), 3u);
        EXPECT_GT(g_refusedCloses.load(), 0);
    }
    g_made = g_refused = g_closed = nullptr;
    DeleteCriticalSection(&g_csHandles);
}

// While a client's stream keeps its I/O thread busy, 200 more Connects come
// one after another: none waits for the thread's next look of its own.
TEST(NetClientEngine, ConnectsWhileAStreamRunsAreTakenUpAtOnce)
{
    StreamPeer streamPeer(size_t(-1));
    StreamHost streamHost;
    streamHost.busyMs = 3;  // the stream waits for the host most of the time
    Client streamer;
    ASSERT_EQ(streamer->Create(nullptr, &streamHost), 1);
    ASSERT_EQ(streamer->Connect(Loopback(), streamPeer.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return streamHost.received > (1u << 20); }));
    AcceptingPeer peer;
    const int kClients = 200;
    std::vector<GapHost> hosts(kClients);
    std::vector<Client> clients(kClients);
    std::vector<DWORD> started(kClients);
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(clients[i]->Create(nullptr, &hosts[i]), 1);
        started[i] = GetTickCount();
        ASSERT_EQ(clients[i]->Connect(Loopback(), peer.Port()), 1);
        PumpFor(3);
    }
    ASSERT_TRUE(PumpUntil([&] {
        for (const GapHost& h : hosts) {
            if (h.successes + h.fails == 0) return false;
        }
        return true;
    }, 30000));
    DWORD slowest = 0;
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(hosts[i].successes, 1);
        slowest = std::max(slowest, hosts[i].successTick - started[i]);
    }
    printf("slowest Connect to OnConnectSuccess of %d: %lu ms\n", kClients, static_cast<unsigned long>(slowest));
    EXPECT_LT(slowest, 100u);
    EXPECT_TRUE(streamHost.same);
}

// One client's host spends 50 ms on each piece, its 50 neighbours on the
// thread's window almost nothing: the slow one takes only its own share of
// the drain, the others see no pause over 100 ms, and the host's 100 ms
// timer keeps at least half its idle rate.
TEST(NetClientEngine, ASlowHandlerTakesOnlyItsOwnShareOfTheDrain)
{
    UINT_PTR timer = SetTimer(nullptr, 0, 100, nullptr);
    ASSERT_NE(timer, 0u);
    LoopCounts idle = RunHostLoop(timer, 1500);
    const int kFast = 50;
    std::vector<std::unique_ptr<StreamPeer>> peers;
    std::vector<GapHost> hosts(kFast + 1);
    std::vector<Client> clients(kFast + 1);
    hosts[0].busyMs = 50;
    for (int i = 0; i <= kFast; ++i) {
        peers.emplace_back(new StreamPeer(size_t(-1)));
        ASSERT_EQ(clients[i]->Create(nullptr, &hosts[i]), 1);
        ASSERT_EQ(clients[i]->Connect(Loopback(), peers[i]->Port()), 1);
    }
    RunHostLoop(timer, 1000);
    for (GapHost& h : hosts) h.Restart();
    LoopCounts busy = RunHostLoop(timer, 3000);
    KillTimer(nullptr, timer);
    DWORD worst = 0;
    for (int i = 1; i <= kFast; ++i) worst = std::max(worst, hosts[i].Gap());
    printf("longest pause of %d fast clients beside a slow one: %lu ms; timer %d ticks in 3 s (idle %d in 1.5 s)\n", kFast,
           static_cast<unsigned long>(worst), busy.ticks, idle.ticks);
    EXPECT_GT(hosts[0].received, 0u);
    EXPECT_LE(worst, 100u) << "ms without a piece for a fast client";
    EXPECT_GE(busy.ticks / 3.0, idle.ticks / 1.5 / 2) << busy.ticks << " ticks in 3 s, " << idle.ticks << " in 1.5 s idle";
    for (Client& c : clients) c.End();
}

namespace {

std::atomic<HWND> g_refuseFor{nullptr};
void* g_realQueuePost = nullptr;

// PostMessageA as a thread whose queue is full answers it: refused for one
// window while g_refuseFor names it.
BOOL WINAPI FullQueuePost(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd != nullptr && hWnd == g_refuseFor.load()) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return reinterpret_cast<BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>(g_realQueuePost)(hWnd, uMsg, wParam, lParam);
}

struct OtherHost {
    USHORT port;
    std::atomic<HWND> hWnd{nullptr};
    std::atomic<SOCKET> socket{INVALID_SOCKET};
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    std::atomic<bool> same{true};
};

// A host thread of its own with one streaming client, pumping until told.
unsigned __stdcall StreamOnOwnThread(void* p)
{
    auto* other = static_cast<OtherHost*>(p);
    {
        StreamHost host;
        Client c;
        if (c->Create(nullptr, &host) == 1 && c->Connect(Loopback(), other->port) == 1 &&
            PumpUntil([&] { return host.successes > 0; })) {
            other->socket = SocketOf(c);
            other->hWnd = static_cast<CNetClient*>(c.get())->GetWindow();
            while (!other->stop) {
                PumpFor(10);
                other->received = host.received;
            }
        }
        other->same = host.same;
    }
    return 0;
}

}  // namespace

// The thread of one host refuses every post for a while, as a full queue
// does, while its client streams: the I/O thread does not wait for it, so a
// client of another host thread on the same I/O thread goes on; once the
// queue takes posts again the stream goes on, whole.
TEST(NetClientEngine, AFullQueueOfOneHostStallsNoClientOfAnother)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    IatPatch patch(StrandModule(), "USER32.dll", "PostMessageA", reinterpret_cast<void*>(&FullQueuePost));
    ASSERT_TRUE(patch.Applied());
    g_realQueuePost = patch.Original();
    StreamPeer streamPeer(size_t(-1));
    OtherHost other;
    other.port = streamPeer.Port();
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, StreamOnOwnThread, &other, 0, nullptr));
    ASSERT_TRUE(PumpUntil([&] { return other.received > (1u << 20); }));
    TickerPeer ticker;
    GapHost host;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &host), 1);
    ASSERT_EQ(c->Connect(Loopback(), ticker.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return host.received > 0; }));
    EXPECT_EQ(WorkerOf(capture, SocketOf(c)), WorkerOf(capture, other.socket.load())) << "both on one I/O thread";
    g_refuseFor = other.hWnd.load();
    PumpFor(200);
    const size_t before = other.received;
    host.Restart();
    PumpFor(1500);
    const DWORD gap = host.Gap();
    const size_t during = other.received - before;
    g_refuseFor = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return other.received > before + during + (4u << 20); }, 10000)) << "the refused host's stream went on";
    other.stop = true;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    printf("longest pause beside a host that took no post for 1.5 s: %lu ms\n", static_cast<unsigned long>(gap));
    EXPECT_LT(gap, 300u);
    EXPECT_TRUE(other.same.load());
}

// ------------------------------------------- many chatty clients at once

namespace {

// send as the engine calls it, counted by the thread it is called on; on
// the I/O threads it may be made to fail as a reset connection does.
std::atomic<long> g_hostSends{0}, g_ioSends{0};
std::atomic<bool> g_ioSendsFail{false};
void* g_realSend = nullptr;

int WINAPI CountingSend(SOCKET s, const char* pData, int nLen, int nFlags)
{
    if (GetCurrentThreadId() == kMainThread) {
        ++g_hostSends;
    } else {
        ++g_ioSends;
        if (g_ioSendsFail) {
            WSASetLastError(WSAECONNRESET);
            return SOCKET_ERROR;
        }
    }
    return reinterpret_cast<int(WINAPI*)(SOCKET, const char*, int, int)>(g_realSend)(s, pData, nLen, nFlags);
}

struct SendCounter {
    IatPatch patch{StrandModule(), "WS2_32.dll", "send", reinterpret_cast<void*>(&CountingSend)};
    SendCounter()
    {
        g_realSend = patch.Original();
        g_hostSends = g_ioSends = 0;
        g_ioSendsFail = false;
    }
    ~SendCounter() { g_ioSendsFail = false; }
};

// One of many clients in ping-pong with its echo: each message goes once
// the whole echo of the last is back, its bytes the pattern from an offset
// of the client's own; sizes from one byte to past what Send hands over.
class ChattyHost : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        ++successes;
        SendNext();
        return 1;
    }
    int OnConnectFail(int) override { return ++fails, 1; }
    int OnReceived(const char* pData, int nLen) override
    {
        same = same && memcmp(pData, Pattern().data() + (base + received) % kPeriod, static_cast<size_t>(nLen)) == 0;
        received += static_cast<size_t>(nLen);
        if (received == sent && trips < kTrips) SendNext();
        return 1;
    }
    int OnClosed(int) override { return ++closes, 1; }
    void SendNext()
    {
        static const int kSizes[] = {1, 700, 5000, 16384, 20000, 64, 10240, 3};
        const int n = kSizes[trips++ % (sizeof(kSizes) / sizeof(kSizes[0]))];
        // In two Sends: a big second one waits for the first to go.
        const int first = std::min(n, 100);
        sendFailed = sendFailed || pSocket->Send(Pattern().data() + (base + sent) % kPeriod, first) != 1;
        if (n > first) sendFailed = sendFailed || pSocket->Send(Pattern().data() + (base + sent + first) % kPeriod, n - first) != 1;
        sent += static_cast<size_t>(n);
    }
    bool Done() const { return trips == kTrips && received == sent; }

    static const int kTrips = 48;
    INetSocket* pSocket = nullptr;
    size_t base = 0, sent = 0, received = 0;
    int trips = 0, successes = 0, fails = 0, closes = 0;
    bool same = true, sendFailed = false;
};

// Accepts one connection, gives it a byte at once, then keeps what comes
// back until the end. Many of them, started before the host pumps: the
// host gets their bytes in one drain.
class GoPeer {
public:
    // late: a small receive buffer, a second byte 300 ms after the first,
    // and nothing read until 300 ms after that, so that the client's sends
    // meanwhile fill its socket.
    explicit GoPeer(bool late = false) : m_late(late)
    {
        if (late) {
            int small = 2048;
            setsockopt(m_listener.s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof(small));
        }
    }
    USHORT Port() const { return m_listener.port; }
    // Once the connection ended: what came back, and whether the end was
    // orderly (0 from recv) rather than an error or the time-out.
    bool Ended(DWORD ms) const { return m_run.Ended(ms); }
    std::string got;
    bool orderly = false;
    std::atomic<int> sendResult{-1};

private:
    static unsigned __stdcall Run(void* p)
    {
        auto* self = static_cast<GoPeer*>(p);
        SOCKET s = self->m_listener.Accept(20000);
        if (s == INVALID_SOCKET) return 0;
        int sent = self->m_run.stop ? -9 : send(s, "g", 1, 0);
        if (sent == 1 && self->m_late) {
            Sleep(300);
            sent = send(s, "h", 1, 0);
            Sleep(300);
        }
        self->sendResult = sent;
        if (self->sendResult == 1) {
            char buf[8192];
            const DWORD start = GetTickCount();
            int n = 0;
            while (!self->m_run.stop && GetTickCount() - start < 20000) {
                fd_set r;
                FD_ZERO(&r);
                FD_SET(s, &r);
                timeval tv{0, 50000};
                if (select(0, &r, nullptr, nullptr, &tv) != 1) continue;
                n = recv(s, buf, sizeof(buf), 0);
                if (n <= 0) break;
                self->got.append(buf, static_cast<size_t>(n));
            }
            self->orderly = n == 0;
        }
        closesocket(s);
        return 0;
    }
    bool m_late;
    Listener m_listener;
    PeerThread m_run{Run, this};
};

// Each socket's I/O thread at its start and at its end (the worker's lines
// "ThreaID=[..], hSocket=[..]" in their order; the end is its last line).
int ClientsThatChangedThread(const DebugCapture& capture, int* pnEnded)
{
    std::map<std::string, std::string> startedOn;
    int moved = 0;
    *pnEnded = 0;
    for (const std::string& line : capture.Lines()) {
        size_t open = line.find("ThreaID=["), close = line.find(']', open), sock = line.find("hSocket=[", close);
        size_t sockEnd = sock == std::string::npos ? sock : line.find(']', sock);
        if (open == std::string::npos || close == std::string::npos || sockEnd == std::string::npos) continue;
        const std::string thread = line.substr(open + 9, close - open - 9), socket = line.substr(sock + 9, sockEnd - sock - 9);
        if (line.find("socketthread start connect") != std::string::npos) startedOn[socket] = thread;
        if (line.find(kLoopLeftText) != std::string::npos && startedOn.count(socket) == 1) {
            ++*pnEnded;
            moved += startedOn[socket] != thread ? 1 : 0;
            startedOn.erase(socket);
        }
    }
    return moved;
}

}  // namespace

// Forty clients of one host thread in ping-pong, each answering in its
// OnReceived: what a handler sends while other clients' events wait goes
// out on the I/O threads, a Send too big for that goes out on the host's
// thread once what went before it has gone, and every client gets its
// bytes back whole and in order. Busy clients leave the thread they started on for threads of few.
TEST(NetClientEngine, FortyChattyClientsGetEveryByteBackInOrder)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    SendCounter counter;
    ASSERT_TRUE(counter.patch.Applied());
    const int kClients = 40;
    std::vector<std::unique_ptr<EchoPeer>> peers;
    std::vector<ChattyHost> hosts(kClients);
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        peers.emplace_back(new EchoPeer);
        hosts[i].pSocket = clients[i].get();
        hosts[i].base = static_cast<size_t>(i) * 997;
        ASSERT_EQ(clients[i]->Create(nullptr, &hosts[i]), 1);
        ASSERT_EQ(clients[i]->Connect(Loopback(), peers[i]->Port()), 1);
    }
    EXPECT_TRUE(PumpUntil([&] {
        for (const ChattyHost& h : hosts) {
            if (!h.Done() && h.closes + h.fails == 0) return false;
        }
        return true;
    }, 60000));
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(hosts[i].Done()) << "client " << i << ": " << hosts[i].received << " of " << hosts[i].sent;
        EXPECT_TRUE(hosts[i].same) << "client " << i << ": a byte lost or out of order";
        EXPECT_FALSE(hosts[i].sendFailed) << "client " << i;
        EXPECT_EQ(hosts[i].closes + hosts[i].fails, 0) << "client " << i;
    }
    for (Client& c : clients) c.End();
    int ended = 0;
    const int moved = ClientsThatChangedThread(capture, &ended);
    printf("sends on the host's thread %ld, on I/O threads %ld; %d of %d clients moved to another I/O thread\n",
           g_hostSends.load(), g_ioSends.load(), moved, kClients);
    EXPECT_GT(g_ioSends.load(), 0) << "no send went to an I/O thread";
    EXPECT_GT(g_hostSends.load(), 0) << "the big sends go on the host's thread";
    EXPECT_EQ(ended, kClients);
    EXPECT_GT(moved, 0) << "the busy clients stayed on the thread they started on";
}

// Sends handed over and then a Disconnect, all inside OnReceived: each peer
// gets every byte, in order, then the orderly end. Also when the sends fill
// the socket and more wait behind them as the Disconnect comes: the socket
// then retires with part of what it took unsent.
namespace {

void HandOverThenDisconnect(bool late)
{
    SendCounter counter;
    ASSERT_TRUE(counter.patch.Applied());
    const int kClients = 40, kPieces = 8, kPiece = 4096;
    const int kSent = late ? kPieces + 1 : kPieces;
    const int kTriggers = late ? 2 : 1;  // the peer's bytes a judged client got
    struct Ender : RecordingHandler {
        INetSocket* pSocket = nullptr;
        size_t base = 0;
        bool late = false;
        int OnConnectSuccess() override
        {
            if (late) {
                int small = 4096;
                const SOCKET s = static_cast<CNetClient*>(pSocket)->EngineState()->hSocket.load();
                setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof(small));
            }
            return RecordingHandler::OnConnectSuccess();
        }
        int OnReceived(const char* pData, int nLen) override
        {
            RecordingHandler::OnReceived(pData, nLen);
            if (Count(Event::Received) == 1) {
                for (int k = 0; k < kPieces; ++k) pSocket->Send(Pattern().data() + base + k * kPiece, kPiece);
                if (late) return 1;
            } else {
                pSocket->Send(Pattern().data() + base + kPieces * kPiece, kPiece);
            }
            pSocket->Disconnect();
            return 1;
        }
    };
    std::vector<std::unique_ptr<GoPeer>> peers;
    std::vector<Ender> hosts(kClients);
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        peers.emplace_back(new GoPeer(late));
        hosts[i].late = late;
        hosts[i].pSocket = clients[i].get();
        hosts[i].base = static_cast<size_t>(i) * 331;
        ASSERT_EQ(clients[i]->Create(nullptr, &hosts[i]), 1);
        ASSERT_EQ(clients[i]->Connect(Loopback(), peers[i]->Port()), 1);
    }
    // Under Wine 8 one peer of forty now and then finds its byte sent and
    // never read (also with no Send at all, and with the engine before
    // sends were handed over): such a client is not judged, and there may
    // be one or two of them at most.
    auto quitOrUntriggered = [&] {
        for (int i = 0; i < kClients; ++i) {
            if (hosts[i].Count(Event::Received) >= kTriggers ? clients[i]->IsThreadQuit() != 1 : peers[i]->sendResult != 1) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(PumpUntil(quitOrUntriggered, 20000));
    PumpUntil([&] {
        for (const Ender& h : hosts) {
            if (h.Count(Event::Received) < kTriggers) return false;
        }
        return true;
    }, 3000);
    ASSERT_TRUE(PumpUntil(quitOrUntriggered, 20000));
    int judged = 0;
    for (int i = 0; i < kClients; ++i) {
        if (hosts[i].Count(Event::Received) < kTriggers) continue;
        ++judged;
        ASSERT_TRUE(peers[i]->Ended(10000)) << "client " << i;
        EXPECT_TRUE(peers[i]->got == Pattern().substr(hosts[i].base, size_t(kSent) * kPiece))
            << "client " << i << ": " << peers[i]->got.size() << " bytes, not the whole message in order";
        EXPECT_TRUE(peers[i]->orderly) << "client " << i << ": the end is an orderly one";
    }
    printf("%d of %d clients judged; ", judged, kClients);
    EXPECT_GE(judged, kClients - 2);
    printf("sends on the host's thread %ld, on I/O threads %ld\n", g_hostSends.load(), g_ioSends.load());
    EXPECT_GT(g_ioSends.load(), 0) << "no send went to an I/O thread";
}

}  // namespace

TEST(NetClientEngine, WhatASendHandedOverGoesBeforeTheEndOfADisconnect)
{
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "behind a full socket" : "at once");
        HandOverThenDisconnect(late);
    }
}

// A send handed over that fails on the I/O thread ends its client with one
// OnClosed giving the error; a client whose sends went out is not ended.
TEST(NetClientEngine, AHandedOverSendThatFailsEndsItsClientOnce)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    SendCounter counter;
    ASSERT_TRUE(counter.patch.Applied());
    g_ioSendsFail = true;
    const int kClients = 40;
    struct Answerer : RecordingHandler {
        INetSocket* pSocket = nullptr;
        int OnReceived(const char* pData, int nLen) override
        {
            RecordingHandler::OnReceived(pData, nLen);
            answered = pSocket->Send("answer", 6);
            return 1;
        }
        int answered = -1;
    };
    std::vector<std::unique_ptr<GoPeer>> peers;
    std::vector<Answerer> hosts(kClients);
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        peers.emplace_back(new GoPeer);
        hosts[i].pSocket = clients[i].get();
        ASSERT_EQ(clients[i]->Create(nullptr, &hosts[i]), 1);
        ASSERT_EQ(clients[i]->Connect(Loopback(), peers[i]->Port()), 1);
    }
    ASSERT_TRUE(PumpUntil([&] {
        for (const Answerer& h : hosts) {
            if (h.answered < 0) return false;
        }
        return true;
    }));
    PumpFor(500);
    int ended = 0;
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(hosts[i].answered, 1) << "client " << i;
        EXPECT_LE(hosts[i].Count(Event::Closed), 1) << "client " << i;
        if (hosts[i].Count(Event::Closed) == 1) {
            ++ended;
            EXPECT_EQ(hosts[i].Events().back().value, WSAECONNRESET) << "client " << i;
        }
    }
    printf("%d of %d clients' answers went to an I/O thread and failed there\n", ended, kClients);
    EXPECT_EQ(ended, g_ioSends.load()) << "one end per failed send";
    EXPECT_GT(ended, 0);
    EXPECT_EQ(ended + g_hostSends.load(), kClients);
    size_t lines = 0;
    for (const auto& line : capture.Lines()) lines += line.find("socketthread send to 127.0.0.1 failed, error 10054") != std::string::npos;
    EXPECT_EQ(lines, static_cast<size_t>(ended)) << Dump(capture);
}

namespace {

std::atomic<long> g_hostRecvs{0}, g_ioRecvs{0};
void* g_realRecv = nullptr;

int WINAPI CountingRecv(SOCKET s, char* pData, int nLen, int nFlags)
{
    ++(GetCurrentThreadId() == kMainThread ? g_hostRecvs : g_ioRecvs);
    return reinterpret_cast<int(WINAPI*)(SOCKET, char*, int, int)>(g_realRecv)(s, pData, nLen, nFlags);
}

// Answers kTrips messages of 64 bytes, each once it has all of it, then
// sends a tail of the pattern at once and closes.
class TripPeer {
public:
    static constexpr int kTrips = 200;
    explicit TripPeer(size_t tail) : m_tail(tail) {}
    USHORT Port() const { return m_listener.port; }

private:
    static unsigned __stdcall Run(void* p)
    {
        auto* self = static_cast<TripPeer*>(p);
        SOCKET s = self->m_listener.Accept(20000);
        if (s == INVALID_SOCKET) return 0;
        BOOL noDelay = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
        char buf[64];
        for (int trip = 0; trip < kTrips; ++trip) {
            int got = 0;
            while (got < 64) {
                int n = recv(s, buf + got, 64 - got, 0);
                if (n <= 0) break;
                got += n;
            }
            if (got < 64 || send(s, buf, 64, 0) != 64) break;
        }
        for (size_t off = 0; off < self->m_tail;) {
            const int n = static_cast<int>(std::min<size_t>(self->m_tail - off, 16384));
            int sent = send(s, Pattern().data() + off % kPeriod, n, 0);
            if (sent <= 0) break;
            off += static_cast<size_t>(sent);
        }
        shutdown(s, SD_SEND);
        WaitPeerClosed(s, 20000);
        closesocket(s);
        return 0;
    }
    size_t m_tail;
    Listener m_listener;
    PeerThread m_run{Run, this};
};

// Sends a 64-byte message, the next once its echo is back; after the last
// echo, what comes is the peer's tail, then its end.
class TripHost : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        ++successes;
        sendFailed = pSocket->Send(message, 64) != 1;
        return 1;
    }
    int OnConnectFail(int) override { return ++fails, 1; }
    int OnReceived(const char* pData, int nLen) override
    {
        wrongThread = wrongThread || GetCurrentThreadId() != kMainThread;
        maxPiece = std::max(maxPiece, nLen);
        afterClose = afterClose || closes != 0;
        for (int i = 0; i < nLen; ++i) {
            if (trips < TripPeer::kTrips) {
                same = same && pData[i] == message[echoed];
                if (++echoed == 64) {
                    echoed = 0;
                    if (++trips < TripPeer::kTrips) sendFailed = sendFailed || pSocket->Send(message, 64) != 1;
                }
            } else {
                same = same && pData[i] == Pattern()[tail % kPeriod];
                ++tail;
            }
        }
        return 1;
    }
    int OnClosed(int nError) override
    {
        closeError = nError;
        return ++closes, 1;
    }
    INetSocket* pSocket = nullptr;
    char message[64];
    int trips = 0, echoed = 0, successes = 0, fails = 0, closes = 0, closeError = -1, maxPiece = 0;
    size_t tail = 0;
    bool same = true, sendFailed = false, wrongThread = false, afterClose = false;
};

}  // namespace

// A thread with few clients reads a quiet one itself, as a plain socket is
// read; with more clients, or once a stream comes, the I/O threads do. The
// host sees the same either way: every byte in order, pieces of at most
// 10240 bytes on its thread, one end after the last piece.
TEST(NetClientEngine, AQuietClientOfAThreadWithFewClientsIsReadOnThatThread)
{
    struct Case {
        const char* name;
        unsigned others;  // idle clients of the thread beside it
        size_t tail;
        bool hostReads;
    } cases[] = {
        {"alone", 0, 3000, true},
        {"with as many as the thread reads", kReadHereSockets - 1, 3000, true},
        {"with one more", kReadHereSockets, 3000, false},
        {"then a 4 MB stream", 0, 4u << 20, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IatPatch patch(StrandModule(), "WS2_32.dll", "recv", reinterpret_cast<void*>(&CountingRecv));
        ASSERT_TRUE(patch.Applied());
        g_realRecv = patch.Original();
        g_hostRecvs = g_ioRecvs = 0;
        TripPeer peer(k.tail);
        std::vector<Client> others(k.others);
        for (Client& other : others) ASSERT_EQ(other->Create(nullptr, nullptr), 1);
        TripHost host;
        for (int i = 0; i < 64; ++i) host.message[i] = static_cast<char>('a' + i % 26);
        Client c;
        host.pSocket = c.get();
        ASSERT_EQ(c->Create(nullptr, &host), 1);
        ASSERT_EQ(c->Connect(Loopback(), peer.Port()), 1);
        ASSERT_TRUE(PumpUntil([&] { return host.closes + host.fails > 0; }, 60000))
            << host.trips << " trips, " << host.tail << " bytes of the tail";
        PumpFor(100);
        EXPECT_EQ(host.successes, 1);
        EXPECT_EQ(host.trips, TripPeer::kTrips);
        EXPECT_EQ(host.tail, k.tail);
        EXPECT_TRUE(host.same) << "a byte lost or out of order";
        EXPECT_EQ(host.closes, 1);
        EXPECT_EQ(host.closeError, 0);
        EXPECT_FALSE(host.afterClose);
        EXPECT_FALSE(host.sendFailed);
        EXPECT_FALSE(host.wrongThread);
        EXPECT_LE(host.maxPiece, 10240);
        printf("%s: receives on the host's thread %ld, on I/O threads %ld\n", k.name, g_hostRecvs.load(), g_ioRecvs.load());
        if (k.hostReads) {
            EXPECT_GE(g_hostRecvs.load(), TripPeer::kTrips / 2) << "the trips were not read on the host's thread";
        } else {
            EXPECT_EQ(g_hostRecvs.load(), 0) << "a thread of many clients read one itself";
        }
        if (k.tail > (1u << 20)) {
            EXPECT_GT(g_ioRecvs.load(), 16) << "the stream stayed on the host's thread";
        }
    }
}

// ---------------------------------------------------------------- TCP roads

TEST(NetClientTcp, SeveralMegabytesBothWaysOnTheCreatingThread)
{
    TcpServer echo(TcpServer::Echo);
    RecordingHandler h;
    Client c;
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(c->GetObjectType(), static_cast<unsigned>(OBJTYPE_TCP_CLIENT));
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    ASSERT_EQ(c->Connect(Loopback(), echo.Port()), 1);
    ASSERT_TRUE(WaitFor(h, Event::Success));

    const std::string data = RandomBytes(5 * 1024 * 1024 + 333, 7);
    const size_t chunk = 65536;
    for (size_t off = 0; off < data.size(); off += chunk) {
        size_t n = std::min(chunk, data.size() - off);
        ASSERT_EQ(c->Send(data.data() + off, static_cast<int>(n)), 1) << "at " << off;
        // Keep the window's queue short: the echo comes back as we go.
        PumpUntil([&] { return h.Received().size() + 1024 * 1024 >= off + n; }, 10000);
    }
    ASSERT_TRUE(PumpUntil([&] { return h.Received().size() >= data.size(); }, 30000));
    EXPECT_TRUE(h.Received() == data) << "echoed bytes differ";
    EXPECT_TRUE(echo.Received() == data) << "bytes the server got differ";
    for (const auto& e : h.Events()) {
        if (e.kind == Event::Received) {
            EXPECT_LE(e.value, 10240) << "one block carries one receive";
        }
    }
    ExpectAllOnThread(h, kMainThread);

    // Disconnect ends the connection without any event after it.
    EXPECT_EQ(c->Disconnect(), 1);
    EXPECT_TRUE(PumpUntil([&] { return c->IsThreadQuit() == 1; }));
    PumpFor(200);
    EXPECT_EQ(h.Count(Event::Closed), 0);
    EXPECT_EQ(c->Send("x", 1), 0) << "Send on a stopped socket";
}

TEST(NetClientTcp, PeerCloseGivesOneOnClosedAndRefusesTextConnect)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    TcpServer server(TcpServer::SendThenClose, "hello from the server");
    RecordingHandler h;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    ASSERT_EQ(c->Connect(Loopback(), server.Port()), 1);
    ASSERT_TRUE(WaitFor(h, Event::Closed));
    PumpFor(300);
    EXPECT_EQ(h.Received(), "hello from the server");
    ASSERT_EQ(h.Events().front().kind, Event::Success);
    EXPECT_EQ(h.Events().back().kind, Event::Closed);
    EXPECT_EQ(h.Events().back().value, 0);
    EXPECT_EQ(h.Count(Event::Closed), 1);
    ExpectAllOnThread(h, kMainThread);
    EXPECT_EQ(capture.Count(kPeerClosedText), 1u) << "worker's closed-connection line";
    EXPECT_EQ(capture.Count(kLoopLeftText), 1u);

    EXPECT_EQ(c->Send("late", 4), 0) << "Send on a dead socket";
    capture.Clear();
    EXPECT_EQ(c->Connect(const_cast<LPTSTR>("127.0.0.1"), server.Port()), 0);
    EXPECT_TRUE(HasLine(capture, ErrorLine("status error to connect 4\n")));
    EXPECT_EQ(CountPrefix(capture, "ERROR:NetClient"), 1u);
}

TEST(NetClientTcp, RefusedConnectFailsWithOneThenASecondConnectWorks)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    TcpServer echo(TcpServer::Echo);
    RecordingHandler h;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    ASSERT_EQ(c->Connect(Loopback(), ClosedPort()), 1);
    ASSERT_TRUE(WaitFor(h, Event::Fail));
    PumpFor(200);
    ASSERT_EQ(h.Events().size(), 1u);
    EXPECT_EQ(h.Events()[0].value, 1);
    EXPECT_EQ(h.Events()[0].threadId, kMainThread);
    EXPECT_EQ(c->Send("x", 1), 0) << "no socket after a refused connect";
    EXPECT_TRUE(HasLine(capture, ErrorLine(SystemText(1)))) << "the system's text for code 1";

    // State 1 again: a text connect is accepted, and this one works.
    ASSERT_EQ(c->Connect(const_cast<LPTSTR>("127.0.0.1"), echo.Port()), 1);
    ASSERT_TRUE(WaitFor(h, Event::Success));
    ASSERT_EQ(c->Send("again", 5), 1);
    ASSERT_TRUE(PumpUntil([&] { return h.Received() == "again"; }));
}

TEST(NetClientTcp, ResetByPeerEndsWithOnClosedAndOneEndLine)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    TcpServer server(TcpServer::AcceptAndReset);
    RecordingHandler h;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    ASSERT_EQ(c->Connect(Loopback(), server.Port()), 1);
    ASSERT_TRUE(WaitFor(h, Event::Closed));
    PumpFor(200);
    ASSERT_EQ(h.Events().size(), 2u);
    EXPECT_EQ(h.Events()[0].kind, Event::Success);
    // Wine reports the reset either as an error (10054) or as a closed
    // connection; OnClosed says which: 0 only for a close in order.
    size_t resets = capture.Count(std::string(kRecvFailedText) + "10054\n");
    EXPECT_EQ(resets + capture.Count(kPeerClosedText), 1u) << Dump(capture);
    EXPECT_EQ(h.Events()[1].value, resets == 1 ? WSAECONNRESET : 0);
}

TEST(NetClientTcp, DisconnectInStateOneForgetsTheHandler)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    TcpServer echo(TcpServer::Echo);
    RecordingHandler h;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    EXPECT_EQ(c->Disconnect(), 0);
    EXPECT_TRUE(HasLine(capture, ErrorLine("status error to disconnect : 1")));
    // The handler is gone: a connect that works is heard by nobody.
    ASSERT_EQ(c->Connect(Loopback(), echo.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return echo.Accepted() == 1; }));
    PumpFor(300);
    EXPECT_EQ(h.Events().size(), 0u);
}

TEST(NetClientTcp, IsThreadQuitForgetsTheHandlerAndReachesOne)
{
    TcpServer echo(TcpServer::Echo);
    RecordingHandler h;
    Client c;
    EXPECT_EQ(c->IsThreadQuit(), 1) << "no worker yet";
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    ASSERT_EQ(c->Connect(Loopback(), echo.Port()), 1);
    ASSERT_TRUE(WaitFor(h, Event::Success));
    EXPECT_EQ(c->IsThreadQuit(), 0) << "the worker runs";
    ASSERT_EQ(c->Send("unheard", 7), 1);
    ASSERT_TRUE(PumpUntil([&] { return echo.Received() == "unheard"; }));
    PumpFor(300);
    EXPECT_EQ(h.Count(Event::Received), 0);
    EXPECT_EQ(c->Disconnect(), 1);
    EXPECT_TRUE(PumpUntil([&] { return c->IsThreadQuit() == 1; }));
    EXPECT_EQ(c->IsThreadQuit(), 1) << "and stays 1";
}

TEST(NetClientTcp, ReleaseOfAConnectedClientSendsNothingAndFreesQueuedBlocks)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    TcpServer server(TcpServer::SendThenClose, RandomBytes(30000, 3));
    RecordingHandler h;
    INetSocket* s = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_EQ(s->Create(nullptr, &h), 1);
    ASSERT_EQ(s->Connect(Loopback(), server.Port()), 1);
    // Let the worker queue its blocks without pumping them.
    Sleep(500);
    s->Release();
    PumpFor(300);
    EXPECT_EQ(h.Events().size(), 0u);
    EXPECT_TRUE(HasLine(capture, ErrorLine("connection is alive when clan up!")));
}

// Release from inside each callback that arrives through the window.
struct ReleaseCase {
    const char* name;
    Event::Kind kind;
    TcpServer::Mode mode;
    const char* greeting;
    bool refused;
};

class ReleaseInsideCallback : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseInsideCallback, IsSafeAndLaterBlocksAreFreedUndelivered)
{
    const ReleaseCase& rc = GetParam();
    TcpServer server(rc.mode, rc.greeting);
    RecordingHandler h;
    INetSocket* s = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(s, nullptr);
    bool released = false;
    h.after = [&](const Event& e) {
        if (e.kind == rc.kind && !released) {
            released = true;
            s->Release();
        }
    };
    ASSERT_EQ(s->Create(nullptr, &h), 1);
    ASSERT_EQ(s->Connect(Loopback(), rc.refused ? ClosedPort() : server.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return released; }));
    PumpFor(500);
    EXPECT_EQ(h.Events().back().kind, rc.kind) << "nothing after the release";
    EXPECT_EQ(h.Count(rc.kind), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ReleaseInsideCallback,
    testing::Values(ReleaseCase{"OnConnectSuccess", Event::Success, TcpServer::SendThenClose, "data after connect", false},
                    ReleaseCase{"OnClosed", Event::Closed, TcpServer::SendThenClose, "", false},
                    ReleaseCase{"OnConnectFail", Event::Fail, TcpServer::Echo, "", true}),
    [](const testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

TEST(NetClientTcp, ReleaseInsideOnReceivedWithMoreChunksQueued)
{
    const std::string big = RandomBytes(200000, 9);
    TcpServer server(TcpServer::SendThenClose, big);
    RecordingHandler h;
    INetSocket* s = Create(OBJTYPE_TCP_CLIENT);
    bool released = false;
    h.after = [&](const Event& e) {
        if (e.kind == Event::Received && !released) {
            released = true;
            s->Release();
        }
    };
    ASSERT_EQ(s->Create(nullptr, &h), 1);
    ASSERT_EQ(s->Connect(Loopback(), server.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return h.Count(Event::Success) == 1; }));
    Sleep(500);  // the worker queues every chunk and the end block
    ASSERT_TRUE(PumpUntil([&] { return released; }));
    PumpFor(300);
    EXPECT_EQ(h.Count(Event::Received), 1);
    EXPECT_EQ(h.Count(Event::Closed), 0);
}

// ---------------------------------------------------------------- host names

TEST(NetClientNames, RealLocalhostAndDottedTextWithoutLookup)
{
    TcpServer echo(TcpServer::Echo);
    {
        RecordingHandler h;
        Client c;
        ASSERT_EQ(c->Create(nullptr, &h), 1);
        ASSERT_EQ(c->Connect(const_cast<LPTSTR>("localhost"), echo.Port()), 1);
        ASSERT_TRUE(WaitFor(h, Event::Success));
        ExpectAllOnThread(h, kMainThread);
    }
    {
        long before = LookupCount();
        RecordingHandler h;
        Client c;
        ASSERT_EQ(c->Create(nullptr, &h), 1);
        ASSERT_EQ(c->Connect(const_cast<LPTSTR>("127.0.0.1"), echo.Port()), 1);
        ASSERT_TRUE(WaitFor(h, Event::Success));
        EXPECT_EQ(LookupCount(), before) << "a dotted text is not looked up";
    }
}

TEST(NetClientNames, ThreeAddressesConnectToTheOneRandChose)
{
    DebugIni ini(kAllOn);
    DebugCapture capture;
    RecordingHandler h;
    // The peer outlives the client: a quiet client of this thread is read
    // here, and sees the peer's end only when the thread pumps.
    TcpServer echo(TcpServer::Echo);
    Client c;  // seeds the runtime's generator of this thread
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    // The host kit answers on this thread, whose generator (msvcrt's, per
    // thread, shared with Strand.dll) the test seeds again to know its pick.
    srand(4242);
    const int chosen = rand() % 3;
    srand(4242);
    // Only the chosen entry is a reachable address; 0.0.0.0 starts no worker.
    std::string table;
    for (int i = 0; i < 3; ++i) table += (i == chosen ? "127.0.0.1" : "0.0.0.0") + std::string(" three.test\n");
    ASSERT_EQ(SetHostsOverride(table.c_str()), 1);
    ASSERT_EQ(c->Connect("three.test", echo.Port()), 1);
    EXPECT_TRUE(WaitFor(h, Event::Success)) << "index " << chosen;
    EXPECT_TRUE(HasLine(capture, "TRACE:NetClient OnHostLookupSuccess ulIP=[" + std::to_string(Loopback()) + "]\n"));
    ExpectAllOnThread(h, kMainThread);
    SetHostsOverride(nullptr);
}

// With our host kit every answer comes on the thread that asked; a name
// with no address fails as an unknown name does, at once.
TEST(NetClientNames, NoAddressOrAFailedLookupFailsOnTheHostThread)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    ASSERT_EQ(SetHostsOverride("- none.test\n!11001 fails.test\n!11004 nodata.test\n"), 1);
    struct Case {
        const char* pszHost;
        int nCode;
    } cases[] = {{"none.test", 11001}, {"fails.test", 11001}, {"nodata.test", 11004}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pszHost);
        RecordingHandler h;
        Client c;
        ASSERT_EQ(c->Create(nullptr, &h), 1);
        ASSERT_EQ(c->Connect(k.pszHost, 80), 1);
        ASSERT_TRUE(WaitFor(h, Event::Fail));
        PumpFor(200);
        ASSERT_EQ(h.Events().size(), 1u) << "exactly one ending";
        EXPECT_EQ(h.Events()[0].value, k.nCode);
        ExpectAllOnThread(h, kMainThread);
        // Still state 1: a second text connect is taken and ends the same way.
        EXPECT_EQ(c->Connect(k.pszHost, 80), 1);
        ASSERT_TRUE(WaitFor(h, Event::Fail, 2));
    }
    EXPECT_TRUE(HasLine(capture, ErrorLine("OnHostLookupSuccess nIPNum=0\n")));
    SetHostsOverride(nullptr);
}

// ---------------------------------------------------------------- state errors

TEST(NetClientStates, EachStateErrorGivesItsLineAndResultAndNothingElse)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    TcpServer echo(TcpServer::Echo);
    RecordingHandler h;
    struct Row {
        const char* what;
        std::function<int(INetSocket*)> call;
        int result;
        const char* line;  // null: no error line at all
    };
    auto check = [&](INetSocket* s, const Row& row) {
        capture.Clear();
        size_t events = h.Events().size();
        EXPECT_EQ(row.call(s), row.result) << row.what;
        PumpFor(50);
        if (row.line != nullptr) {
            EXPECT_TRUE(HasLine(capture, ErrorLine(row.line))) << row.what;
            EXPECT_EQ(CountPrefix(capture, "ERROR:NetClient"), 1u) << row.what;
        } else {
            EXPECT_EQ(CountPrefix(capture, "ERROR:NetClient"), 0u) << row.what;
        }
        EXPECT_EQ(h.Events().size(), events) << row.what << ": no event";
    };
    auto connectText = [&](const char* host) {
        return [host, &echo](INetSocket* s) { return s->Connect(const_cast<LPTSTR>(host), echo.Port()); };
    };

    Client c;
    // State 0.
    check(c.get(), {"text connect before Create", connectText("127.0.0.1"), 0, "status error to connect 0\n"});
    check(c.get(), {"disconnect before Create", [](INetSocket* s) { return s->Disconnect(); }, 0, "status error to disconnect : 0"});
    check(c.get(), {"first Create", [&](INetSocket* s) { return s->Create(nullptr, &h); }, 1, nullptr});
    // State 1.
    check(c.get(), {"second Create", [&](INetSocket* s) { return s->Create(nullptr, &h); }, 0, "please don't create twice!\n"});
    check(c.get(), {"null host text", connectText(nullptr), 0, "status error to connect 1\n"});
    check(c.get(), {"address 0", [](INetSocket* s) { return s->Connect(ULONG(0), 80); }, 0, nullptr});
    // Address 0 left state 2 without a worker; a text connect is refused there.
    check(c.get(), {"text connect in state 2", connectText("127.0.0.1"), 0, "status error to connect 2\n"});
    ASSERT_EQ(c->Connect(Loopback(), echo.Port()), 1);
    ASSERT_TRUE(WaitFor(h, Event::Success));
    // State 3.
    check(c.get(), {"text connect in state 3", connectText("127.0.0.1"), 0, "status error to connect 3\n"});
    check(c.get(), {"Create in state 3", [&](INetSocket* s) { return s->Create(nullptr, &h); }, 0, "please don't create twice!\n"});
    check(c.get(), {"Send of nothing", [](INetSocket* s) { return s->Send("", 0); }, 1, nullptr});
    // Disconnect: state 4; the stopped worker's end block finds state 4.
    capture.Clear();
    EXPECT_EQ(c->Disconnect(), 1);
    ASSERT_TRUE(PumpUntil([&] { return HasLine(capture, ErrorLine("status error to disconnect : 4")); }))
        << "end of connection in state 4";
    check(c.get(), {"disconnect in state 4", [](INetSocket* s) { return s->Disconnect(); }, 0, "status error to disconnect : 4"});
    check(c.get(), {"text connect in state 4", connectText("127.0.0.1"), 0, "status error to connect 4\n"});
    check(c.get(), {"Send after Disconnect", [](INetSocket* s) { return s->Send("x", 1); }, 0, nullptr});
    // After the engine's first Stop a connect by address starts a worker
    // that ends at once and posts nothing.
    int accepted = echo.Accepted();
    check(c.get(), {"address connect after Stop", [&](INetSocket* s) { return s->Connect(Loopback(), echo.Port()); }, 1, nullptr});
    EXPECT_TRUE(PumpUntil([&] { return c->IsThreadQuit() == 1; }));
    EXPECT_EQ(echo.Accepted(), accepted);

    Client nullHandler;
    check(nullHandler.get(), {"Create with a null handler", [](INetSocket* s) { return s->Create(nullptr, nullptr); }, 1,
                              "create with null eventhandler\n"});
    ASSERT_EQ(nullHandler->Connect(Loopback(), echo.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return echo.Accepted() == accepted + 1; }));
    PumpFor(200);
    EXPECT_EQ(h.Events().size(), 1u) << "only the first client's OnConnectSuccess";
}

TEST(NetClientStates, TraceOfANullHostText)
{
    DebugIni ini(kAllOn);
    DebugCapture capture;
    RecordingHandler h;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    EXPECT_EQ(c->Connect(nullptr, 8080), 0);
    EXPECT_TRUE(HasLine(capture, "TRACE:NetClient connect with string host (null):8080\n"));
}

namespace {
BOOL CALLBACK CollectStrandWindows(HWND hWnd, LPARAM lParam)
{
    char name[128] = {};
    GetClassNameA(hWnd, name, sizeof(name));
    if (strncmp(name, "StrandWindow_", 13) == 0) reinterpret_cast<std::vector<std::string>*>(lParam)->push_back(name);
    return TRUE;
}

bool StrandClassExists(const std::string& name)
{
    WNDCLASSA wc;
    return GetClassInfoA(GetModuleHandleA(nullptr), name.c_str(), &wc) != 0 || GetClassInfoA(nullptr, name.c_str(), &wc) != 0;
}

unsigned __stdcall ClientOnItsOwnThread(void* p)
{
    auto* names = static_cast<std::vector<std::string>*>(p);
    {
        Client c;
        EnumThreadWindows(GetCurrentThreadId(), CollectStrandWindows, reinterpret_cast<LPARAM>(names));
    }
    EnumThreadWindows(GetCurrentThreadId(), CollectStrandWindows, reinterpret_cast<LPARAM>(names));
    return 0;
}

}  // namespace

// The clients of one thread share one hidden window, of a class named
// "StrandWindow_%d_%u_%u" after it; another thread's clients have a window
// of their own. The thread's last client ends the window and its class; a
// later client gets a new one, numbered on.
TEST(NetClientWindows, TheClientsOfAThreadShareOneWindowThatGoesWithTheLast)
{
    std::vector<std::string> names;
    {
        Client first, second;
        EnumThreadWindows(GetCurrentThreadId(), CollectStrandWindows, reinterpret_cast<LPARAM>(&names));
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(static_cast<CNetClient*>(first.get())->GetWindow(), static_cast<CNetClient*>(second.get())->GetWindow());
        int index = 0;
        unsigned tid = 0, tick = 0;
        ASSERT_EQ(sscanf(names[0].c_str(), "StrandWindow_%d_%u_%u", &index, &tid, &tick), 3) << names[0];
        EXPECT_EQ(tid, GetCurrentThreadId());
        char window[128] = {};
        GetWindowTextA(FindWindowA(names[0].c_str(), nullptr), window, sizeof(window));
        EXPECT_EQ(names[0], window) << "window and class share the name";

        std::vector<std::string> other;
        HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ClientOnItsOwnThread, &other, 0, nullptr));
        ASSERT_NE(h, nullptr);
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
        ASSERT_EQ(other.size(), 1u) << "the other thread's window, and none after its client";
        EXPECT_NE(other[0], names[0]);
        EXPECT_FALSE(StrandClassExists(other[0]));
        EXPECT_TRUE(StrandClassExists(names[0]));
    }
    std::vector<std::string> after;
    EnumThreadWindows(GetCurrentThreadId(), CollectStrandWindows, reinterpret_cast<LPARAM>(&after));
    EXPECT_TRUE(after.empty());
    EXPECT_FALSE(StrandClassExists(names[0]));
    Client later;
    EnumThreadWindows(GetCurrentThreadId(), CollectStrandWindows, reinterpret_cast<LPARAM>(&after));
    ASSERT_EQ(after.size(), 1u);
    int first = 0, next = 0;
    unsigned tid = 0, tick = 0;
    sscanf(names[0].c_str(), "StrandWindow_%d_%u_%u", &first, &tid, &tick);
    sscanf(after[0].c_str(), "StrandWindow_%d_%u_%u", &next, &tid, &tick);
    EXPECT_GT(next, first);
}

// When the system has no text for a connect error, the error line says
// "system error N" instead (the threaded client itself, not through the DLL).
namespace {

// CreateWindowExA as a host out of USER handles has it.
HWND WINAPI NoWindow(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID)
{
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return nullptr;
}

}  // namespace

// Without its window a client could never tell the host anything: Create
// refuses, and a Connect by address (allowed in any state) starts no worker
// that would hold a socket and the module for ever.
TEST(NetClientWindows, WithoutAWindowCreateFailsAndNoWorkerStarts)
{
    for (unsigned type : {OBJTYPE_TCP_CLIENT, OBJTYPE_THREAD_UDP_CLIENT}) {
        SCOPED_TRACE(type);
        Listener peer;
        UdpEchoServer udp;
        RecordingHandler h;
        INetSocket* s = nullptr;
        {
            IatPatch patch(StrandModule(), "USER32.dll", "CreateWindowExA", reinterpret_cast<void*>(&NoWindow));
            ASSERT_TRUE(patch.Applied());
            s = Create(type);
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->Create(nullptr, &h), 0);
        EXPECT_EQ(s->Connect(Loopback(), type == OBJTYPE_TCP_CLIENT ? peer.port : udp.Port()), 0);
        if (type == OBJTYPE_TCP_CLIENT) {
            SOCKET a = peer.Accept(500);
            EXPECT_EQ(a, INVALID_SOCKET) << "a worker connected";
            if (a != INVALID_SOCKET) closesocket(a);
        } else {
            PumpFor(300);
        }
        EXPECT_EQ(s->IsThreadQuit(), 1) << "a worker runs";
        EXPECT_TRUE(h.Events().empty());
        s->Disconnect();
        PumpUntil([&] { return s->IsThreadQuit() == 1; }, 5000);
        s->Release();
    }
}

// The window destroyed under a connected client (a thread's windows also go
// when it ends): the worker ends and closes its socket, whether the peer is
// silent or streams; nothing is left running.
TEST(NetClientWindows, WindowGoneBeforeTheWorkerEndsLeavesNothingRunning)
{
    {
        Listener peer;
        RecordingHandler h;
        Client c;
        ASSERT_EQ(c->Create(nullptr, &h), 1);
        ASSERT_EQ(c->Connect(Loopback(), peer.port), 1);
        SOCKET s = peer.Accept();
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_TRUE(WaitFor(h, Event::Success));
        ASSERT_TRUE(DestroyWindow(static_cast<CNetClient*>(c.get())->GetWindow()));
        EXPECT_EQ(WaitPeerClosed(s, 10000), 1) << "silent peer: the worker kept its socket";
        EXPECT_TRUE(PumpUntil([&] { return c->IsThreadQuit() == 1; }, 5000));
        closesocket(s);
    }
    {
        StreamPeer peer(size_t(-1));
        StreamHost host;
        Client c;
        ASSERT_EQ(c->Create(nullptr, &host), 1);
        ASSERT_EQ(c->Connect(Loopback(), peer.Port()), 1);
        ASSERT_TRUE(PumpUntil([&] { return host.received > (1u << 20); }));
        ASSERT_TRUE(DestroyWindow(static_cast<CNetClient*>(c.get())->GetWindow()));
        EXPECT_TRUE(PumpUntil([&] { return c->IsThreadQuit() == 1; }, 10000)) << "streaming peer: the worker waits for ever";
    }
}

TEST(NetClientStates, ConnectErrorWithoutSystemTextNamesTheCode)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    const int code = 0x20000000 | 4711;  // an application code: no system text
    ASSERT_TRUE(SystemText(code).empty());
    auto* client = new CNetClient(CNetClient::MODE_TCP);
    ASSERT_EQ(client->Create(nullptr, nullptr), 1);
    ASSERT_EQ(client->Connect(ULONG(0), 80), 0);  // state 2, no worker
    client->OnConnect(code);
    EXPECT_TRUE(HasLine(capture, ErrorLine("system error " + std::to_string(code) + "\n"))) << Dump(capture);
    EXPECT_EQ(client->GetStatus(), STATUS_CREATED);
    client->Release();
}

// ---------------------------------------------------------------- UDP

TEST(NetClientUdp, ImmediateSuccessAnySenderAndAnEmptyDatagramEnds)
{
    UdpEchoServer echo;
    RecordingHandler h;
    Client c(OBJTYPE_THREAD_UDP_CLIENT);
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(c->GetObjectType(), static_cast<unsigned>(OBJTYPE_THREAD_UDP_CLIENT));
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    ASSERT_EQ(c->Connect(const_cast<LPTSTR>("127.0.0.1"), echo.Port()), 1);
    ASSERT_TRUE(WaitFor(h, Event::Success));
    EXPECT_EQ(echo.Datagrams(), 0) << "no packet for the connect";

    const std::string dgram = RandomBytes(8000, 5);
    ASSERT_EQ(c->Send(dgram.data(), static_cast<int>(dgram.size())), 1);
    ASSERT_TRUE(PumpUntil([&] { return h.Received() == dgram; }));
    ASSERT_TRUE(echo.SendFromOther("from another port"));
    ASSERT_TRUE(PumpUntil([&] { return h.Received() == dgram + "from another port"; }));
    // Send still goes to the connect address: the echo counts it.
    ASSERT_EQ(c->Send("to the start", 12), 1);
    ASSERT_TRUE(PumpUntil([&] { return echo.Datagrams() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return h.Received().size() == dgram.size() + 17 + 12; }));

    // An empty datagram: the echo answers with one, which ends the connection.
    ASSERT_EQ(c->Send("", 0), 1);
    ASSERT_TRUE(WaitFor(h, Event::Closed));
    EXPECT_EQ(h.Events().back().value, 0);
    ExpectAllOnThread(h, kMainThread);
    EXPECT_EQ(c->Send("x", 1), 0);
}

// ---------------------------------------------------------------- allocation failures

// The failed-receive line with WSAENOBUFS: a chunk that could not be handed over.
const char kNoBuffersLine[] = "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC! \xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB 10055\n";

struct AllocCase {
    const char* name;
    long nth;  // which MemoryFactory allocation after Connect fails
    int successes, fails, received, closes;
    const char* line;  // a worker line that must appear, or null
    int closedWith;    // OnClosed's value, when there is one
    bool alone;        // the thread's only client, read on that thread
};

class WorkerAllocationFailure : public testing::TestWithParam<AllocCase> {};

TEST_P(WorkerAllocationFailure, EndsInTheDecidedEventsWithoutLeaks)
{
    const AllocCase& ac = GetParam();
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    Listener peer;
    RecordingHandler h;
    // Beside idle clients the worker reads; alone, the host's thread does.
    std::vector<Client> others(ac.alone ? 0 : kReadHereSockets);
    for (Client& other : others) ASSERT_EQ(other->Create(nullptr, nullptr), 1);
    IatPatch patch(StrandModule(), "WS2_32.dll", "recv", reinterpret_cast<void*>(&CountingRecv));
    ASSERT_TRUE(patch.Applied());
    g_realRecv = patch.Original();
    g_hostRecvs = g_ioRecvs = 0;
    Client c;
    ASSERT_EQ(c->Create(nullptr, &h), 1);
    // Allocations from here: the start block, the end-of-connection block,
    // the connect result, then per receive an event block and the copy of
    // its bytes (on the host's thread both before the receive: one that
    // fails leaves the bytes to the worker).
    FailAllocation(ac.nth);
    ASSERT_EQ(c->Connect(Loopback(), peer.port), 1);
    SOCKET s = peer.Accept(ac.nth <= 2 ? 500 : 10000);
    if (ac.nth <= 2) {
        EXPECT_EQ(s, INVALID_SOCKET) << "no worker ran";
    } else {
        ASSERT_NE(s, INVALID_SOCKET);
        PumpFor(100);
        send(s, "payload", 7, 0);
    }
    // The worker closes its socket as it ends, after its last post.
    if (ac.alone) {
        // Nothing was lost: the worker read the bytes the host's thread
        // had no room for, then the peer's end came.
        EXPECT_TRUE(PumpUntil([&] { return h.Count(Event::Received) > 0; }));
        EXPECT_EQ(g_hostRecvs.load(), 0) << "the failure did not come before the host's receive";
        EXPECT_GT(g_ioRecvs.load(), 0);
        closesocket(s);
        EXPECT_TRUE(WaitFor(h, Event::Closed));
    } else if (s != INVALID_SOCKET) {
        EXPECT_EQ(WaitPeerClosed(s, 5000), 1) << "the worker closed its socket";
        closesocket(s);
    }
    PumpFor(300);
    EXPECT_EQ(h.Count(Event::Success), ac.successes);
    EXPECT_EQ(h.Count(Event::Fail), ac.fails);
    EXPECT_EQ(h.Count(Event::Received), ac.received);
    EXPECT_EQ(h.Count(Event::Closed), ac.closes);
    if (ac.fails > 0) {
        EXPECT_EQ(h.Events()[0].value, NETCLIENT_FAIL_NO_RESOURCES) << "a refusal for want of memory, not a refused connect";
    }
    if (ac.line != nullptr) {
        EXPECT_EQ(capture.Count(ac.line), 1u);
    }
    if (ac.closes > 0) {
        EXPECT_EQ(h.Events().back().value, ac.closedWith) << "bytes lost here are no orderly close";
    }
    ExpectAllOnThread(h, kMainThread);
    EXPECT_TRUE(PumpUntil([&] { return c->IsThreadQuit() == 1; })) << "the worker ended";
}

INSTANTIATE_TEST_SUITE_P(
    Sites, WorkerAllocationFailure,
    testing::Values(AllocCase{"StartBlock", 1, 0, 1, 0, 0, nullptr, 0, false},
                    AllocCase{"EndBlock", 2, 0, 1, 0, 0, nullptr, 0, false},
                    AllocCase{"ConnectResultBlock", 3, 0, 1, 0, 0, nullptr, 0, false},
                    AllocCase{"ReceiveEventBlock", 4, 1, 0, 0, 1, kNoBuffersLine, WSAENOBUFS, false},
                    AllocCase{"CopyOfReceivedBytes", 5, 1, 0, 0, 1, kNoBuffersLine, WSAENOBUFS, false},
                    AllocCase{"ReceiveEventBlockOnTheHostsThread", 4, 1, 0, 1, 1, nullptr, 0, true},
                    AllocCase{"PieceOnTheHostsThread", 5, 1, 0, 1, 1, nullptr, 0, true}),
    [](const testing::TestParamInfo<AllocCase>& info) { return std::string(info.param.name); });

// A whole TCP run (connect, a stream, the peer's close) with the Nth host-kit
// allocation failing, for every N that falls inside the run: it never ends
// in silence, and what was delivered is a prefix of what was sent.
TEST(NetClientTcp, EveryFailedAllocationOfARunEndsWithAnEvent)
{
    const std::string greeting = RandomBytes(40000, 11);
    TcpServer server(TcpServer::SendThenClose, greeting);
    for (long nth = 1;; ++nth) {
        RecordingHandler h;
        FailAllocation(nth);
        long before = AllocCount();
        INetSocket* s = Create(OBJTYPE_TCP_CLIENT);
        bool refused = s == nullptr || s->Create(nullptr, &h) != 1 || s->Connect(Loopback(), server.Port()) != 1;
        if (!refused) {
            EXPECT_TRUE(PumpUntil([&] { return h.Count(Event::Fail) + h.Count(Event::Closed) > 0; }))
                << "run " << nth << " ended without an event";
            PumpFor(50);
            EXPECT_EQ(h.Count(Event::Fail) + h.Count(Event::Closed), 1) << "run " << nth;
            EXPECT_EQ(greeting.compare(0, h.Received().size(), h.Received()), 0) << "run " << nth;
            ExpectAllOnThread(h, kMainThread);
        }
        // Fewer than N-1 allocations: the Nth never came, the run went whole.
        bool lastRun = AllocCount() - before < nth - 1;
        FailAllocation(0);
        if (s != nullptr) {
            s->Disconnect();
            PumpUntil([&] { return s->IsThreadQuit() == 1; });
            s->Release();
        }
        if (lastRun) {
            EXPECT_EQ(h.Received(), greeting) << "the run without a failure";
            break;
        }
        ASSERT_LT(nth, 200);
    }
}

// A host that frees the library right after Release: the worker, still on
// its way out, must not run code that is gone. A copy of the DLL under
// another name is a module of its own that the test can really unload.
TEST(NetClientModule, FreeLibraryRightAfterReleaseNeverCrashes)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(StrandModule(), path, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::string dir(path, n);
    dir = dir.substr(0, dir.find_last_of("\\/") + 1);
    const std::string copy = dir + "StrandUnload" + std::to_string(GetCurrentProcessId()) + ".dll";
    ASSERT_TRUE(CopyFileA(path, copy.c_str(), FALSE));
    typedef INetSocket*(__cdecl * PFN_CREATE)(unsigned int);
    TcpServer echo(TcpServer::Echo);
    for (int round = 0; round < 200; ++round) {
        HMODULE hCopy = LoadLibraryA(copy.c_str());
        ASSERT_NE(hCopy, nullptr);
        auto create = reinterpret_cast<PFN_CREATE>(reinterpret_cast<void*>(GetProcAddress(hCopy, "CreateObject")));
        ASSERT_NE(create, nullptr);
        RecordingHandler h;
        INetSocket* s = create(OBJTYPE_TCP_CLIENT);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->Create(nullptr, &h), 1);
        ASSERT_EQ(s->Connect(Loopback(), echo.Port()), 1);
        ASSERT_TRUE(WaitFor(h, Event::Success)) << "round " << round;
        if (round % 2 == 1) {
            // Half the rounds with bytes coming in as the client goes.
            ASSERT_EQ(s->Send("ping", 4), 1);
        }
        s->Release();
        FreeLibrary(hCopy);
    }
    // Each worker lets go of its reference as it ends: the copy goes then.
    EXPECT_TRUE(PumpUntil([&] { return GetModuleHandleA(copy.c_str()) == nullptr; }, 20000)) << "a worker kept the module";
    PumpUntil([&] { return DeleteFileA(copy.c_str()) != 0; }, 5000);
}

// ---------------------------------------------------------------- the engine itself

namespace {

struct SeenBlock {
    void* pClient;
    int bConnected, bRecvEvent, bClosed;
    std::string data;
};

std::vector<SeenBlock>* g_seen = nullptr;

ThreadWindow* g_list = nullptr;

LRESULT CALLBACK RecordWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_SOCKET_EVENT_BLOCK && g_list != nullptr) {
        EnterCriticalSection(&g_list->csReady);
        g_list->bPosted = false;
        LeaveCriticalSection(&g_list->csReady);
        while (CSocketThreadState* state = TakeListedState(g_list)) {
            while (SocketEventBlock* b = state->Pop()) {
                if (g_seen != nullptr) {
                    g_seen->push_back({b->pClient, b->bConnected, b->bRecvEvent, b->bClosed,
                                       b->pData != nullptr ? std::string(b->pData, static_cast<size_t>(b->nDataLen)) : std::string()});
                }
                FreeEventBlock(b);
            }
            state->ReleaseRef();
        }
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// A window of the test's own standing in for the client's.
class BlockWindow {
public:
    BlockWindow()
    {
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordWndProc;
        wc.lpszClassName = "NetClientTestBlocks";
        RegisterClassA(&wc);
        hWnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        InitWindowList(&list);
        list.hWnd = hWnd;
        g_list = &list;
        g_seen = &seen;
    }
    ~BlockWindow()
    {
        PumpFor(50);
        DestroyWindow(hWnd);
        g_seen = nullptr;
        g_list = nullptr;
        EndWindowList(&list);
    }
    HWND hWnd;
    ThreadWindow list{};
    std::vector<SeenBlock> seen;
};

CNetClient* const kOwner = reinterpret_cast<CNetClient*>(0x5A5A5A50);

}  // namespace

TEST(SocketThread, StartOfAddressZeroAndQuitBeforeAnyStart)
{
    BlockWindow w;
    CSocketThread engine(1);
    engine.SetOwner(kOwner, &w.list, w.hWnd);
    EXPECT_EQ(engine.IsThreadQuit(), 1);
    EXPECT_EQ(engine.Start(0, 80), 0);
    EXPECT_EQ(engine.IsThreadQuit(), 1);
    PumpFor(100);
    EXPECT_TRUE(w.seen.empty());
}

TEST(SocketThread, StopWhileIdleGivesOneEndBlockWithTheClosedLine)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    BlockWindow w;
    Listener peer;
    CSocketThread engine(1);
    engine.SetOwner(kOwner, &w.list, w.hWnd);
    ASSERT_EQ(engine.Start(Loopback(), peer.port), 1);
    SOCKET s = peer.Accept();
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == 1; }));
    engine.Stop();
    ASSERT_TRUE(PumpUntil([&] { return engine.IsThreadQuit() == 1; }));
    PumpFor(50);
    ASSERT_EQ(w.seen.size(), 2u);
    EXPECT_EQ(w.seen[0].pClient, kOwner);
    EXPECT_EQ(w.seen[0].bConnected, 1);
    EXPECT_EQ(w.seen[0].bRecvEvent, 0);
    EXPECT_EQ(w.seen[1].bRecvEvent, 1);
    EXPECT_EQ(w.seen[1].bClosed, 1);
    EXPECT_EQ(capture.Count(kPeerClosedText), 1u);
    EXPECT_EQ(capture.Count("bExit = 1,  nSockErr = 0\n"), 1u);
    EXPECT_EQ(WaitPeerClosed(s, 5000), 1);
    closesocket(s);

    // One-way flag: a later Start runs a worker that posts nothing.
    ASSERT_EQ(engine.Start(Loopback(), peer.port), 1);
    ASSERT_TRUE(PumpUntil([&] { return engine.IsThreadQuit() == 1; }));
    PumpFor(100);
    EXPECT_EQ(w.seen.size(), 2u);
}

// Stop while data pours in: the worker ends promptly, its end block comes
// after the last piece it queued, and no piece follows it.
TEST(SocketThread, StopWhileDataStreamsInEndsTheWorkerAfterItsLastPiece)
{
    BlockWindow w;
    StreamPeer peer(size_t(-1));  // more than ever comes
    CSocketThread engine(1);
    engine.SetOwner(kOwner, &w.list, w.hWnd);
    ASSERT_EQ(engine.Start(Loopback(), peer.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() > 200; }));
    engine.Stop();
    ASSERT_TRUE(PumpUntil([&] { return engine.IsThreadQuit() == 1; }, 5000)) << "the worker ran on";
    PumpFor(100);
    ASSERT_GE(w.seen.size(), 3u);
    EXPECT_EQ(w.seen.front().bRecvEvent, 0);
    EXPECT_EQ(w.seen.back().bClosed, 1);
    size_t offset = 0;
    for (size_t i = 1; i + 1 < w.seen.size(); ++i) {
        const SeenBlock& b = w.seen[i];
        ASSERT_EQ(b.bClosed, 0) << "one end block, the last";
        ASSERT_LE(b.data.size(), 65536u) << "one receive";
        ASSERT_EQ(memcmp(b.data.data(), Pattern().data() + offset % kPeriod, b.data.size()), 0) << "at " << offset;
        offset += b.data.size();
    }
}

// A second attempt while the first worker still runs: IsThreadQuit waits
// for both, so that a host never releases and unloads under a running one.
TEST(SocketThread, IsThreadQuitCountsTheWorkerOfAnEarlierAttempt)
{
    BlockWindow w;
    Listener peer;
    CSocketThread engine(1);
    engine.SetOwner(kOwner, &w.list, w.hWnd);
    ASSERT_EQ(engine.Start(Loopback(), peer.port), 1);
    SOCKET s = peer.Accept();
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == 1; }));
    ASSERT_EQ(engine.Start(Loopback(), ClosedPort()), 1);
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == 2; }));
    EXPECT_EQ(w.seen[1].bConnected, 0);
    PumpFor(200);  // the second worker has ended by now
    EXPECT_EQ(engine.IsThreadQuit(), 0) << "the first worker still runs";
    EXPECT_EQ(engine.Send("x", 1), 0) << "the failed attempt left no socket to send on";
    engine.Stop();
    EXPECT_TRUE(PumpUntil([&] { return engine.IsThreadQuit() == 1; }));
    EXPECT_EQ(WaitPeerClosed(s, 5000), 1);
    closesocket(s);
}

TEST(SocketThread, UdpSendGoesToTheStartAddressOnlyOnceTheSocketIsThere)
{
    BlockWindow w;
    UdpEchoServer echo;
    CSocketThread engine(2);
    engine.SetOwner(kOwner, &w.list, w.hWnd);
    EXPECT_EQ(engine.Send("early", 5), 0) << "no socket yet";
    ASSERT_EQ(engine.Start(Loopback(), echo.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == 1; }));
    EXPECT_EQ(w.seen[0].bConnected, 1);
    ASSERT_EQ(engine.Send("dgram", 5), 1);
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == 2; }));
    EXPECT_EQ(w.seen[1].data, "dgram");
    engine.Stop();
    ASSERT_TRUE(PumpUntil([&] { return engine.IsThreadQuit() == 1; }));
}

// Deleting the engine while its worker waits for data: the worker still
// sees the exit flag (its state outlives the engine) and closes its socket,
// even when the engine's memory has been handed out again and zeroed.
TEST(SocketThread, DeletedEngineLeavesItsWorkerAValidState)
{
    BlockWindow w;
    Listener peer;
    auto* engine = new CSocketThread(1);
    engine->SetOwner(kOwner, &w.list, w.hWnd);
    ASSERT_EQ(engine->Start(Loopback(), peer.port), 1);
    SOCKET s = peer.Accept();
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == 1; }));
    delete engine;
    std::vector<std::unique_ptr<char[]>> reuse;
    for (int i = 0; i < 2000; ++i) {
        reuse.emplace_back(new char[sizeof(CSocketThread)]());
        reuse.emplace_back(new char[sizeof(CSocketThreadState)]());
    }
    EXPECT_EQ(WaitPeerClosed(s, 5000), 1) << "the worker ended its connection";
    closesocket(s);
    PumpFor(200);
    EXPECT_EQ(w.seen.size(), 1u) << "nothing is posted once the engine is gone";
}

// A Send racing the worker's end must never reach a handle value the worker
// has closed: such values come back at once for new sockets, here ones that
// a second thread keeps connecting to a sink.
namespace {
struct Grabber {
    USHORT sinkPort;
    std::atomic<bool> stop{false};
    std::atomic<int> stray{0};  // bytes found waiting on a grabbed socket
    std::vector<SOCKET> held;
    void CloseHeld()
    {
        // A stray send on the sink's side of a connection lands here.
        for (SOCKET h : held) {
            u_long pending = 0;
            ioctlsocket(h, FIONREAD, &pending);
            stray += static_cast<int>(pending);
            closesocket(h);
        }
        held.clear();
    }
};

unsigned __stdcall GrabHandles(void* p)
{
    auto* g = static_cast<Grabber*>(p);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(g->sinkPort);
    while (!g->stop) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            g->held.push_back(s);
        } else {
            closesocket(s);
        }
        if (g->held.size() > 40) g->CloseHeld();
    }
    g->CloseHeld();
    return 0;
}
}  // namespace

TEST(SocketThread, SendNeverReachesAHandleTheWorkerClosed)
{
    TcpServer sink(TcpServer::Sink);
    Grabber g;
    g.sinkPort = sink.Port();
    HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, GrabHandles, &g, 0, nullptr));
    const std::string mark = "STRAY-SEND-MARK";
    for (int round = 0; round < 30; ++round) {
        BlockWindow w;
        TcpServer closer(TcpServer::AcceptAndReset);
        CSocketThread engine(1);
        engine.SetOwner(kOwner, &w.list, w.hWnd);
        ASSERT_EQ(engine.Start(Loopback(), closer.Port()), 1);
        // Send as fast as possible across the worker's end of the connection.
        DWORD start = GetTickCount();
        while (engine.IsThreadQuit() == 0 && GetTickCount() - start < 5000) {
            engine.Send(mark.data(), static_cast<int>(mark.size()));
        }
        for (int i = 0; i < 200; ++i) engine.Send(mark.data(), static_cast<int>(mark.size()));
        EXPECT_EQ(engine.Send(mark.data(), static_cast<int>(mark.size())), 0);
        engine.Stop();
    }
    g.stop = true;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    Sleep(200);
    EXPECT_EQ(sink.Received().find(mark), std::string::npos) << "a Send went out on someone else's socket";
    EXPECT_EQ(g.stray.load(), 0) << "a Send went out on the sink's side of someone else's connection";
}
