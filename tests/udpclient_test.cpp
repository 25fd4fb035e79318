// The asynchronous UDP client against loopback peers: its own small UDP
// servers, socat's echo, the Sundry resolver with its override and the
// Sundry logger, whose lines are read back from its file.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"
#include "udpclient/UDPClient.h"

using namespace strandtest;

namespace {

// "『  Strand.dll』" in GBK
const char MODULE_TEXT[] = "\xA1\xBA  Strand.dll\xA1\xBB";
// Window class of the clients' notification windows. The tests compare it with GetClassNameA and
// look it up with GetClassInfoA to see when the class is registered and when it is gone.
const char CLASS_NAME[] = "MARLIN_SOCKET_BASE_CLASS_NAME";

// Connect takes a non-const LPTSTR, so the constness of a literal is cast away; this holds only as
// long as the callee does not write to the text. The cast compiles only where LPTSTR is char*,
// that is, without UNICODE. A null pointer passes through unchanged, which the bad-argument rows
// rely on.
LPTSTR Text(const char* text) { return const_cast<LPTSTR>(text); }

// A client of the same build, so that the test can read its members.
CUDPClient* Of(INetSocket* socket) { return static_cast<CUDPClient*>(socket); }

// The static copy of the class, with the two knobs the tests need.
class ProbeClient : public CUDPClient {
public:
    // Overrides the chunk size that Send cuts by. The tests call it after Create and before the
    // first Send.
    void SetSendChunk(int nLen) { m_nSendBufLen = nLen; }
    // A smaller receive buffer, as a socket with a small SO_RCVBUF would have.
    void ShrinkRecvBuf(int nLen)
    {
        // Needs a client whose Create has succeeded, because the old buffer is freed through the
        // same factory that allocates the new one. Taking the block from the host kit also puts it
        // under the kit's overrun check, which Overruns() reports.
        IMemoryFactory* pFactory = GetMemoryFactory();
        pFactory->Free(m_pRecvBuf);
        m_pRecvBuf = static_cast<char*>(pFactory->Alloc(this, static_cast<unsigned>(nLen)));
        // The length has to change together with the block; with the old value a read would offer
        // more room than the new block has.
        m_nRecvBufLen = nLen;
    }
};

// ---- the Sundry logger's file: "TIME THREAD LEVEL SWITCH [MODULE] TEXT" ----
class UdpLog : public LogFile {
public:
    // Lines of the client's switch at the level, ending in the message.
    size_t Count(const char* level, const std::string& message) const
    {
        // Only the end of a line is compared, since time and thread differ from run to run. For
        // level ERROR and message "send function fail" the tail is " ERROR UDPClient [MODULE] send
        // function fail", with MODULE_TEXT in the brackets. The leading space keeps a longer word
        // that merely ends in the level from matching.
        std::string tail = std::string(" ") + level + " UDPClient [" + MODULE_TEXT + "] " + message;
        size_t n = 0;
        for (const std::string& line : Lines()) {
            // The size test must come first: for a line shorter than the tail the unsigned
            // subtraction would wrap round and compare would throw out_of_range. The bool adds 0
            // or 1 to the count.
            n += line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        }
        return n;
    }
    // For lines whose number does not matter. Tests that must see a line written exactly once use
    // Count instead.
    bool Has(const char* level, const std::string& message) const { return Count(level, message) > 0; }
};

// ---- a loopback UDP peer: records what arrives, sends to the last sender ----
class UdpPeer {
public:
    // With echo set, the peer also returns each datagram to its sender from the port it arrived
    // on. Lock, sockets and port are all ready before the thread starts, because Loop uses them at
    // once.
    explicit UdpPeer(bool echo = false) : m_echo(echo)
    {
        WSADATA d;
        WSAStartup(0x0202, &d);
        InitializeCriticalSection(&m_cs);
        m_sock = Bound();
        m_second = Bound();
        // Bound leaves the choice of port to the system, so the number has to be read back from
        // the socket before a test can connect to it.
        sockaddr_in addr{};
        int len = sizeof(addr);
        getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = CreateThread(nullptr, 0, Loop, this, 0, nullptr);
    }
    ~UdpPeer()
    {
        // The flag is set before the socket closes. Closing makes the blocked recvfrom fail, and
        // Loop ends only if it then finds m_stop set; the other way round it would spin on the
        // error until the flag came.
        m_stop = true;
        closesocket(m_sock);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        // The second socket and the lock go only after the thread has ended, since Loop still
        // enters the critical section for a datagram it has just read.
        closesocket(m_second);
        DeleteCriticalSection(&m_cs);
        WSACleanup();
    }
    USHORT Port() const { return m_port; }
    // Returns a copy taken under the lock, in order of arrival, so the caller can walk it while
    // the thread goes on adding. Empty datagrams are in it as empty strings.
    std::vector<std::string> Datagrams() const
    {
        EnterCriticalSection(&m_cs);
        std::vector<std::string> copy = m_datagrams;
        LeaveCriticalSection(&m_cs);
        return copy;
    }
    size_t Count() const { return Datagrams().size(); }
    // Each datagram in turn, at once, to the last sender; from the peer's
    // own port or from a second one.
    bool SendToLast(const std::vector<std::string>& data, bool fromSecond = false)
    {
        // The address is copied under the lock and the sending is done outside it, so Loop can go
        // on recording meanwhile.
        EnterCriticalSection(&m_cs);
        sockaddr_in to = m_last;
        bool known = m_haveLast;
        LeaveCriticalSection(&m_cs);
        // Nothing has arrived yet, so there is no address to send to. This is why the tests let
        // the client send a datagram and wait for it before they call SendToLast.
        if (!known) return false;
        bool ok = true;
        for (const std::string& d : data) {
            int n = sendto(fromSecond ? m_second : m_sock, d.data(), static_cast<int>(d.size()), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // One short or failed send makes the result false for good, but the remaining
            // datagrams are still sent. An empty datagram counts as sent, because sendto returns 0
            // for it.
            ok = ok && n == static_cast<int>(d.size());
        }
        return ok;
    }

private:
    // A UDP socket on a loopback port chosen by the system, since sin_port stays 0.
    static SOCKET Bound()
    {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        // 4 << 20 is 4194304 bytes. UDP has no flow control and drops what does not fit the
        // receive buffer, so the largest buffer sent here, 300000 bytes in several datagrams, must
        // fit even if Loop is slow to read.
        int size = 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        return s;
    }
    static DWORD WINAPI Loop(LPVOID arg)
    {
        auto* self = static_cast<UdpPeer*>(arg);
        // Larger than 65507 bytes, the largest UDP payload over IPv4, so no datagram is cut or
        // refused for lack of room.
        std::vector<char> buf(65536);
        for (;;) {
            sockaddr_in from{};
            int len = sizeof(from);
            int n = recvfrom(self->m_sock, buf.data(), static_cast<int>(buf.size()), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
            // Failure alone does not end the loop: on Windows a UDP receive can also fail because
            // an earlier send met a closed port. Only the destructor's flag does. A result of 0 is
            // an empty datagram and is recorded like the others.
            if (n < 0) {
                if (self->m_stop) break;
                continue;
            }
            EnterCriticalSection(&self->m_cs);
            self->m_datagrams.emplace_back(buf.data(), static_cast<size_t>(n));
            self->m_last = from;
            self->m_haveLast = true;
            LeaveCriticalSection(&self->m_cs);
            // The echo goes out after the datagram has been recorded and the lock released, so a
            // test that sees the echo also finds the datagram in Datagrams(). One thread receives
            // and answers in turn, which keeps the echoes in order.
            if (self->m_echo) sendto(self->m_sock, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        return 0;
    }

    bool m_echo;
    SOCKET m_sock = INVALID_SOCKET;
    // Used only for sending, as a sender with another port. Nothing reads from it.
    SOCKET m_second = INVALID_SOCKET;
    USHORT m_port = 0;
    HANDLE m_thread = nullptr;
    // Written by the destructor and read by Loop after a failed receive.
    volatile bool m_stop = false;
    // Guards m_datagrams, m_last and m_haveLast, which Loop writes while the test's thread reads
    // them. It is mutable so that the const Datagrams() can enter it.
    mutable CRITICAL_SECTION m_cs;
    std::vector<std::string> m_datagrams;
    sockaddr_in m_last{};
    // False until the first datagram; until then m_last holds only zeros and is no address to send
    // to.
    bool m_haveLast = false;
};

// Lengths of the Received events in the order they were recorded. It shows where one datagram
// ended and the next began, which the joined text of Received() cannot.
std::vector<int> ReceivedSizes(const RecordingHandler& handler)
{
    std::vector<int> sizes;
    for (const Event& e : handler.Events()) {
        if (e.kind == Event::Received) sizes.push_back(e.value);
    }
    return sizes;
}

std::string Joined(const std::vector<std::string>& parts)
{
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

// Every test starts with a fresh log file and the client's switch at the
// trace level; the logger forgets the switches of released objects.
class UdpClient : public testing::Test {
protected:
    // If the kit is missing, the assertion leaves SetUp with m_log still null and gtest skips the
    // test body. TearDown runs all the same, and deleting a null pointer does nothing.
    void SetUp() override
    {
        ASSERT_TRUE(HostKitLoaded());
        ForgetSwitches();
        m_log = new UdpLog;
        SetSwitchLevel("UDPClient", LOG_LEVEL_TRACE);
        SetHostsOverride(nullptr);
    }
    void TearDown() override
    {
        ForgetSwitches();
        delete m_log;
        SetHostsOverride(nullptr);
    }
    // A created client of Strand.dll, as a host gets it.
    INetSocket* NewClient(RecordingHandler* handler)
    {
        // The checks are EXPECT because gtest's ASSERT macros work only in functions returning
        // void; callers therefore test the result for null themselves. The caller owns the client
        // and ends it with Release, and the handler must live until then.
        INetSocket* client = Create(OBJTYPE_UDP_CLIENT);
        EXPECT_NE(client, nullptr);
        if (client != nullptr) {
            EXPECT_EQ(client->Create(nullptr, handler), 1);
        }
        return client;
    }
    const UdpLog& Log() const { return *m_log; }

private:
    UdpLog* m_log = nullptr;
};

}  // namespace

TEST_F(UdpClient, ConnectByDottedTextSucceedsInsideTheCallAndSendsNothing)
{
    UdpPeer peer;
    RecordingHandler handler;
    INetSocket* client = Create(OBJTYPE_UDP_CLIENT);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetObjectType(), OBJTYPE_UDP_CLIENT);
    // IsThreadQuit answers 1 in each state this test passes through: idle, created, connected and
    // closed.
    EXPECT_EQ(client->IsThreadQuit(), 1);
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_IDLE);
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_CREATED);
    EXPECT_EQ(client->IsThreadQuit(), 1);

    // The two flags prove that the success comes from within Connect. An event delivered later by
    // the message pump would find inConnect false again and leave successInsideConnect false.
    bool inConnect = false;
    bool successInsideConnect = false;
    handler.after = [&](const Event& e) { successInsideConnect = e.kind == Event::Success && inConnect; };
    inConnect = true;
    EXPECT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    inConnect = false;
    EXPECT_TRUE(successInsideConnect);
    EXPECT_EQ(handler.Count(Event::Success), 1);
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_CONNECTED);
    EXPECT_STREQ(Of(client)->GetHostIP(), "127.0.0.1");
    EXPECT_EQ(Of(client)->GetPort(), peer.Port());
    EXPECT_EQ(client->IsThreadQuit(), 1);

