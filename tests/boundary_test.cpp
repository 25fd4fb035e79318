// The module's edge as long-running hosts of any make meet it: window
// classes that do not pile up in the process, and allocation failures inside
// every entry that end in the designed result, never an exception or a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "module/ProxyInfo.h"
#include "netclient/NetClient.h"
#include "tests/support/AllocFaults.h"
#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

LPTSTR Text(const char* text) { return const_cast<LPTSTR>(text); }

bool ClassExists(const std::string& name)
{
    WNDCLASSA wc;
    return GetClassInfoA(GetModuleHandleA(nullptr), name.c_str(), &wc) != 0 ||
           GetClassInfoA(nullptr, name.c_str(), &wc) != 0;
}

// Strand.dll's RegisterClassA, recorded: the names of the classes it made.
std::vector<std::string> g_registered;
ATOM(WINAPI* g_realRegisterClassA)(const WNDCLASSA*) = nullptr;
ATOM WINAPI RecordingRegisterClassA(const WNDCLASSA* pClass)
{
    ATOM atom = g_realRegisterClassA(pClass);
    if (atom != 0) g_registered.push_back(pClass->lpszClassName);
    return atom;
}

HWND WINAPI FailingCreateWindowExA(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

class ClassRecorder {
public:
    ClassRecorder() : m_patch(StrandModule(), "user32.dll", "RegisterClassA", reinterpret_cast<void*>(&RecordingRegisterClassA))
    {
        g_realRegisterClassA = reinterpret_cast<ATOM(WINAPI*)(const WNDCLASSA*)>(m_patch.Original());
        g_registered.clear();
    }
    bool Applied() const { return m_patch.Applied(); }
    const std::vector<std::string>& Names() const { return g_registered; }
    std::vector<std::string> Alive() const
    {
        std::vector<std::string> alive;
        for (const std::string& name : g_registered) {
            if (ClassExists(name)) alive.push_back(name);
        }
        return alive;
    }

private:
    IatPatch m_patch;
};

PROXYINFO ProxyAt(USHORT port)
{
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    strcpy(info.szProxyHost, "127.0.0.1");
    info.ushProxyPort = port;
    return info;
}

// Ends an object as a careful host does: Disconnect, wait for the worker, Release.
void EndObject(INetSocket* object)
{
    object->Disconnect();
    EXPECT_TRUE(PumpUntil([&] { return object->IsThreadQuit() == 1; }));
    object->Release();
}

// Counts connect results; enough for clients that come and go by the thousand.
class ResultCounter : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { ++successes; return 1; }
    int OnConnectFail(int) override { ++failures; return 1; }
    int OnReceived(const char*, int) override { return 1; }
    int OnClosed(int) override { return 1; }
    int successes = 0;
    int failures = 0;
};

}  // namespace

