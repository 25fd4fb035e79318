// The threaded UDP client (OBJTYPE_THREAD_UDP_CLIENT) through Strand.dll
// against datagram peers of the test's own: what ends it and what does not.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

const char kErrorsOn[] = "[TCPCLIENT]\nShowErrorInfo=1\n";

// A datagram socket of the test's own on a loopback port.
struct Peer {
    SOCKET s = INVALID_SOCKET;
    USHORT port = 0;
    sockaddr_in client{};
    Peer()
    {
        WSADATA d;
        WSAStartup(0x0202, &d);
        s = ListenLoopback(SOCK_DGRAM, &port);
    }
    ~Peer()
    {
        closesocket(s);
        WSACleanup();
    }
    // Waits for one datagram and keeps its sender as the client's address.
    std::string Receive(DWORD ms = 5000)
    {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(s, &r);
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        if (select(0, &r, nullptr, nullptr, &tv) != 1) return "(none)";
        char buf[65536];
        int len = sizeof(client);
        int n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client), &len);
        return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "(error)";
    }
    bool SendToClient(const std::string& data, SOCKET from = INVALID_SOCKET)
    {
        SOCKET via = from != INVALID_SOCKET ? from : s;
        int n = sendto(via, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&client), sizeof(client));
        return n == static_cast<int>(data.size());
    }
};

// A client connected to the peer, whose address the peer has learnt from
// a first datagram.
class Connected {
public:
    explicit Connected(Peer& peer) : m_sock(Create(OBJTYPE_THREAD_UDP_CLIENT))
    {
        ok = m_sock != nullptr && m_sock->Create(nullptr, &h) == 1 && m_sock->Connect(Loopback(), peer.port) == 1 &&
             PumpUntil([&] { return h.Count(Event::Success) == 1; }) && m_sock->Send("hello", 5) == 1 && peer.Receive() == "hello";
    }
    ~Connected()
    {
        if (m_sock == nullptr) return;
        m_sock->Disconnect();
        PumpUntil([&] { return m_sock->IsThreadQuit() == 1; });
        m_sock->Release();
    }
    INetSocket* operator->() const { return m_sock; }
    RecordingHandler h;
    bool ok = false;

private:
    INetSocket* m_sock;
};

}  // namespace

// A datagram longer than a piece does not end the client: its first 10240
// bytes arrive, a trace line says it was cut, and the client goes on.
TEST(NetClientUdpDatagrams, AnOversizedDatagramIsCutAndTheClientGoesOn)
{
    DebugIni ini(kErrorsOn);
    DebugCapture capture;
    Peer peer;
    Connected c(peer);
    ASSERT_TRUE(c.ok);
    const std::string big = RandomBytes(20000, 11);
    ASSERT_TRUE(peer.SendToClient(big));
    ASSERT_TRUE(PumpUntil([&] { return c.h.Received().size() >= 10240; }));
    EXPECT_TRUE(c.h.Received() == big.substr(0, 10240)) << c.h.Received().size() << " bytes";
    const std::string line = "cut to 10240 bytes\n";
    bool found = false;
    for (const auto& l : capture.Lines()) {
        found = found || (l.find("ConnAndRecvThread datagram from 127.0.0.1:" + std::to_string(peer.port)) != std::string::npos &&
                          l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0);
    }
    EXPECT_TRUE(found) << "the trace line of the cut datagram";
    ASSERT_TRUE(peer.SendToClient("after"));
    ASSERT_TRUE(PumpUntil([&] { return c.h.Received().size() == 10245; }));
    EXPECT_EQ(c.h.Received().substr(10240), "after");
    EXPECT_EQ(c.h.Count(Event::Closed), 0);
    EXPECT_EQ(c->Send("still", 5), 1);
    EXPECT_EQ(peer.Receive(), "still");
}

// An empty datagram is the peer's end signal: from the connect address it
// ends the client, from anyone else it is nothing.
TEST(NetClientUdpDatagrams, OnlyThePeersEmptyDatagramEndsTheClient)
{
    Peer peer;
    Connected c(peer);
    ASSERT_TRUE(c.ok);
    SOCKET stranger = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(peer.SendToClient("", stranger));
    ASSERT_TRUE(peer.SendToClient("from a stranger", stranger));
    closesocket(stranger);
    ASSERT_TRUE(PumpUntil([&] { return c.h.Received() == "from a stranger"; }));
    EXPECT_EQ(c.h.Count(Event::Closed), 0);
    ASSERT_TRUE(peer.SendToClient(""));
    ASSERT_TRUE(PumpUntil([&] { return c.h.Count(Event::Closed) == 1; }));
    EXPECT_EQ(c.h.Events().back().value, 0);
    EXPECT_EQ(c->Send("x", 1), 0);
}