    // Gives a datagram sent by mistake the time to reach the peer's thread before the count is
    // checked.
    PumpFor(300);
    EXPECT_EQ(peer.Count(), 0u) << "connecting must put nothing on the wire";

    // Disconnect empties the stored address and port and moves the state to closed. Release then
    // finds no live connection, which is why the "clan up" line is expected to be absent below.
    EXPECT_EQ(client->Disconnect(), 1);
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_CLOSED);
    EXPECT_STREQ(Of(client)->GetHostIP(), "");
    EXPECT_EQ(Of(client)->GetPort(), 0);
    EXPECT_EQ(client->IsThreadQuit(), 1);
    client->Release();

    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::Connect(LPTSTR lpszHost=[127.0.0.1], USHORT ushPort=[" +
                                       std::to_string(peer.Port()) + "]) enter"));
    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::Connect(LPTSTR lpszHost, USHORT ushPort) exit"));
    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::Disconnect()"));
    // The spelling is the client's own; the text must match its log line letter by letter.
    EXPECT_FALSE(Log().Has("ERROR", "connection is alive when clan up!"));
}

// A refused Connect returns 0 and leaves the client in the created state with no stored address.
// The overloads differ in one point: the text form also raises OnConnectFail(0), while the numeric
// form stays silent. It must therefore refuse a bad address or port before it hands over to the
// text form.
TEST_F(UdpClient, BadConnectArguments)
{
    struct Row {
        const char* name;
        bool byText;
        const char* text;
        ULONG ip;
        USHORT port;
        int fails;  // OnConnectFail(0) events expected
    };
    const Row rows[] = {
        {"null text", true, nullptr, 0, 9, 1},
        {"text, port 0", true, "127.0.0.1", 0, 0, 1},
        {"number 0", false, nullptr, 0, 9, 0},
        {"number, port 0", false, nullptr, Loopback(), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingHandler handler;
        INetSocket* client = NewClient(&handler);
        ASSERT_NE(client, nullptr);
        // The row's flag picks the overload; the field of the other overload is unused in that
        // row.
        int result = row.byText ? client->Connect(Text(row.text), row.port) : client->Connect(row.ip, row.port);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(handler.Count(Event::Fail), row.fails);
        EXPECT_EQ(handler.Count(Event::Success), 0);
        for (const Event& e : handler.Events()) {
            EXPECT_EQ(e.value, 0);
        }
        EXPECT_EQ(Of(client)->GetStatus(), STATUS_CREATED);
        EXPECT_STREQ(Of(client)->GetHostIP(), "");
        client->Release();
    }
    // A null host is logged as "(null)", so the trace line is written before the argument is
    // refused, and it must cope with a null pointer.
    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::Connect(LPTSTR lpszHost=[(null)], USHORT ushPort=[9]) enter"));
}

TEST_F(UdpClient, NumericConnectGoesThroughDottedText)
{
    UdpPeer peer;
    RecordingHandler handler;
    INetSocket* client = NewClient(&handler);
    ASSERT_NE(client, nullptr);
    // The counter runs since the kit was loaded, so only the difference within this test says
    // anything.
    long lookups = LookupCount();
    EXPECT_EQ(client->Connect(Loopback(), peer.Port()), 1);
    EXPECT_EQ(handler.Count(Event::Success), 1);
    EXPECT_STREQ(Of(client)->GetHostIP(), "127.0.0.1");
    EXPECT_EQ(client->Send("n", 1), 1);
    EXPECT_TRUE(PumpUntil([&] { return peer.Count() == 1; }));
    EXPECT_EQ(LookupCount(), lookups) << "a dotted address needs no lookup";
    client->Release();
    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::Connect(ULONG ulHostIP, USHORT ushPort)"));
}

// The broadcast address's text reads as no address to inet_addr, so it
// goes to the resolver; the override answers it with loopback here.
TEST_F(UdpClient, BroadcastTextGoesToTheResolver)
{
    UdpPeer peer;
    ASSERT_EQ(SetHostsOverride("127.0.0.1 255.255.255.255\n"), 1);
    RecordingHandler handler;
    INetSocket* client = NewClient(&handler);
    ASSERT_NE(client, nullptr);
    long lookups = LookupCount();
    EXPECT_EQ(client->Connect(ULONG(0xFFFFFFFF), peer.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Success) == 1; }));
    EXPECT_EQ(LookupCount(), lookups + 1);
    EXPECT_EQ(handler.Events()[0].threadId, GetCurrentThreadId()) << "the host kit answers on the thread that asked";
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_CONNECTED);
    EXPECT_STREQ(Of(client)->GetHostIP(), "127.0.0.1");
    EXPECT_EQ(client->Send("b", 1), 1);
    EXPECT_TRUE(PumpUntil([&] { return peer.Count() == 1; }));
    client->Release();
    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::Connect(LPTSTR lpszHost=[255.255.255.255], USHORT ushPort=[" +
                                       std::to_string(peer.Port()) + "]) enter"));
    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::OnHostLookupSuccess()"));
}