// A thread's first threaded client registers the class of the thread's
// window; it must go with the thread's last client, whether that client was
// used, a tunnel's inner one, or one whose window could not be made.
TEST(WindowClasses, AClientsClassGoesWithIt)
{
    struct Row {
        const char* name;
        unsigned type;
        bool tunnel;
    } rows[] = {
        {"tcp", OBJTYPE_TCP_CLIENT, false},
        {"thread udp", OBJTYPE_THREAD_UDP_CLIENT, false},
        {"http tunnel", OBJTYPE_HTTP_PROXY, true},
        {"socks5 tunnel", OBJTYPE_SOCK5_PROXY, true},
    };
    TcpServer echo(TcpServer::Echo);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClassRecorder classes;
        ASSERT_TRUE(classes.Applied());
        RecordingHandler handler;
        INetSocket* object = Create(row.type);
        ASSERT_NE(object, nullptr);
        PROXYINFO info = ProxyAt(echo.Port());
        ASSERT_EQ(object->Create(row.tunnel ? &info : nullptr, &handler), 1);
        if (!row.tunnel) {
            ASSERT_EQ(classes.Names().size(), 1u);
            HWND hWnd = static_cast<CNetClient*>(object)->GetWindow();
            char szClass[100] = {};
            ASSERT_NE(GetClassNameA(hWnd, szClass, sizeof(szClass)), 0);
            EXPECT_EQ(classes.Names()[0], szClass);
            EXPECT_EQ(std::string(szClass).rfind("StrandWindow_", 0), 0u) << szClass;
        }
        // The tunnels make their inner client here (an echo is no proxy, so
        // they may go on to further attempts and further inner clients).
        EXPECT_EQ(object->Connect(Text("127.0.0.1"), row.tunnel ? 80 : echo.Port()), 1);
        EXPECT_TRUE(PumpUntil([&] { return !handler.Events().empty(); }));
        ASSERT_FALSE(classes.Names().empty());
        if (!row.tunnel) {
            EXPECT_EQ(classes.Alive().size(), 1u) << "a live client keeps its class";
        }
        EndObject(object);
        EXPECT_TRUE(classes.Alive().empty()) << classes.Alive().front();
    }

    // No window: the class registered for it is given back at once.
    ClassRecorder classes;
    INetSocket* object = nullptr;
    {
        IatPatch noWindow(StrandModule(), "user32.dll", "CreateWindowExA", reinterpret_cast<void*>(&FailingCreateWindowExA));
        ASSERT_TRUE(noWindow.Applied());
        object = Create(OBJTYPE_TCP_CLIENT);
    }
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(static_cast<CNetClient*>(object)->GetWindow(), nullptr);
    ASSERT_EQ(classes.Names().size(), 1u);
    EXPECT_FALSE(ClassExists(classes.Names()[0]));
    object->Release();
}

// More clients than the process has class names for (about 16,350), each
// connected to a loopback peer and released, a batch at a time: afterwards
// the process still makes windows of its own and clients that work.
TEST(WindowClasses, TwentyThousandClientsComeAndGo)
{
    const int kClients = 20000;
    const int kBatch = 100;
    AcceptAndClose peer;
    std::vector<ResultCounter> handlers(kBatch);
    std::vector<INetSocket*> batch(kBatch);
    int connected = 0;
    for (int done = 0; done < kClients; done += kBatch) {
        for (int i = 0; i < kBatch; ++i) {
            handlers[i] = ResultCounter();
            batch[i] = Create(OBJTYPE_TCP_CLIENT);
            ASSERT_NE(batch[i], nullptr) << "client " << done + i;
            ASSERT_EQ(batch[i]->Create(nullptr, &handlers[i]), 1);
            ASSERT_EQ(batch[i]->Connect(Loopback(), peer.Port()), 1);
        }
        // A connect result for each: the event window of every one works.
        ASSERT_TRUE(PumpUntil([&] {
            for (const ResultCounter& h : handlers) {
                if (h.successes + h.failures == 0) return false;
            }
            return true;
        })) << "clients " << done << " to " << done + kBatch - 1;
        for (int i = 0; i < kBatch; ++i) {
            connected += handlers[i].successes;
            batch[i]->Release();
        }
    }
    EXPECT_EQ(connected, kClients);

    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "BoundaryTestHostClass";
    ASSERT_NE(RegisterClassA(&wc), 0) << GetLastError();
    HWND hWnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(hWnd, nullptr);
    DestroyWindow(hWnd);
    UnregisterClassA(wc.lpszClassName, nullptr);

    TcpServer echo(TcpServer::Echo);
    RecordingHandler handler;
    INetSocket* client = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    ASSERT_EQ(client->Connect(Loopback(), echo.Port()), 1);
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Success) == 1; }));
    ASSERT_EQ(client->Send("after", 5), 1);
    EXPECT_TRUE(PumpUntil([&] { return handler.Received() == "after"; }));
    EndObject(client);
}

// Strand.dll's own malloc, calloc and realloc failing inside each entry a
// host calls, at every allocation the call makes, and while the host pumps
// the connect outcome: the call ends in its designed result (null, 0, or an
// event later), never in an exception or a crash, and the object still ends
// cleanly.
class AllocationFailure : public testing::TestWithParam<unsigned> {};