namespace {

std::atomic<bool> g_resetArmed{false};
std::atomic<int> g_resetsGiven{0};
void* g_realRecvFrom = nullptr;

// recvfrom as Windows answers it after a datagram met a closed port
// (Wine never does): once armed, one call fails with WSAECONNRESET and
// leaves the waiting datagram where it is.
int WINAPI ResettingRecvFrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen)
{
    if (g_resetArmed.exchange(false)) {
        ++g_resetsGiven;
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    return reinterpret_cast<int(WINAPI*)(SOCKET, char*, int, int, sockaddr*, int*)>(g_realRecvFrom)(s, buf, len, flags, from, fromlen);
}

}  // namespace

// A port-unreachable report is not the end of a datagram client.
TEST(NetClientUdpDatagrams, APortUnreachableReportIsNotAnEnd)
{
    IatPatch patch(StrandModule(), "WS2_32.dll", "recvfrom", reinterpret_cast<void*>(&ResettingRecvFrom));
    ASSERT_TRUE(patch.Applied());
    g_realRecvFrom = patch.Original();
    Peer peer;
    Connected c(peer);
    ASSERT_TRUE(c.ok);
    g_resetsGiven = 0;
    g_resetArmed = true;
    ASSERT_TRUE(peer.SendToClient("one"));
    ASSERT_TRUE(PumpUntil([&] { return c.h.Received() == "one"; }));
    EXPECT_EQ(g_resetsGiven.load(), 1);
    EXPECT_EQ(c.h.Count(Event::Closed), 0);
    EXPECT_EQ(c->Send("two", 3), 1);
    EXPECT_EQ(peer.Receive(), "two");
}

namespace {

// One client of many, sending its numbered datagrams one at a time: the
// next goes when the echo of the last is back.
class PingHost : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { return ++successes, 1; }
    int OnConnectFail(int) override { return ++fails, 1; }
    int OnReceived(const char* pData, int nLen) override
    {
        got.push_back(std::string(pData, static_cast<size_t>(nLen)));
        return 1;
    }
    int OnClosed(int) override { return ++closes, 1; }
    std::string Message(int n) const { return "client " + std::to_string(id) + " datagram " + std::to_string(n); }

    int id = 0, successes = 0, fails = 0, closes = 0;
    std::vector<std::string> got;
};

}  // namespace

// A hundred clients on one host thread, each with a hundred round trips
// through one echo: every datagram comes back to its own client, once, in
// order, and nobody's ends.
TEST(NetClientUdpMany, AHundredClientsEachGetTheirOwnDatagramsInOrder)
{
    UdpEchoServer echo;
    const int kClients = 100, kTrips = 100;
    std::vector<PingHost> hosts(kClients);
    std::vector<INetSocket*> socks(kClients);
    for (int i = 0; i < kClients; ++i) {
        hosts[i].id = i;
        socks[i] = Create(OBJTYPE_THREAD_UDP_CLIENT);
        ASSERT_NE(socks[i], nullptr);
        ASSERT_EQ(socks[i]->Create(nullptr, &hosts[i]), 1);
        ASSERT_EQ(socks[i]->Connect(Loopback(), echo.Port()), 1);
    }
    ASSERT_TRUE(PumpUntil([&] {
        for (const PingHost& h : hosts) {
            if (h.successes == 0) return false;
        }
        return true;
    }));
    std::vector<int> sent(kClients, 0);
    auto step = [&] {
        bool all = true;
        for (int i = 0; i < kClients; ++i) {
            if (static_cast<int>(hosts[i].got.size()) == sent[i] && sent[i] < kTrips) {
                std::string m = hosts[i].Message(sent[i]++);
                EXPECT_EQ(socks[i]->Send(m.data(), static_cast<int>(m.size())), 1);
            }
            all = all && static_cast<int>(hosts[i].got.size()) == kTrips;
        }
        return all;
    };
    EXPECT_TRUE(PumpUntil(step, 60000));
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(hosts[i].got.size(), static_cast<size_t>(kTrips)) << "client " << i;
        for (int n = 0; n < kTrips; ++n) EXPECT_EQ(hosts[i].got[n], hosts[i].Message(n));
        EXPECT_EQ(hosts[i].closes, 0);
    }
    for (INetSocket* s : socks) {
        s->Disconnect();
        PumpUntil([&] { return s->IsThreadQuit() == 1; });
        s->Release();
    }
}