TEST_F(UdpClient, LookupAnswers)
{
    // Two special override entries: a line starting with "-" answers the name without an address,
    // and one starting with "!" makes the lookup fail with the number that follows.
    ASSERT_EQ(SetHostsOverride("- none.udp.test\n!11001 fail.udp.test\n"), 1);
    struct Row {
        const char* host;
        int failValue;
        int state;  // after the answer
    };
    const Row rows[] = {
        {"none.udp.test", 0, STATUS_CREATED},    // no address: the state goes back to 1
        {"fail.udp.test", 11001, STATUS_CLOSED},  // a failure leaves the state alone
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        RecordingHandler handler;
        INetSocket* client = NewClient(&handler);
        ASSERT_NE(client, nullptr);
        client->Disconnect();  // state 4, which only a lookup without address changes
        // The result is 1 in both rows although neither name yields an address: it says that the
        // lookup has started, and the outcome comes only through OnConnectFail.
        EXPECT_EQ(client->Connect(Text(row.host), 7), 1);
        ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Fail) == 1; }));
        // The extra pumping would bring out a second event; only then does the check for exactly
        // one event mean something.
        PumpFor(100);
        ASSERT_EQ(handler.Events().size(), 1u);
        EXPECT_EQ(handler.Events()[0].value, row.failValue);
        EXPECT_EQ(Of(client)->GetStatus(), row.state);
        EXPECT_EQ(client->Send("x", 1), 0);
        client->Release();
    }
    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::OnHostLookupSuccess() nIPNum=0, error"));
    EXPECT_TRUE(Log().Has("TRACE", "CUDPClient::OnHostLookupFail()"));
}

// Of three addresses the one at GetTickCount() modulo 3 is used. The tick
// is read on the resolver's thread right after the pick, so a round may
// straddle a millisecond; one such round in five is allowed.
TEST_F(UdpClient, LookupPicksByTickModuloCount)
{
    ASSERT_EQ(SetHostsOverride("127.0.0.1 three.udp.test\n127.0.0.2 three.udp.test\n127.0.0.3 three.udp.test\n"), 1);
    const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    RecordingHandler handler;
    INetSocket* client = NewClient(&handler);
    ASSERT_NE(client, nullptr);
    // Written in the callback on the resolver's thread and read on the test's thread, hence
    // volatile.
    volatile DWORD tick = 0;
    handler.after = [&](const Event& e) {
        if (e.kind == Event::Success) tick = GetTickCount();
    };
    int matches = 0;
    std::set<std::string> used;
    for (int round = 0; round < 5; ++round) {
        int before = handler.Count(Event::Success);
        // The same client connects again in each round without a Disconnect between, so a
        // connected client must accept a new Connect and take over the new address.
        EXPECT_EQ(client->Connect(Text("three.udp.test"), 9), 1);
        ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Success) == before + 1; }));
        EXPECT_EQ(Of(client)->GetStatus(), STATUS_CONNECTED);
        std::string ip = Of(client)->GetHostIP();
        used.insert(ip);
        matches += ip == addresses[tick % 3];
        // Lets the tick move on, so that the rounds do not all have to pick the same address. The
        // test does not demand that all three are used, only that no other one is.
        PumpFor(7);
    }
    EXPECT_GE(matches, 4);
    for (const std::string& ip : used) {
        EXPECT_TRUE(ip == addresses[0] || ip == addresses[1] || ip == addresses[2]) << ip;
    }
    client->Release();
}

// What the resolver's Lookup returns says nothing: once it has the name, its
// answer is what the host hears, and only that.
TEST_F(UdpClient, LookupResultIsNotUsed)
{
    // The export is fetched at run time, as the test does not link against it. The detour through
    // void* lets the generic function pointer be cast to the real signature without a compiler
    // warning.
    auto setLookupResult = reinterpret_cast<void(__cdecl*)(int)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("Sundry.dll"), "SundrySetLookupResult")));
    ASSERT_NE(setLookupResult, nullptr);
    ASSERT_EQ(SetHostsOverride("127.0.0.1 peer.udp.test\n"), 1);
    for (int lookupResult : {0, 1, -1}) {
        SCOPED_TRACE(lookupResult);
        setLookupResult(lookupResult);
        RecordingHandler handler;
        INetSocket* client = NewClient(&handler);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->Connect(Text("peer.udp.test"), 7), 1);
        EXPECT_TRUE(PumpUntil([&] { return !handler.Events().empty(); }));
        // If the client took one of the results for a failure, it would report a Fail next to the
        // resolver's success. The pause makes such a second event visible.
        PumpFor(100);
        ASSERT_EQ(handler.Events().size(), 1u);
        EXPECT_EQ(handler.Events()[0].kind, Event::Success);
        EXPECT_EQ(Of(client)->GetStatus(), STATUS_CONNECTED);
        EXPECT_STREQ(Of(client)->GetHostIP(), "127.0.0.1");
        client->Release();
    }
    // The setting lives in Sundry.dll and outlasts this test, so later tests get 1 again.
    setLookupResult(1);
    EXPECT_FALSE(Log().Has("ERROR", "host lookup not started: no resolver"));
}

