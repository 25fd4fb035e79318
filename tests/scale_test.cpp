// Many threaded clients on one host thread, up to what the process can give:
// past that, each further attempt is refused with its event (or a 0), never
// a crash or a hang, and the connections already open still echo.
#define FD_SETSIZE 4096
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netclient/NetClient.h"
#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

// An echo on one thread of its own, select over every connection, so that
// the peer costs no thread per client.
class SelectEcho {
public:
    SelectEcho()
    {
        WSADATA d;
        WSAStartup(0x0202, &d);
        m_listen = ListenLoopback(SOCK_STREAM, &m_port, 1024);
        m_thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~SelectEcho()
    {
        m_stop = true;
        WaitForSingleObject(m_thread, 10000);
        CloseHandle(m_thread);
        for (SOCKET s : m_conns) closesocket(s);
        closesocket(m_listen);
        WSACleanup();
    }
    USHORT Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }

private:
    static DWORD WINAPI Run(LPVOID p)
    {
        static_cast<SelectEcho*>(p)->Serve();
        return 0;
    }
    void Serve()
    {
        char buf[65536];
        while (!m_stop) {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(m_listen, &rd);
            for (SOCKET s : m_conns) {
                if (rd.fd_count < FD_SETSIZE) FD_SET(s, &rd);
            }
            timeval tv{0, 50000};
            if (select(0, &rd, nullptr, nullptr, &tv) <= 0) continue;
            for (u_int i = 0; i < rd.fd_count; ++i) {
                SOCKET s = rd.fd_array[i];
                if (s == m_listen) {
                    SOCKET a = accept(m_listen, nullptr, nullptr);
                    if (a != INVALID_SOCKET) {
                        m_conns.push_back(a);
                        ++m_accepted;
                    }
                    continue;
                }
                int n = recv(s, buf, sizeof(buf), 0);
                if (n <= 0) {
                    closesocket(s);
                    m_conns.erase(std::find(m_conns.begin(), m_conns.end(), s));
                    continue;
                }
                // Small messages: a blocking send never waits long here.
                send(s, buf, n, 0);
            }
        }
    }
    SOCKET m_listen = INVALID_SOCKET;
    USHORT m_port = 0;
    HANDLE m_thread = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::vector<SOCKET> m_conns;
};

struct Counter : INetEventHandler {
    virtual ~Counter() {}
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { ++successes; return 1; }
    int OnConnectFail(int nError) override { ++failures; lastFail = nError; return 1; }
    int OnReceived(const char* p, int n) override { received.append(p, n); return 1; }
    int OnClosed(int) override { ++closed; return 1; }
    int successes = 0;
    int failures = 0;
    int lastFail = -1;
    int closed = 0;
    std::string received;
};

struct Opened {
    INetSocket* object;
    Counter* handler;
};

// Every open client echoes a message of its own.
void ExpectAllEcho(std::vector<Opened>& open, const char* what)
{
    for (size_t i = 0; i < open.size(); ++i) {
        open[i].handler->received.clear();
        std::string text = std::string(what) + std::to_string(i);
        ASSERT_EQ(open[i].object->Send(text.data(), static_cast<int>(text.size())), 1) << "client " << i;
    }
    size_t done = 0;
    EXPECT_TRUE(PumpUntil([&] {
        done = 0;
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].handler->received == std::string(what) + std::to_string(i)) ++done;
        }
        return done == open.size();
    }, 60000)) << done << " of " << open.size() << " echoed";
    for (const Opened& o : open) EXPECT_EQ(o.handler->closed, 0);
}

DWORD WINAPI HostThread(LPVOID) { return 7; }

void EndAll(std::vector<Opened>& open)
{
    for (Opened& o : open) o.object->Disconnect();
    for (Opened& o : open) {
        EXPECT_TRUE(PumpUntil([&] { return o.object->IsThreadQuit() == 1; }, 30000));
        o.object->Release();
        delete o.handler;
    }
    open.clear();
}

}  // namespace

// Clients are opened until the process refuses one (no object, no window,
// no worker, no socket: CreateObject null, Create or Connect 0, or
// OnConnectFail). A few more attempts after that are each refused the same
// way; the open ones still echo, and end cleanly.
TEST(ScaleLimit, PastTheLimitEachAttemptIsRefusedAndTheOpenOnesEcho)
{
    const int kMost = 20000;
    SelectEcho echo;
    std::vector<Opened> open;
    int refused = 0;
    int lastFail = -1;
    for (int i = 0; i < kMost && refused < 5; ++i) {
        INetSocket* object = Create(OBJTYPE_TCP_CLIENT);
        if (object == nullptr) {
            ++refused;
            continue;
        }
        auto* handler = new Counter;
        if (object->Create(nullptr, handler) != 1 || object->Connect(Loopback(), echo.Port()) != 1) {
            ++refused;
            PumpUntil([&] { return object->IsThreadQuit() == 1; }, 10000);
            object->Release();
            delete handler;
            continue;
        }
        ASSERT_TRUE(PumpUntil([&] { return handler->successes + handler->failures > 0; }, 30000))
            << "client " << i << ": no connect result";
        if (handler->failures > 0) {
            ++refused;
            lastFail = handler->lastFail;
            EXPECT_EQ(handler->successes, 0);
            EXPECT_TRUE(PumpUntil([&] { return object->IsThreadQuit() == 1; }, 10000));
            object->Release();
            delete handler;
            continue;
        }
        open.push_back({object, handler});
    }
    printf("%zu clients open, %d refused, last OnConnectFail %d\n", open.size(), refused, lastFail);
    ASSERT_GT(open.size(), 100u);
    if (lastFail != -1) {
        EXPECT_EQ(lastFail, NETCLIENT_FAIL_NO_RESOURCES);
    }
    // Room is left for the rest of the process: the host can still start
    // a thread of its own (with the executable's default stack).
    HANDLE hThread = CreateThread(nullptr, 0, HostThread, nullptr, 0, nullptr);
    EXPECT_NE(hThread, nullptr) << "the host's own thread: " << GetLastError();
    if (hThread != nullptr) {
        EXPECT_EQ(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
        CloseHandle(hThread);
    }
    ExpectAllEcho(open, "still here ");
    EndAll(open);
}