namespace {

const DWORD kUdpMainThread = GetCurrentThreadId();
std::atomic<long> g_hostDatagrams{0}, g_ioDatagrams{0};
std::atomic<USHORT> g_countedPort{0};
void* g_realSendTo = nullptr;

// sendto as the engine calls it, counted by thread for one destination
// port (the I/O threads' wake-ups go elsewhere).
int WINAPI CountingSendTo(SOCKET s, const char* pData, int nLen, int nFlags, const sockaddr* pTo, int nToLen)
{
    const auto* to = reinterpret_cast<const sockaddr_in*>(pTo);
    if (to != nullptr && ntohs(to->sin_port) == g_countedPort.load()) {
        ++(GetCurrentThreadId() == kUdpMainThread ? g_hostDatagrams : g_ioDatagrams);
    }
    return reinterpret_cast<int(WINAPI*)(SOCKET, const char*, int, int, const sockaddr*, int)>(g_realSendTo)(s, pData, nLen, nFlags,
                                                                                                        pTo, nToLen);
}

// Answers every echo with its next datagram, from OnReceived, each of its
// own length. One in flight: the echo's socket buffer then holds what all
// clients have in flight (Linux drops what overflows it, about a hundred
// small datagrams).
class AnsweringHost : public PingHost {
public:
    int OnConnectSuccess() override
    {
        PingHost::OnConnectSuccess();
        for (int i = 0; i < kInFlight; ++i) SendNext();
        return 1;
    }
    int OnReceived(const char* pData, int nLen) override
    {
        PingHost::OnReceived(pData, nLen);
        if (sent < kTrips) SendNext();
        return 1;
    }
    std::string Datagram(int n) const
    {
        std::string m = Message(n);
        return m + std::string(static_cast<size_t>((n * 397 + id * 31) % 1000), static_cast<char>('a' + n % 26));
    }
    void SendNext()
    {
        std::string m = Datagram(sent++);
        failed = failed || pSocket->Send(m.data(), static_cast<int>(m.size())) != 1;
    }
    static const int kInFlight = 1, kTrips = 60;
    INetSocket* pSocket = nullptr;
    int sent = 0;
    bool failed = false;
};

}  // namespace

// Forty clients answering in OnReceived: the datagrams sent while other
// clients' events wait go out on the I/O threads, and each client still
// gets its own back, every one, whole and in order.
TEST(NetClientUdpMany, FortyClientsAnsweringInTheirHandlersGetEveryDatagramInOrder)
{
    UdpEchoServer echo;
    IatPatch patch(StrandModule(), "WS2_32.dll", "sendto", reinterpret_cast<void*>(&CountingSendTo));
    ASSERT_TRUE(patch.Applied());
    g_realSendTo = patch.Original();
    g_countedPort = echo.Port();
    g_hostDatagrams = g_ioDatagrams = 0;
    const int kClients = 40;
    std::vector<AnsweringHost> hosts(kClients);
    std::vector<INetSocket*> socks(kClients);
    for (int i = 0; i < kClients; ++i) {
        hosts[i].id = i;
        socks[i] = Create(OBJTYPE_THREAD_UDP_CLIENT);
        ASSERT_NE(socks[i], nullptr);
        hosts[i].pSocket = socks[i];
        ASSERT_EQ(socks[i]->Create(nullptr, &hosts[i]), 1);
        ASSERT_EQ(socks[i]->Connect(Loopback(), echo.Port()), 1);
    }
    EXPECT_TRUE(PumpUntil([&] {
        for (const AnsweringHost& h : hosts) {
            if (static_cast<int>(h.got.size()) < AnsweringHost::kTrips) return false;
        }
        return true;
    }, 60000));
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(hosts[i].got.size(), static_cast<size_t>(AnsweringHost::kTrips)) << "client " << i;
        for (int n = 0; n < AnsweringHost::kTrips; ++n) EXPECT_EQ(hosts[i].got[n], hosts[i].Datagram(n)) << "client " << i;
        EXPECT_FALSE(hosts[i].failed);
        EXPECT_EQ(hosts[i].closes, 0);
    }
    for (INetSocket* s : socks) {
        s->Disconnect();
        PumpUntil([&] { return s->IsThreadQuit() == 1; });
        s->Release();
    }
    printf("datagrams sent on the host's thread %ld, on I/O threads %ld\n", g_hostDatagrams.load(), g_ioDatagrams.load());
    EXPECT_GT(g_ioDatagrams.load(), 0) << "no datagram went to an I/O thread";
    EXPECT_EQ(g_hostDatagrams.load() + g_ioDatagrams.load(), static_cast<long>(kClients) * AnsweringHost::kTrips);
}