// The host releases the client while the resolver's answer is still in the
// host's callback: the client stays whole until that callback has returned.
TEST_F(UdpClient, ReleaseWaitsForALookupAnswerInProgress)
{
    ASSERT_EQ(SetHostsOverride("127.0.0.1 slow.udp.test\n"), 1);
    RecordingHandler handler;
    INetSocket* client = NewClient(&handler);
    ASSERT_NE(client, nullptr);
    // Fetched before Release, because the client may not be asked for anything afterwards.
    HWND hWnd = Of(client)->GetWindow();
    volatile bool inside = false;
    volatile bool wholeThroughout = false;
    // Runs on the resolver's thread. The sleep keeps the callback open while the test's thread is
    // in Release; if Release tore the client down without waiting, the window would be gone when
    // IsWindow is asked.
    handler.after = [&](const Event& e) {
        if (e.kind != Event::Success) return;
        inside = true;
        Sleep(300);  // the host's thread calls Release meanwhile
        wholeThroughout = IsWindow(hWnd) != FALSE;
    };
    EXPECT_EQ(client->Connect(Text("slow.udp.test"), 9), 1);
    ASSERT_TRUE(PumpUntil([&] { return inside; }));
    // Must block until the callback has returned. If it came back early, wholeThroughout would
    // still have its initial false and the next check would fail as well.
    client->Release();
    EXPECT_TRUE(wholeThroughout) << "the client was torn down under its own callback";
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_EQ(handler.Events().size(), 1u);
}

// The rows run in order on one client, and each starts from the state the previous one left. The
// first three are refused for the state: idle, created, closed. The fourth connects again, and the
// last two keep that connection, so there only the data or the count can be the reason. Reordering
// the rows would change what they test.
TEST_F(UdpClient, SendIsRefusedOutsideTheConnectedState)
{
    UdpPeer peer;
    RecordingHandler handler;
    INetSocket* client = Create(OBJTYPE_UDP_CLIENT);
    ASSERT_NE(client, nullptr);
    struct Row {
        const char* name;
        const char* data;
        int len;
        std::function<void()> before;
    };
    const Row rows[] = {
        {"before Create", "abc", 3, [] {}},
        {"before Connect", "abc", 3, [&] { ASSERT_EQ(client->Create(nullptr, &handler), 1); }},
        {"after Disconnect", "abc", 3,
         [&] {
             ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
             client->Disconnect();
         }},
        {"null data", nullptr, 3, [&] { ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1); }},
        {"no bytes", "abc", 0, [] {}},
        {"negative count", "abc", -1, [] {}},
    };
    size_t refused = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.before();
        EXPECT_EQ(client->Send(row.data, row.len), 0);
        // Each refusal writes exactly one error line: the expected count goes from 1 in the first
        // row to 6 in the last.
        EXPECT_EQ(Log().Count("ERROR", "CUDPClient::Send() error"), ++refused);
    }
    // Connected again, it sends.
    EXPECT_EQ(client->Send("ok", 2), 1);
    EXPECT_TRUE(PumpUntil([&] { return peer.Count() == 1; }));
    PumpFor(100);
    // The peer holds only the last datagram, so none of the six refused sends put anything on the
    // wire.
    EXPECT_EQ(peer.Datagrams(), std::vector<std::string>{"ok"});
    client->Release();
}

TEST_F(UdpClient, FailingSendtoEndsTheSend)
{
    UdpPeer peer;
    RecordingHandler handler;
    // The copy linked into the test is used because its members can be called directly. It is made
    // with new and, like the clients of Strand.dll, ended with Release.
    auto* client = new ProbeClient;
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    // The state stays connected, so Send passes its own checks and fails only in sendto. That
    // gives the line "send function fail" rather than the refusal line "CUDPClient::Send() error".
    client->CloseSocket();  // the socket is gone under a connected client
    EXPECT_EQ(client->Send("abc", 3), 0);
    EXPECT_TRUE(Log().Has("ERROR", "send function fail"));
    client->Release();
}

// A buffer leaves in chunks of the send-buffer size, never above the
// socket's largest datagram: here SO_SNDBUF reads far more than that.
TEST_F(UdpClient, SendCutsTheBufferIntoDatagrams)
{
    struct Row {
        const char* name;
        int chunk;  // forced send-buffer size, 0: the socket's own
        size_t len;
    };
    const Row rows[] = {
        {"socket's own sizes, several hundred kilobytes", 0, 300000},
        {"send buffer of 1000 bytes", 1000, 3500},
        {"exactly one chunk", 1000, 1000},
        {"one byte", 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UdpPeer peer;
        RecordingHandler handler;
        auto* client = new ProbeClient;
        ASSERT_EQ(client->Create(nullptr, &handler), 1);
        // Comes after Create, so that the forced size is the one in force when Send runs.
        if (row.chunk != 0) client->SetSendChunk(row.chunk);
        ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
        // The size each datagram but the last must have: the smaller of send buffer and largest
        // message, so a forced chunk of 1000 wins over a maximum near 65507.
        int limit = std::min(client->GetSendBufLen(), client->GetMaxMsgSize());
        EXPECT_LE(client->GetMaxMsgSize(), 65507);
        std::string data = RandomBytes(row.len, static_cast<unsigned>(row.len));
        EXPECT_EQ(client->Send(data.data(), static_cast<int>(data.size())), 1);
        // Rounds up. For 3500 bytes in chunks of 1000 this is 4499 / 1000 = 4, and for exactly
        // 1000 bytes 1999 / 1000 = 1, so no empty datagram may follow a full one. With a limit of
        // 65507, 300000 bytes make 5.
        size_t expected = (row.len + limit - 1) / limit;
        // Waits for at least the expected number; the pause and the exact check after it then
        // catch any datagram too many.
        ASSERT_TRUE(PumpUntil([&] { return peer.Count() >= expected; }));
        PumpFor(100);
        std::vector<std::string> got = peer.Datagrams();
        ASSERT_EQ(got.size(), expected);
        // Leaves out the last datagram, which may be shorter. Writing i + 1 < size instead of i <
        // size - 1 avoids the unsigned wrap for an empty list.
        for (size_t i = 0; i + 1 < got.size(); ++i) {
            EXPECT_EQ(got[i].size(), static_cast<size_t>(limit)) << i;
        }
        // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
        // random bytes.
        EXPECT_TRUE(Joined(got) == data) << "the datagrams do not concatenate to the buffer";
        client->Release();
    }
    EXPECT_FALSE(Log().Has("ERROR", "send function fail"));
}

TEST_F(UdpClient, SeveralDatagramsAtOnceFromAnySenderAlsoAfterDisconnect)
{
    UdpPeer peer;
    RecordingHandler handler;
    INetSocket* client = NewClient(&handler);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    // Teaches the peer the client's address, without which SendToLast would return false.
    ASSERT_EQ(client->Send("hello", 5), 1);
    ASSERT_TRUE(PumpUntil([&] { return peer.Count() == 1; }));

    // Queued together before the client's thread reads any of them; the
    // empty datagram raises nothing.
    std::string big = RandomBytes(65507, 7);
    ASSERT_TRUE(peer.SendToLast({"one", "", big, "three"}));
    ASSERT_TRUE(peer.SendToLast({"other"}, true));
    // Five datagrams were sent, but the empty one raises no event, so four are awaited. Their
    // sizes are 3, 65507, 5 and 5.
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Received) == 4; }));
    EXPECT_EQ(ReceivedSizes(handler), (std::vector<int>{3, 65507, 5, 5}));
    EXPECT_TRUE(handler.Received() == "one" + big + "three" + "other");

    // Disconnect changes the state but leaves the socket open, so datagrams from either sender
    // must still be delivered.
    client->Disconnect();
    ASSERT_TRUE(peer.SendToLast({"after"}));
    ASSERT_TRUE(peer.SendToLast({"second after"}, true));
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Received) == 6; }));
    EXPECT_TRUE(handler.Received() == "one" + big + "three" + "other" + "after" + "second after");
    for (const Event& e : handler.Events()) {
        // Received events come through the client's window messages and so on the thread that
        // pumps them, unlike the answer of a name lookup.
        EXPECT_EQ(e.threadId, GetCurrentThreadId());
    }
    client->Release();

    // The onread line ends in the client's state. Reading while connected or closed is normal and
    // writes none; a read in the created state does, as the next test shows.
    EXPECT_FALSE(Log().Has("ERROR", "error to onread : 3"));
    EXPECT_FALSE(Log().Has("ERROR", "error to onread : 4"));
    // The length logged is that of the next datagram alone. With "three" and "other" queued behind
    // the big one, a sum would read 65517.
    EXPECT_TRUE(Log().Has("TRACE", "GetPendingDataLen:65507"));
}

