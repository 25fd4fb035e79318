// Many threaded clients on one host thread, up to what the process can give:
// past that, each further attempt is refused with its event (or a 0), never
// a crash or a hang, and the connections already open still echo.
#define FD_SETSIZE 4096
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netclient/NetClient.h"
#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"

#include <tlhelp32.h>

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

// How one more client fared: opened, refused by a 0 (CreateObject, Create or
// Connect), or refused with OnConnectFail.
enum Outcome { OPENED, REFUSED_AT_CALL, REFUSED_WITH_EVENT };

Outcome OpenOne(USHORT port, std::vector<Opened>* pOpen, int* pnFail)
{
    INetSocket* object = Create(OBJTYPE_TCP_CLIENT);
    if (object == nullptr) {
        return REFUSED_AT_CALL;
    }
    auto* handler = new Counter;
    if (object->Create(nullptr, handler) != 1 || object->Connect(Loopback(), port) != 1) {
        EXPECT_TRUE(PumpUntil([&] { return object->IsThreadQuit() == 1; }, 10000));
        object->Release();
        delete handler;
        return REFUSED_AT_CALL;
    }
    EXPECT_TRUE(PumpUntil([&] { return handler->successes + handler->failures > 0; }, 30000)) << "no connect result";
    if (handler->successes == 1) {
        pOpen->push_back({object, handler});
        return OPENED;
    }
    *pnFail = handler->lastFail;
    EXPECT_EQ(handler->successes + handler->failures, 1);
    EXPECT_TRUE(PumpUntil([&] { return object->IsThreadQuit() == 1; }, 10000));
    object->Release();
    delete handler;
    return REFUSED_WITH_EVENT;
}

// Each of `times` further attempts ends in OnConnectFail(10055); arm, when
// given, sets up the failure before each.
void ExpectRefusedForResources(USHORT port, std::vector<Opened>* pOpen, int times, std::function<void()> arm = nullptr)
{
    for (int i = 0; i < times; ++i) {
        int lastFail = -1;
        if (arm) arm();
        EXPECT_EQ(OpenOne(port, pOpen, &lastFail), REFUSED_WITH_EVENT) << "attempt " << i;
        FailAllocation(0);
        EXPECT_EQ(lastFail, NETCLIENT_FAIL_NO_RESOURCES) << "attempt " << i;
    }
}

int ThreadsOfThisProcess()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te;
    te.dwSize = sizeof(te);
    int count = 0;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        count += te.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snap);
    return count;
}

uintptr_t __cdecl NoThread(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*)
{
    errno = EAGAIN;
    return 0;
}

SOCKET WINAPI NoSocket(int, int, int)
{
    WSASetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
}

}  // namespace

// What a further attempt needs is made to fail: a new I/O thread (first
// with none running, then beside many open clients once the running ones
// are full), memory, a socket. Each such Connect is refused with its event.
// Far more clients than a thread per client would allow under Wine (about
// a thousand) share the I/O threads. The open ones echo throughout, and
// once the failures are gone clients open again.
TEST(ScaleLimit, PastTheLimitEachAttemptIsRefusedAndTheOpenOnesEcho)
{
    const int kClients = 1500;
    SelectEcho echo;
    std::vector<Opened> open;
    int lastFail = -1;
    {
        // No I/O thread runs yet: the first attempt needs a new one.
        IatPatch noThread(StrandModule(), "msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&NoThread));
        ASSERT_TRUE(noThread.Applied());
        ExpectRefusedForResources(echo.Port(), &open, 2);
    }
    const int threadsBefore = ThreadsOfThisProcess();
    const DWORD startTick = GetTickCount();
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(OpenOne(echo.Port(), &open, &lastFail), OPENED) << "client " << i << ", OnConnectFail " << lastFail;
    }
    const int threadsAdded = ThreadsOfThisProcess() - threadsBefore;
    printf("%d clients open with %d more threads, %lu ms\n", kClients, threadsAdded, GetTickCount() - startTick);
    EXPECT_LT(threadsAdded, kClients / 8) << "the clients share their threads";
    ExpectAllEcho(open, "many ");

    {
        // Attempts that find a place on a running thread still open (the
        // threads the echo's busy clients moved to included); once those
        // are full, each next one is refused.
        IatPatch noThread(StrandModule(), "msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&NoThread));
        ASSERT_TRUE(noThread.Applied());
        int opened = 0;
        Outcome outcome = OPENED;
        for (int i = 0; i < 4000 && outcome == OPENED; ++i) {
            outcome = OpenOne(echo.Port(), &open, &lastFail);
            opened += outcome == OPENED;
        }
        printf("%d more opened on the running threads\n", opened);
        EXPECT_EQ(outcome, REFUSED_WITH_EVENT) << opened << " opened without a new thread";
        EXPECT_GT(opened, 0) << "the running threads had room";
        EXPECT_EQ(lastFail, NETCLIENT_FAIL_NO_RESOURCES);
        ExpectRefusedForResources(echo.Port(), &open, 2);
    }
    // No memory for the attempt's start block (the TCP client's first
    // host-kit allocation).
    ExpectRefusedForResources(echo.Port(), &open, 3, [] { FailAllocation(1); });
    {
        // No socket, on the I/O thread that takes the attempt up.
        IatPatch noSocket(StrandModule(), "WS2_32.dll", "socket", reinterpret_cast<void*>(&NoSocket));
        ASSERT_TRUE(noSocket.Applied());
        ExpectRefusedForResources(echo.Port(), &open, 3);
    }
    ExpectAllEcho(open, "still here ");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(OpenOne(echo.Port(), &open, &lastFail), OPENED) << "after the failures, client " << i;
    }
    ExpectAllEcho(open, "again ");
    EndAll(open);
}