TEST_P(AllocationFailure, AtEveryAllocationOfEachEntry)
{
    HMODULE strand = StrandModule();
    ASSERT_NE(strand, nullptr);
    CrtAllocFaults faults(strand);
    ASSERT_TRUE(faults.Applied());
    AcceptAndClose peer;
    const unsigned type = GetParam();

    // Unhurt, every step works, and the counts say where the allocations are.
    long calls[STEP_COUNT];
    for (int step = 0; step < STEP_COUNT; ++step) {
        LifeOutcome clean = LiveWithFault(strand, faults, type, step, 0, false, peer);
        ASSERT_EQ(clean.fault, nullptr) << clean.fault;
        ASSERT_TRUE(clean.made);
        ASSERT_EQ(clean.created, 1);
        ASSERT_EQ(clean.connectResult, 1);
        ASSERT_GE(clean.outcomes, 1);
        calls[step] = clean.calls[step];
        printf("%s: %ld allocations\n", StepName(step), calls[step]);
    }
    EXPECT_GT(calls[STEP_CREATE_OBJECT], 0) << "the object's storage is an allocation";

    // Every allocation failing from the nth on comes first: its throws, if
    // any, would find the runtime's emergency pool with its lock still
    // unmade, as a fresh host process does.
    for (bool onward : {true, false}) {
        for (int step = 0; step < STEP_COUNT; ++step) {
            for (long nth = 1; nth <= calls[step]; ++nth) {
                SCOPED_TRACE(testing::Message() << StepName(step) << ", allocation " << nth
                                                << (onward ? " and every one after" : " alone"));
                LifeOutcome out = LiveWithFault(strand, faults, type, step, nth, onward, peer);
                EXPECT_EQ(out.fault, nullptr) << out.fault;
            }
        }
    }
}

// The same on every other thread that runs Strand's code during a life: a
// worker as it starts (the runtime once made each new thread's exception
// state there, and aborted the process when malloc failed), connects,
// receives and ends. Each life still ends in an event and cleanly.
TEST_P(AllocationFailure, AtEveryAllocationOnOtherThreads)
{
    HMODULE strand = StrandModule();
    ASSERT_NE(strand, nullptr);
    CrtAllocFaults faults(strand);
    ASSERT_TRUE(faults.Applied());
    AcceptAndClose peer;
    const unsigned type = GetParam();

    faults.ArmOtherThreads(0, false);
    LifeOutcome clean = LiveWithFault(strand, faults, type, -1, 0, false, peer);
    faults.Disarm();
    ASSERT_EQ(clean.fault, nullptr) << clean.fault;
    ASSERT_GE(clean.outcomes, 1);
    const long calls = faults.Calls();
    printf("other threads: %ld allocations\n", calls);
    for (bool onward : {true, false}) {
        for (long nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocation " << nth << (onward ? " and every one after" : " alone"));
            faults.ArmOtherThreads(nth, onward);
            LifeOutcome out = LiveWithFault(strand, faults, type, -1, 0, false, peer);
            faults.Disarm();
            EXPECT_EQ(out.fault, nullptr) << out.fault;
            EXPECT_GE(out.outcomes, 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocationFailure,
                         testing::Values(OBJTYPE_TCP_CLIENT, OBJTYPE_UDP_CLIENT, OBJTYPE_SOCK5_PROXY,
                                         OBJTYPE_HTTP_PROXY, OBJTYPE_THREAD_UDP_CLIENT),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             switch (info.param) {
                             case OBJTYPE_TCP_CLIENT: return std::string("TcpClient");
                             case OBJTYPE_UDP_CLIENT: return std::string("UdpClient");
                             case OBJTYPE_SOCK5_PROXY: return std::string("Sock5Proxy");
                             case OBJTYPE_HTTP_PROXY: return std::string("HttpProxy");
                             default: return std::string("ThreadUdpClient");
                             }
                         });