// Datagrams read before Connect are still delivered, after the line.
TEST_F(UdpClient, DatagramBeforeConnectIsDeliveredWithALine)
{
    UdpPeer peer;
    RecordingHandler handler;
    INetSocket* client = NewClient(&handler);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    ASSERT_EQ(client->Send("hi", 2), 1);
    ASSERT_TRUE(PumpUntil([&] { return peer.Count() == 1; }));
    // Back to state 1 through a refused connect; the socket stays bound.
    EXPECT_EQ(client->Connect(Text("127.0.0.1"), 0), 0);
    // The peer still knows the address from "hi", so the datagram reaches the client while it is
    // in the created state.
    ASSERT_TRUE(peer.SendToLast({"early"}));
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Received) == 1; }));
    EXPECT_EQ(handler.Received(), "early");
    client->Release();
    EXPECT_TRUE(Log().Has("ERROR", "error to onread : 1"));
}

// The read offers the whole buffer and nothing beyond it: queued datagrams
// each arrive whole, and one larger than the buffer is reported, not cut
// and not written past the buffer's end (the guard bytes would show it).
TEST_F(UdpClient, ReadStaysInsideTheBuffer)
{
    UdpPeer peer;
    RecordingHandler handler;
    auto* client = new ProbeClient;
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    // Checked before the buffer is shrunk, as it concerns the size Create chose.
    EXPECT_GE(client->GetRecvBufLen(), 65507) << "the buffer holds the largest datagram";
    client->ShrinkRecvBuf(1024);
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    ASSERT_EQ(client->Send("hello", 5), 1);
    ASSERT_TRUE(PumpUntil([&] { return peer.Count() == 1; }));

    // The sizes probe the limit of 1024. Two of 600 would not fit together, so each read must
    // start at the front of the buffer; 1024 fills it exactly; 2000 exceeds it. "tail" shows that
    // reading goes on after the one that failed.
    std::string a = RandomBytes(600, 1), b = RandomBytes(600, 2), c = RandomBytes(1024, 3);
    ASSERT_TRUE(peer.SendToLast({a, b, c, RandomBytes(2000, 4), "tail"}));
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Received) == 4; }));
    // An event for the datagram that is too large, whole or in part, would turn up during this
    // pause.
    PumpFor(200);
    EXPECT_EQ(ReceivedSizes(handler), (std::vector<int>{600, 600, 1024, 4}));
    EXPECT_TRUE(handler.Received() == a + b + c + "tail");
    EXPECT_EQ(Log().Count("ERROR", "recv function fail"), 1u);
    client->Release();
    // Overruns are counted when a block is freed, so the check has to follow Release, which frees
    // the receive buffer.
    EXPECT_EQ(Overruns(), 0);
}

// socat's echo, one datagram at a time, the largest one included.
TEST_F(UdpClient, RoundTripsThroughSocatEcho)
{
    std::string port = Env("STRAND_PORT_ECHO_UDP");
    ASSERT_FALSE(port.empty()) << "the echo_udp peer is not configured";
    RecordingHandler handler;
    INetSocket* client = NewClient(&handler);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), static_cast<USHORT>(std::stoi(port))), 1);
    std::vector<std::string> sent = {"ping", RandomBytes(65507, 11), RandomBytes(1500, 12)};
    std::string expected;
    // The next datagram goes out only after the echo of the one before, so the order of the
    // answers is certain and no more than one datagram is under way at a time.
    for (const std::string& d : sent) {
        int before = handler.Count(Event::Received);
        ASSERT_EQ(client->Send(d.data(), static_cast<int>(d.size())), 1);
        ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Received) == before + 1; }));
        expected += d;
    }
    EXPECT_EQ(ReceivedSizes(handler), (std::vector<int>{4, 65507, 1500}));
    EXPECT_TRUE(handler.Received() == expected);
    client->Release();
}

// A buffer of two datagrams there and back through an in-order echo.
TEST_F(UdpClient, MultiDatagramBufferRoundTrip)
{
    UdpPeer peer(true);
    RecordingHandler handler;
    INetSocket* client = NewClient(&handler);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    std::string data = RandomBytes(100000, 5);
    ASSERT_EQ(client->Send(data.data(), static_cast<int>(data.size())), 1);
    // 100000 bytes in datagrams of at most 65507 make two, the second with 34493 bytes. The peer's
    // single thread returns them in order, so the pieces join to the original.
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Received) == 2; }));
    EXPECT_EQ(ReceivedSizes(handler), (std::vector<int>{65507, 100000 - 65507}));
    EXPECT_TRUE(handler.Received() == data);
    client->Release();
}

TEST_F(UdpClient, TwoObjectsShareTheWindowClass)
{
    UdpPeer peer;
    RecordingHandler first, second;
    INetSocket* a = NewClient(&first);
    INetSocket* b = NewClient(&second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (INetSocket* client : {a, b}) {
        HWND hWnd = Of(client)->GetWindow();
        char name[64] = {};
        GetClassNameA(hWnd, name, sizeof(name));
        EXPECT_STREQ(name, CLASS_NAME);
        // The window's user data is the object's own socket handler.
        EXPECT_EQ(GetWindowLongA(hWnd, GWL_USERDATA),
                  static_cast<LONG>(reinterpret_cast<LONG_PTR>(static_cast<IAsyncSocketHandler*>(Of(client)))));
        ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    }
    // The order matters: the peer answers the last sender, so a sends first and b second. Waiting
    // for the count after each send makes sure the peer has noted the right address.
    ASSERT_EQ(a->Send("a", 1), 1);
    ASSERT_TRUE(PumpUntil([&] { return peer.Count() == 1; }));
    ASSERT_EQ(b->Send("b", 1), 1);  // the peer answers b from now on
    ASSERT_TRUE(PumpUntil([&] { return peer.Count() == 2; }));

    HWND firstWindow = Of(a)->GetWindow();
    // Releasing one client must destroy its own window only. The class has to stay registered, as
    // the window of b still depends on it.
    a->Release();
    EXPECT_FALSE(IsWindow(firstWindow));
    WNDCLASSA wc;
    EXPECT_NE(GetClassInfoA(GetModuleHandleA(nullptr), CLASS_NAME, &wc), 0) << "the class went with a window left";
    ASSERT_TRUE(peer.SendToLast({"for b"}));
    ASSERT_TRUE(PumpUntil([&] { return second.Count(Event::Received) == 1; }));
    EXPECT_EQ(second.Received(), "for b");
    b->Release();
    EXPECT_EQ(GetClassInfoA(GetModuleHandleA(nullptr), CLASS_NAME, &wc), 0) << "the last object leaves the class";

    // A new object registers the class afresh and hears its datagrams.
    RecordingHandler third;
    INetSocket* c = NewClient(&third);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Connect(Text("127.0.0.1"), peer.Port()), 1);
    ASSERT_EQ(c->Send("c", 1), 1);
    ASSERT_TRUE(PumpUntil([&] { return peer.Count() == 3; }));
    ASSERT_TRUE(peer.SendToLast({"for c"}));
    ASSERT_TRUE(PumpUntil([&] { return third.Count(Event::Received) == 1; }));
    c->Release();
    // Datagrams for the other clients did not end up with the first handler, even though the
    // clients share one window class.
    EXPECT_EQ(first.Count(Event::Received), 0);
}

// Sends the notifications by hand. SendMessageA calls the window procedure directly on this
// thread, so the log can be read right after each call without pumping.
TEST_F(UdpClient, WindowProcedureDispatch)
{
    RecordingHandler handler;
    auto* client = new ProbeClient;
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    HWND hWnd = client->GetWindow();
    // The messages have the form WSAAsyncSelect uses: the socket in wParam, the event and error
    // code packed into lParam.
    WPARAM s = static_cast<WPARAM>(client->GetSocket());
    SendMessageA(hWnd, WM_ASYNC_SOCKET, s, WSAMAKESELECTREPLY(FD_CLOSE, 10054));
    SendMessageA(hWnd, WM_ASYNC_SOCKET, s, WSAMAKESELECTREPLY(FD_CONNECT, 10061));
    SendMessageA(hWnd, WM_ASYNC_SOCKET, s, WSAMAKESELECTREPLY(FD_WRITE, 0));  // not asked for: nothing
    std::string sock = std::to_string(static_cast<int>(client->GetSocket()));
    EXPECT_TRUE(Log().Has("ERROR", "CUDPClient::OnClose() never be invoked, it`s error,socket:" + sock +
                                       ",error code=10054"));
    EXPECT_TRUE(Log().Has("ERROR", "CUDPClient::OnConnect() never be invoked, it`s error,socket:" + sock +
                                       ",error code=10061"));
    // A read notification with an error, or for another socket, reads nothing.
    size_t lines = Log().Lines().size();
    SendMessageA(hWnd, WM_ASYNC_SOCKET, s, WSAMAKESELECTREPLY(FD_READ, 10050));
    SendMessageA(hWnd, WM_ASYNC_SOCKET, s + 4, WSAMAKESELECTREPLY(FD_READ, 0));
    // Had either of the two gone on to read, the client would have logged the pending length,
    // which is 0 as nothing was sent to it.
    EXPECT_EQ(Log().Count("TRACE", "GetPendingDataLen:0"), 0u);
    // With no handler in the user data a notification only reaches DefWindowProcA.
    SetWindowLongA(hWnd, GWL_USERDATA, 0);
    // The same notification wrote an error line earlier in this test. That the line count does not
    // grow for it shows that it was not passed on to the client.
    SendMessageA(hWnd, WM_ASYNC_SOCKET, s, WSAMAKESELECTREPLY(FD_CLOSE, 1));
    EXPECT_EQ(Log().Lines().size(), lines + 2) << "only the two onread state lines";
    EXPECT_EQ(handler.Events().size(), 0u);
    client->Release();
}

TEST_F(UdpClient, CreateTwiceAndCreateAfterAFailedOne)
{
    RecordingHandler handler;
    INetSocket* client = Create(OBJTYPE_UDP_CLIENT);
    ASSERT_NE(client, nullptr);
    // Taken after the object was made but before its Create, so later differences show what Create
    // allocates.
    long live = LiveBlocks();

    // The receive buffer cannot be had: nothing stays behind.
    FailAllocation(1);
    // With the first allocation failing, Create must undo the window and socket it may have made
    // by then: the checks below find the state, both handles and the block count as they were
    // before.
    EXPECT_EQ(client->Create(nullptr, &handler), 0);
    // Switches the failure off before anything else needs memory; the second attempt depends on
    // it.
    FailAllocation(0);
    EXPECT_TRUE(Log().Has("ERROR", "Alloc receive buffer fail"));
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_IDLE);
    EXPECT_EQ(Of(client)->GetWindow(), nullptr);
    EXPECT_EQ(Of(client)->GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(LiveBlocks(), live);

    // So a second attempt starts afresh.
    EXPECT_EQ(client->Create(nullptr, &handler), 1);
    EXPECT_EQ(LiveBlocks(), live + 1) << "one receive buffer";
    // The client's buffer must be the larger of the socket's SO_RCVBUF and its largest message.
    // With 8192 and 65507 it would be 65507, with 100000 and 65507 it would be 100000, so any
    // whole datagram fits.
    int rcvbuf = 0;
    int optLen = sizeof(rcvbuf);
    ASSERT_EQ(getsockopt(Of(client)->GetSocket(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcvbuf), &optLen), 0);
    EXPECT_TRUE(Log().Has("TRACE", "getsockopt SO_RCVBUF:" + std::to_string(rcvbuf)));
    EXPECT_EQ(Of(client)->GetRecvBufLen(), std::max(rcvbuf, Of(client)->GetMaxMsgSize()));
    // The refusal must not harm the first Create: the state stays created, and the block count
    // after Release shows that no second buffer was left behind.
    EXPECT_EQ(client->Create(nullptr, &handler), 0);
    EXPECT_TRUE(Log().Has("ERROR", "please don't create twice!"));
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_CREATED);
    client->Release();
    // The count returns to the value taken while the object existed, so the object's own storage
    // is not among the kit's blocks.
    EXPECT_EQ(LiveBlocks(), live);

    // A null handler is remarked on and the client works without events.
    UdpPeer peer;
    INetSocket* quiet = Create(OBJTYPE_UDP_CLIENT);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(quiet->Create(nullptr, nullptr), 1);
    EXPECT_TRUE(Log().Has("ERROR", "create with null eventhandler"));
    EXPECT_EQ(quiet->Connect(Text("127.0.0.1"), peer.Port()), 1);
    EXPECT_EQ(quiet->Send("q", 1), 1);
    ASSERT_TRUE(PumpUntil([&] { return peer.Count() == 1; }));
    ASSERT_TRUE(peer.SendToLast({"unheard"}));
    // Lets the read notification be handled, so that delivery with a null handler really runs
    // before the release.
    PumpFor(200);
    quiet->Release();
}

namespace {

// CreateWindowExA as a host out of USER handles has it.
HWND WINAPI NoWindow(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID)
{
    // It stands in for the imported function, so parameters and calling convention must match
    // CreateWindowExA. The error code is set so that a caller asking GetLastError finds a
    // plausible reason.
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return nullptr;
}

}  // namespace

// No window to be had: Create answers 0 and keeps no socket, buffer or
// class; once windows can be made again the same object creates.
TEST_F(UdpClient, WithoutAWindowCreateFailsAndLeavesNothing)
{
    RecordingHandler handler;
    INetSocket* client = Create(OBJTYPE_UDP_CLIENT);
    ASSERT_NE(client, nullptr);
    long live = LiveBlocks();
    {
        // The import entry of Strand.dll is patched, so the client must come from that module and
        // not be a ProbeClient. The inner block ends the patch's life; the Create at the end of
        // the test needs the real function again.
        IatPatch patch(StrandModule(), "USER32.dll", "CreateWindowExA", reinterpret_cast<void*>(&NoWindow));
        ASSERT_TRUE(patch.Applied());
        EXPECT_EQ(client->Create(nullptr, &handler), 0);
    }
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_IDLE);
    EXPECT_EQ(Of(client)->GetWindow(), nullptr);
    EXPECT_EQ(Of(client)->GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(LiveBlocks(), live);
    WNDCLASSA wc;
    EXPECT_FALSE(GetClassInfoA(nullptr, CLASS_NAME, &wc)) << "the class stayed registered";
    EXPECT_EQ(client->Create(nullptr, &handler), 1);
    client->Release();
}

// Cleanup of a connected client writes the "clan up" line, runs Disconnect and returns everything,
// leaving the object idle. Both a further Cleanup and Release must then find nothing left to do.
TEST_F(UdpClient, CleanupTwice)
{
    RecordingHandler handler;
    long live = LiveBlocks();
    auto* client = new ProbeClient;
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    // No peer listens for this test; connecting by dotted text sends nothing, so none is needed.
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), 9), 1);
    // One block more than before the object was made: only the receive buffer comes from the kit.
    EXPECT_EQ(LiveBlocks(), live + 1);

    client->Cleanup();
    EXPECT_EQ(Log().Count("ERROR", "connection is alive when clan up!"), 1u);
    EXPECT_EQ(Log().Count("TRACE", "CUDPClient::Disconnect()"), 1u);
    EXPECT_EQ(LiveBlocks(), live);
    EXPECT_EQ(client->GetStatus(), STATUS_IDLE);
    EXPECT_EQ(client->GetWindow(), nullptr);
    EXPECT_EQ(client->GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(client->GetRecvBuf(), nullptr);
    EXPECT_EQ(client->GetPort(), 0);  // the Disconnect ran

    size_t lines = Log().Lines().size();
    client->Cleanup();
    EXPECT_EQ(Log().Lines().size(), lines) << "a second Cleanup writes nothing";
    EXPECT_EQ(LiveBlocks(), live);
    client->Release();
    // Log() belongs to the fixture and can still be read after the client is gone.
    EXPECT_EQ(Log().Lines().size(), lines) << "nor does the release after it";
    EXPECT_EQ(handler.Events().size(), 1u);  // the connect success only

    // A client that is not connected leaves without the line; a second
    // window or socket is refused and the first one kept.
    auto* idle = new ProbeClient;
    ASSERT_EQ(idle->Create(nullptr, &handler), 1);
    HWND hWnd = idle->GetWindow();
    SOCKET s = idle->GetSocket();
    // A repeated call must not replace the handle, or the first window or socket would be lost
    // without being closed.
    EXPECT_EQ(idle->CreateNotifyWindow(), 0);
    EXPECT_EQ(idle->CreateSocket(SOCK_DGRAM), 0);
    EXPECT_TRUE(Log().Has("ERROR", "create socket when socket already exist"));
    EXPECT_EQ(idle->GetWindow(), hWnd);
    EXPECT_EQ(idle->GetSocket(), s);
    EXPECT_EQ(LiveBlocks(), live + 1);
    idle->Release();
    // The count is still the one from the first client, so releasing a client that was created but
    // not connected added no line.
    EXPECT_EQ(Log().Count("ERROR", "connection is alive when clan up!"), 1u);
}

// The logger sets the level through SetLevel on the live switch.
TEST_F(UdpClient, LinesOnlyWhenTheLevelAllows)
{
    struct Row {
        // A line is written when the switch's level is at least the line's own. The rows therefore
        // test each threshold and the value just below it: LOG_LEVEL_TRACE - 1 still lets errors
        // through but no traces.
        int level;
        bool errors;
        bool traces;
    };
    const Row rows[] = {{0, false, false}, {LOG_LEVEL_ERROR, true, false}, {LOG_LEVEL_TRACE, true, true},
                        {LOG_LEVEL_ERROR - 1, false, false}, {LOG_LEVEL_TRACE - 1, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        // The checks below read this file and not the fixture's, so lines of an earlier row cannot
        // satisfy them.
        UdpLog log;  // a file of the row's own
        RecordingHandler handler;
        INetSocket* client = NewClient(&handler);
        ASSERT_NE(client, nullptr);
        // Set after the client exists, so the level must reach a switch already in use; GetLevel
        // confirms it.
        SetSwitchLevel("UDPClient", row.level);
        EXPECT_EQ(Of(client)->GetLevel(), row.level);
        // Refused because the client is not connected, which provokes the error line. The Connect
        // and Disconnect after it provide the trace lines.
        client->Send("x", 1);
        client->Connect(Text("127.0.0.1"), 9);
        client->Disconnect();
        EXPECT_EQ(log.Has("ERROR", "CUDPClient::Send() error"), row.errors);
        EXPECT_EQ(log.Has("TRACE", "CUDPClient::Disconnect()"), row.traces);
        EXPECT_EQ(log.Has("TRACE", "CUDPClient::Connect(LPTSTR lpszHost, USHORT ushPort) exit"), row.traces);
        client->Release();
        // The client that owned the switch has just been released, so the logger must drop it
        // before the next row sets a level.
        ForgetSwitches();
    }
}

// Without the host kit there is no resolver (and no MemoryFactory, so
// Create cannot get its buffer): a Connect by name fails at once instead
// of leaving the host waiting for an answer that never comes.
TEST(UdpClientWithoutHostKit, ConnectByNameReportsFailureAtOnce)
{
    // Holds only in a process started with STRAND_TEST_NO_HOSTKIT=1. The test therefore does
    // without the fixture, whose SetUp demands the kit.
    ASSERT_FALSE(HostKitLoaded());
    RecordingHandler handler;
    INetSocket* client = Create(OBJTYPE_UDP_CLIENT);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Create(nullptr, &handler), 0);
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_IDLE);
    EXPECT_EQ(Of(client)->GetWindow(), nullptr);

    bool inConnect = false;
    bool failInsideConnect = false;
    // As in the test by dotted text, the flag shows that the event comes from within Connect and
    // not from a later message.
    handler.after = [&](const Event& e) { failInsideConnect = e.kind == Event::Fail && inConnect; };
    inConnect = true;
    EXPECT_EQ(client->Connect(Text("nowhere.udp.test"), 9), 0);
    inConnect = false;
    EXPECT_TRUE(failInsideConnect);
    ASSERT_EQ(handler.Events().size(), 1u);
    EXPECT_EQ(handler.Events()[0].value, 0);
    // The failed Connect sets the state to created, although Create failed and the client has no
    // window.
    EXPECT_EQ(Of(client)->GetStatus(), STATUS_CREATED);
    // A late second report of the same failure would arrive during this pause.
    PumpFor(200);
    EXPECT_EQ(handler.Events().size(), 1u);
    client->Release();
}

namespace {

// A host whose OnReceived takes a millisecond, keeping the sequence number
// at the start of each datagram.
class SlowHandler : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { return 1; }
    int OnConnectFail(int) override { return 1; }
    int OnReceived(const char* pData, int nLen) override
    {
        DWORD seq = 0;
        if (nLen >= 4) memcpy(&seq, pData, 4);
        seqs.push_back(seq);
        Sleep(1);
        return 1;
    }
    int OnClosed(int) override { return 1; }
    std::vector<DWORD> seqs;
};

// The host's own 100 ms timer.
int g_nTicks = 0;
void CALLBACK CountTick(HWND, UINT, UINT_PTR, DWORD) { ++g_nTicks; }

// Datagrams the system dropped at the local port, from Linux's table
// through Wine's Z: drive; 0 when it cannot be read.
long SystemDrops(USHORT port)
{
    std::ifstream table("Z:\\proc\\net\\udp");
    std::string line;
    char want[8];
    snprintf(want, sizeof(want), ":%04X", port);
    while (std::getline(table, line)) {
        std::vector<std::string> fields;
        size_t at = 0;
        while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
            size_t end = line.find(' ', at);
            fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
        if (fields.size() >= 13 && fields[1].size() > 5 && fields[1].compare(fields[1].size() - 5, 5, want) == 0) {
            return std::stol(fields.back());
        }
    }
    return 0;
}

USHORT LocalPort(SOCKET s)
{
    sockaddr_in addr{};
    int len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// nCount datagrams at once to the port, numbered from 0; every
// nLargeEvery-th one (when not 0) nLarge bytes long, the rest 16.
void Flood(USHORT port, DWORD nCount, int nLargeEvery = 0, int nLarge = 0)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::string data(static_cast<size_t>(std::max(16, nLarge)), 'f');
    for (DWORD seq = 0; seq < nCount; ++seq) {
        memcpy(&data[0], &seq, 4);
        int len = nLargeEvery != 0 && seq % nLargeEvery == 0 ? nLarge : 16;
        sendto(s, data.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    closesocket(s);
}

// The numbers in the client's flood lines, in order of the lines.
struct FloodLine {
    int reads, steps, full, dropped;
};
std::vector<FloodLine> FloodLines(const std::vector<std::string>& lines)
{
    std::vector<FloodLine> found;
    for (const std::string& line : lines) {
        size_t at = line.find("UDP flood: ");
        FloodLine f{};
        unsigned ms = 0;
        if (at != std::string::npos &&
            sscanf(line.c_str() + at,
                   "UDP flood: %d datagrams in %u ms, stepped aside %d times; receive buffer full at %d reads, %d "
                   "datagrams dropped",
                   &f.reads, &ms, &f.steps, &f.full, &f.dropped) == 5) {
            found.push_back(f);
        }
    }
    return found;
}

}  // namespace

// Datagrams waiting all the time keep a read notification posted, and
// posted messages go before timers: the client steps aside now and then,
// so the host's 100 ms timer keeps at least half its rate, and every
// datagram the socket took arrives once, in order, one read each.
TEST_F(UdpClient, FloodLeavesTheHostsTimerItsTurnAndLosesNothing)
{
    UdpPeer peer;
    SlowHandler handler;
    INetSocket* client = Create(OBJTYPE_UDP_CLIENT);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    ASSERT_EQ(client->Send("bind", 4), 1);  // the socket gets its port
    SOCKET s = Of(client)->GetSocket();
    int size = 4 << 20;  // room for the whole flood, as far as the system allows
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    const USHORT port = LocalPort(s);
    const long dropsBefore = SystemDrops(port);

    g_nTicks = 0;
    UINT_PTR timer = SetTimer(nullptr, 0, 100, CountTick);
    ASSERT_NE(timer, 0u);
    DWORD t0 = GetTickCount();
    PumpFor(1000);
    const double idleRate = g_nTicks * 1000.0 / (GetTickCount() - t0);
    ASSERT_GE(idleRate, 5.0);

    const DWORD kCount = 3000;  // about 3.5 s of the host's time
    Flood(port, kCount);
    const long dropped = SystemDrops(port) - dropsBefore;
    g_nTicks = 0;
    t0 = GetTickCount();
    EXPECT_TRUE(PumpUntil([&] { return handler.seqs.size() + dropped >= kCount; }, 30000));
    const DWORD elapsed = GetTickCount() - t0;
    const double floodRate = g_nTicks * 1000.0 / elapsed;
    KillTimer(nullptr, timer);
    PumpFor(100);

    EXPECT_GE(floodRate, idleRate / 2) << g_nTicks << " ticks in " << elapsed << " ms; idle " << idleRate << "/s";
    EXPECT_EQ(handler.seqs.size() + dropped, kCount) << dropped << " dropped by the system";
    EXPECT_LT(dropped, static_cast<long>(kCount / 2));
    bool ordered = true;
    for (size_t i = 1; i < handler.seqs.size(); ++i) ordered = ordered && handler.seqs[i] > handler.seqs[i - 1];
    EXPECT_TRUE(ordered) << "a datagram came twice or out of order";
    client->Release();

    EXPECT_EQ(Log().Count("TRACE", "GetPendingDataLen:16"), handler.seqs.size()) << "one read per datagram";
    std::vector<FloodLine> lines = FloodLines(Log().Lines());
    ASSERT_FALSE(lines.empty()) << "no line for the flood";
    // One line a step aside; a loaded machine may split the flood in
    // several (a gap of over 2 ms), each counting its own steps.
    EXPECT_GE(lines.size(), 10u) << "a turn is at most about 50 ms";
    EXPECT_EQ(lines.back().dropped, 0);
}

namespace {

decltype(&ioctlsocket) g_realIoctl = nullptr;
// FIONREAD as Windows answers it on a datagram socket: every queued byte;
// here a buffer that is always full.
int WINAPI FullIoctl(SOCKET s, long cmd, u_long* arg)
{
    int r = g_realIoctl(s, cmd, arg);
    if (r == 0 && cmd == static_cast<long>(FIONREAD)) {
        int size = 0;
        int len = sizeof(size);
        getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len);
        *arg = static_cast<u_long>(size);
    }
    return r;
}

}  // namespace

// The flood line counts the reads that found the buffer full and the
// datagrams too large for the buffer, which the read takes away.
TEST_F(UdpClient, FloodLineCountsAFullBufferAndDrops)
{
    UdpPeer peer;
    SlowHandler handler;
    auto* client = new ProbeClient;
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    client->ShrinkRecvBuf(1024);
    ASSERT_EQ(client->Connect(Text("127.0.0.1"), peer.Port()), 1);
    ASSERT_EQ(client->Send("bind", 4), 1);
    int size = 4 << 20;
    setsockopt(client->GetSocket(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
    IatPatch patch(GetModuleHandleA(nullptr), "WS2_32.dll", "ioctlsocket", reinterpret_cast<void*>(&FullIoctl));
    ASSERT_TRUE(patch.Applied());
    g_realIoctl = reinterpret_cast<decltype(&ioctlsocket)>(patch.Original());

    const DWORD kCount = 400;
    Flood(LocalPort(client->GetSocket()), kCount, 10, 2000);
    const size_t kLarge = kCount / 10;
    EXPECT_TRUE(PumpUntil([&] { return handler.seqs.size() == kCount - kLarge; }, 20000));
    PumpFor(100);
    EXPECT_EQ(Log().Count("ERROR", "recv function fail"), kLarge);
    std::vector<FloodLine> lines = FloodLines(Log().Lines());
    ASSERT_FALSE(lines.empty());
    // Each line counts what came before it in its flood (a loaded machine
    // may split the flood: the counts start again). A flood's first read
    // does not ask the buffer's size, so it is not judged.
    int lastDropped = 0, lastSeen = 0;
    for (const FloodLine& f : lines) {
        if (f.reads + f.dropped < lastSeen) lastDropped = 0;
        lastSeen = f.reads + f.dropped;
        EXPECT_GE(f.full, f.reads - 1) << "every read after the flood's first saw a full buffer";
        EXPECT_LE(f.full, f.reads);
        EXPECT_GE(f.dropped, lastDropped);
        EXPECT_NEAR(f.dropped, (f.reads + f.dropped + 9) / 10, 1);
        lastDropped = f.dropped;
    }
    EXPECT_GT(lastDropped, 0);
    client->Release();
}
