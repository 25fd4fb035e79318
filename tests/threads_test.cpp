// Where a host hears its objects, with the shipped host kit: every callback
// of every kind on the thread that created the object, after a lookup that
// succeeds, fails or finds no address, of the proxy's name and of the
// target's; exactly one ending per attempt. And what Connect refuses.
#include <gtest/gtest.h>

#include <process.h>

#include <string>
#include <vector>

#include "module/ProxyInfo.h"
#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

#include <wincrypt.h>

using namespace strandtest;

namespace {

// The test CA (made by the TLS peers) in CurrentUser\Root, as a user adds one.
bool TrustTestCa()
{
    std::string pem = ReadFileText(PeerFile("tls", "ca.pem"));
    DWORD cbDer = 0;
    if (pem.empty() ||
        !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cbDer, nullptr, nullptr)) {
        return false;
    }
    std::vector<BYTE> der(cbDer);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &cbDer, nullptr, nullptr)) {
        return false;
    }
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (hStore == nullptr) return false;
    BOOL bAdded = CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), cbDer,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(hStore, 0);
    return bAdded != FALSE;
}

// Names the cases use: one that answers, one that fails, one with no address.
std::string Hosts()
{
    return "127.0.0.1 good.names.test\n127.0.0.1 " + Env("STRAND_TLS_PROXY_HOST", "tlsproxy.strand.test") +
           "\n!11001 nosuch.names.test\n- empty.names.test\n";
}

struct Case {
    const char* pszName;
    unsigned nType;
    const char* pszProxyPeer;  // null: a direct client
    const char* pszProxyHost;  // "TLS": the name in the TLS peer's certificate
    const char* pszTarget;
    const char* pszTargetPeer;  // whose port the target has
    const char* pszEnding;      // the first event: "S" (then a round trip) or "F<code>"
};

const Case kCases[] = {
    {"TCP, name answers", OBJTYPE_TCP_CLIENT, nullptr, nullptr, "good.names.test", "STRAND_PORT_ECHO_TCP", "S"},
    {"TCP, name fails", OBJTYPE_TCP_CLIENT, nullptr, nullptr, "nosuch.names.test", "STRAND_PORT_ECHO_TCP", "F11001"},
    {"TCP, name has no address", OBJTYPE_TCP_CLIENT, nullptr, nullptr, "empty.names.test", "STRAND_PORT_ECHO_TCP", "F11001"},
    {"threaded UDP, name answers", OBJTYPE_THREAD_UDP_CLIENT, nullptr, nullptr, "good.names.test", "STRAND_PORT_ECHO_UDP", "S"},
    {"threaded UDP, name fails", OBJTYPE_THREAD_UDP_CLIENT, nullptr, nullptr, "nosuch.names.test", "STRAND_PORT_ECHO_UDP",
     "F11001"},
    {"threaded UDP, name has no address", OBJTYPE_THREAD_UDP_CLIENT, nullptr, nullptr, "empty.names.test",
     "STRAND_PORT_ECHO_UDP", "F11001"},
    {"UDP, name answers", OBJTYPE_UDP_CLIENT, nullptr, nullptr, "good.names.test", "STRAND_PORT_ECHO_UDP", "S"},
    {"UDP, name fails", OBJTYPE_UDP_CLIENT, nullptr, nullptr, "nosuch.names.test", "STRAND_PORT_ECHO_UDP", "F11001"},
    {"UDP, name has no address", OBJTYPE_UDP_CLIENT, nullptr, nullptr, "empty.names.test", "STRAND_PORT_ECHO_UDP", "F0"},
    // The HTTP tunnels send the target's name to the proxy, which resolves it.
    {"HTTP, proxy name answers", OBJTYPE_HTTP_PROXY, "STRAND_PORT_SQUID_NONE", "good.names.test", "127.0.0.1", "STRAND_PORT_ECHO_TCP", "S"},
    {"HTTP, proxy name fails", OBJTYPE_HTTP_PROXY, "STRAND_PORT_SQUID_NONE", "nosuch.names.test", "127.0.0.1", "STRAND_PORT_ECHO_TCP",
     "F5"},
    {"HTTP, proxy name has no address", OBJTYPE_HTTP_PROXY, "STRAND_PORT_SQUID_NONE", "empty.names.test", "127.0.0.1",
     "STRAND_PORT_ECHO_TCP", "F5"},
    {"HTTPS, proxy name answers", OBJTYPE_HTTPS_PROXY, "STRAND_PORT_SQUID_TLS", "TLS", "127.0.0.1", "STRAND_PORT_ECHO_TCP", "S"},
    {"HTTPS, proxy name fails", OBJTYPE_HTTPS_PROXY, "STRAND_PORT_SQUID_TLS", "nosuch.names.test", "127.0.0.1", "STRAND_PORT_ECHO_TCP",
     "F5"},
    {"HTTPS, proxy name has no address", OBJTYPE_HTTPS_PROXY, "STRAND_PORT_SQUID_TLS", "empty.names.test", "127.0.0.1",
     "STRAND_PORT_ECHO_TCP", "F5"},
    // The SOCKS5 tunnel resolves the target's name itself.
    {"SOCKS5, both names answer", OBJTYPE_SOCK5_PROXY, "STRAND_PORT_MICROSOCKS", "good.names.test", "good.names.test",
     "STRAND_PORT_ECHO_TCP", "S"},
    {"SOCKS5, proxy name fails", OBJTYPE_SOCK5_PROXY, "STRAND_PORT_MICROSOCKS", "nosuch.names.test", "127.0.0.1", "STRAND_PORT_ECHO_TCP",
     "F5"},
    {"SOCKS5, proxy name has no address", OBJTYPE_SOCK5_PROXY, "STRAND_PORT_MICROSOCKS", "empty.names.test", "127.0.0.1",
     "STRAND_PORT_ECHO_TCP", "F5"},
    {"SOCKS5, target name fails", OBJTYPE_SOCK5_PROXY, "STRAND_PORT_MICROSOCKS", "good.names.test", "nosuch.names.test",
     "STRAND_PORT_ECHO_TCP", "F11001"},
    {"SOCKS5, target name has no address", OBJTYPE_SOCK5_PROXY, "STRAND_PORT_MICROSOCKS", "good.names.test", "empty.names.test",
     "STRAND_PORT_ECHO_TCP", "F11001"},
    // The auto kind with a list of one entry: PROXY host:port, or DIRECT (no proxy peer).
    {"auto, PROXY name answers", OBJTYPE_AUTO_PROXY, "STRAND_PORT_SQUID_NONE", "good.names.test", "127.0.0.1",
     "STRAND_PORT_ECHO_TCP", "S"},
    {"auto, PROXY name has no address", OBJTYPE_AUTO_PROXY, "STRAND_PORT_SQUID_NONE", "empty.names.test", "127.0.0.1",
     "STRAND_PORT_ECHO_TCP", "F5"},
    {"auto, DIRECT name answers", OBJTYPE_AUTO_PROXY, nullptr, nullptr, "good.names.test", "STRAND_PORT_ECHO_TCP", "S"},
    {"auto, DIRECT name fails", OBJTYPE_AUTO_PROXY, nullptr, nullptr, "nosuch.names.test", "STRAND_PORT_ECHO_TCP",
     "F11001"},
};

// Runs one case on the calling thread, which creates the object and pumps:
// what the host heard ("S", "F11001", with "R<bytes>" and "C<reason>"
// after), and how many callbacks came on another thread.
struct Outcome {
    std::string events;
    int nForeign = 0;
    std::string problem;
};

// The case's proxy record. The auto kind reads a whole AUTOPROXYINFO (its
// source a list of the case's one entry), the others its PROXYINFO.
PROXYINFO& MakeRecord(const Case& c, AUTOPROXYINFO* pInfo)
{
    memset(pInfo, 0, sizeof(*pInfo));
    PROXYINFO& info = pInfo->proxy;
    if (c.pszProxyPeer != nullptr) {
        std::string host = strcmp(c.pszProxyHost, "TLS") == 0 ? Env("STRAND_TLS_PROXY_HOST", "tlsproxy.strand.test")
                                                               : c.pszProxyHost;
        strncpy(info.szProxyHost, host.c_str(), sizeof(info.szProxyHost) - 1);
        info.ushProxyPort = PeerPort(c.pszProxyPeer);
    }
    if (c.nType == OBJTYPE_AUTO_PROXY) {
        const std::string entry = c.pszProxyPeer == nullptr ? "DIRECT"
                                                            : "PROXY " + std::string(c.pszProxyHost) + ":" +
                                                                  std::to_string(PeerPort(c.pszProxyPeer));
        snprintf(pInfo->szSource, sizeof(pInfo->szSource), "%s", entry.c_str());
    }
    return info;
}

Outcome RunCase(const Case& c)
{
    Outcome out;
    RecordingHandler h;
    INetSocket* p = Create(c.nType);
    if (p == nullptr) {
        out.problem = "CreateObject gave null";
        return out;
    }
    AUTOPROXYINFO autoInfo;
    PROXYINFO& info = MakeRecord(c, &autoInfo);
    const DWORD dwStart = GetTickCount();
    if (p->Create(&info, &h) != 1 || p->Connect(c.pszTarget, PeerPort(c.pszTargetPeer)) != 1) {
        out.problem = "Create or Connect refused";
    } else {
        PumpUntil([&] { return !h.Events().empty(); }, 30000);
        std::vector<Event> events = h.Events();
        if (!events.empty() && events[0].kind == Event::Success) {
            const std::string ping = "ping on its thread";
            p->Send(ping.data(), static_cast<int>(ping.size()));
            PumpUntil([&] { return h.Received().size() >= ping.size(); }, 10000);
        } else if (!events.empty() && GetTickCount() - dwStart > 5000) {
            out.problem = "the ending took over 5 s";
        }
        PumpFor(300);  // nothing may follow an ending
    }
    for (const Event& e : h.Events()) {
        switch (e.kind) {
        case Event::Success: out.events += "S"; break;
        case Event::Fail: out.events += "F" + std::to_string(e.value); break;
        case Event::Received: out.events += "R"; break;
        case Event::Closed: out.events += "C" + std::to_string(e.value); break;
        }
        out.nForeign += e.threadId != GetCurrentThreadId();
    }
    if (!h.Received().empty()) out.events += "(" + h.Received() + ")";
    p->Disconnect();
    PumpUntil([&] { return p->IsThreadQuit() == 1; }, 10000);
    p->Release();
    PumpFor(50);
    return out;
}

std::string Expected(const Case& c)
{
    return std::string(c.pszEnding) == "S" ? "SR(ping on its thread)" : c.pszEnding;
}

struct CaseThread {
    const Case* pCase;
    Outcome outcome;
    static unsigned __stdcall Main(void* pParam)
    {
        CaseThread* pThis = static_cast<CaseThread*>(pParam);
        pThis->outcome = RunCase(*pThis->pCase);
        return 0;
    }
};

class Threads : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TrustTestCa()) << "no test CA: is squid_tls up?";
        ASSERT_EQ(SetHostsOverride(Hosts().c_str()), 1);
    }
    void TearDown() override { SetHostsOverride(nullptr); }
};

// On the test's main thread, and on a thread of its own that creates the
// object and pumps (so "the creating thread" is not "the first thread").
TEST_F(Threads, EveryCallbackComesOnTheCreatingThread)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pszName);
        Outcome mine = RunCase(c);
        EXPECT_EQ(mine.problem, "");
        EXPECT_EQ(mine.events, Expected(c));
        EXPECT_EQ(mine.nForeign, 0) << "callbacks on another thread";

        CaseThread other{&c, {}};
        HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CaseThread::Main, &other, 0, nullptr));
        ASSERT_NE(hThread, nullptr);
        // This thread pumps too: nothing of the other thread's may need it.
        PumpUntil([&] { return WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0; }, 60000);
        ASSERT_EQ(WaitForSingleObject(hThread, 0), WAIT_OBJECT_0);
        CloseHandle(hThread);
        EXPECT_EQ(other.outcome.problem, "") << "on a second thread";
        EXPECT_EQ(other.outcome.events, Expected(c)) << "on a second thread";
        EXPECT_EQ(other.outcome.nForeign, 0) << "callbacks off the second thread";
    }
}

// Connect's refusals: an empty text and port 0 name no peer. They return 0,
// start nothing and send nothing (the UDP client says OnConnectFail(0) for
// a bad text, inside the call, as it does for a null one).
TEST(ConnectChecks, EmptyTextAndPortZeroAreRefusedByEveryKind)
{
    struct Kind {
        unsigned nType;
        const char* pszEventsOnText;  // what a refused text connect raises
    } kinds[] = {
        {OBJTYPE_TCP_CLIENT, ""},   {OBJTYPE_THREAD_UDP_CLIENT, ""}, {OBJTYPE_UDP_CLIENT, "F0"},
        {OBJTYPE_HTTP_PROXY, ""},   {OBJTYPE_HTTPS_PROXY, ""},       {OBJTYPE_SOCK5_PROXY, ""},
        {OBJTYPE_AUTO_PROXY, ""},
    };
    struct Call {
        const char* pszName;
        const char* pszHost;  // null: Connect by address
        ULONG ulHostIP;
        USHORT ushPort;
    } calls[] = {
        {"empty text", "", 0, 80},
        {"text, port 0", "127.0.0.1", 0, 0},
        {"name, port 0", "localhost", 0, 0},
        {"address, port 0", nullptr, 0x0100007F, 0},
    };
    TcpServer server(TcpServer::Silent);
    for (const Kind& k : kinds) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::to_string(k.nType) + ": " + call.pszName);
            RecordingHandler h;
            INetSocket* p = Create(k.nType);
            ASSERT_NE(p, nullptr);
            AUTOPROXYINFO autoInfo;  // the auto kind reads all of it, the others its PROXYINFO
            memset(&autoInfo, 0, sizeof(autoInfo));
            PROXYINFO& info = autoInfo.proxy;
            strcpy(info.szProxyHost, "127.0.0.1");
            info.ushProxyPort = server.Port();
            snprintf(autoInfo.szSource, sizeof(autoInfo.szSource), "PROXY 127.0.0.1:%u", server.Port());
            ASSERT_EQ(p->Create(&info, &h), 1);
            long nLookups = LookupCount();
            int nResult = call.pszHost != nullptr ? p->Connect(call.pszHost, call.ushPort)
                                                  : p->Connect(call.ulHostIP, call.ushPort);
            EXPECT_EQ(nResult, 0);
            PumpFor(100);
            std::string events;
            for (const Event& e : h.Events()) {
                events += e.kind == Event::Fail ? "F" + std::to_string(e.value) : "?";
            }
            EXPECT_EQ(events, call.pszHost != nullptr ? k.pszEventsOnText : "");
            EXPECT_EQ(LookupCount(), nLookups) << "a lookup was started";
            p->Disconnect();
            PumpUntil([&] { return p->IsThreadQuit() == 1; }, 10000);
            p->Release();
        }
    }
    PumpFor(100);
    EXPECT_EQ(server.Accepted(), 0) << "a refused Connect reached the network";
}

}  // namespace

namespace {

// Inside OnConnectSuccess: Disconnect, IsThreadQuit polled until 1, and
// Release, all within the callback; nothing may follow.
class QuitInside : public INetEventHandler {
public:
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        ++nEvents;
        pSocket->Send("x", 1);
        pSocket->Disconnect();
        const DWORD dwStart = GetTickCount();
        while ((nQuit = pSocket->IsThreadQuit()) != 1 && GetTickCount() - dwStart < 3000) Sleep(1);
        dwQuitMs = GetTickCount() - dwStart;
        INetSocket* p = pSocket;
        pSocket = nullptr;
        p->Release();
        return 1;
    }
    int OnConnectFail(int nError) override { return Other("F" + std::to_string(nError)); }
    int OnReceived(const char*, int) override { return Other("R"); }
    int OnClosed(int nReason) override { return Other("C" + std::to_string(nReason)); }
    int Other(const std::string& what)
    {
        ++nEvents;
        others += what;
        return 1;
    }
    INetSocket* pSocket = nullptr;
    int nEvents = 0;
    int nQuit = -1;
    DWORD dwQuitMs = 0;
    std::string others;
};

}  // namespace

TEST_F(Threads, IsThreadQuitMayBePolledInsideACallback)
{
    for (const Case& c : kCases) {
        if (std::string(c.pszEnding) != "S") continue;
        SCOPED_TRACE(c.pszName);
        QuitInside h;
        h.pSocket = Create(c.nType);
        ASSERT_NE(h.pSocket, nullptr);
        AUTOPROXYINFO autoInfo;
        ASSERT_EQ(h.pSocket->Create(&MakeRecord(c, &autoInfo), &h), 1);
        ASSERT_EQ(h.pSocket->Connect(c.pszTarget, PeerPort(c.pszTargetPeer)), 1);
        ASSERT_TRUE(PumpUntil([&] { return h.nEvents > 0; }, 30000));
        PumpFor(500);
        EXPECT_EQ(h.nQuit, 1) << "IsThreadQuit did not reach 1 inside the callback";
        EXPECT_LT(h.dwQuitMs, 1000u);
        EXPECT_EQ(h.others, "") << "an event after IsThreadQuit";
        EXPECT_EQ(h.pSocket, nullptr);
    }
}

// ---- unloading (run in a process of its own, without the rig's host kit) ----

namespace {

struct Loaded {
    HMODULE hObjhost = LoadLibraryA("Objhost.dll");
    HMODULE hSundry = LoadLibraryA("Sundry.dll");
    HMODULE hStrand = LoadLibraryA("Strand.dll");
    template <typename F>
    F Get(HMODULE h, const char* pszName)
    {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, pszName)));
    }
};

// One TCP client connecting by name on the calling thread: its events.
std::string ConnectByName(PFN_STRAND_CREATE_OBJECT pfnCreate, const char* pszName, USHORT ushPort)
{
    RecordingHandler h;
    INetSocket* p = pfnCreate(OBJTYPE_TCP_CLIENT);
    if (p == nullptr) return "no object";
    std::string events;
    if (p->Create(nullptr, &h) == 1 && p->Connect(pszName, ushPort) == 1) {
        PumpUntil([&] { return !h.Events().empty(); }, 10000);
        for (const Event& e : h.Events()) {
            events += e.kind == Event::Success ? "S" : e.kind == Event::Fail ? "F" + std::to_string(e.value) : "?";
            events += e.threadId == GetCurrentThreadId() ? "" : "(foreign thread)";
        }
    }
    p->Disconnect();
    PumpUntil([&] { return p->IsThreadQuit() == 1; }, 10000);
    p->Release();
    return events;
}

// The auto kind with a list of its own (DIRECT to the echo): its window and class.
BOOL CALLBACK AddStrandClass(HWND hWnd, LPARAM lParam)
{
    char szClass[256];
    if (GetClassNameA(hWnd, szClass, sizeof(szClass)) > 0 && strncmp(szClass, "Strand", 6) == 0) {
        reinterpret_cast<std::vector<std::string>*>(lParam)->push_back(szClass);
    }
    return TRUE;
}

// The class names of this thread's windows made by Strand.
std::vector<std::string> StrandWindowClasses()
{
    std::vector<std::string> classes;
    EnumThreadWindows(GetCurrentThreadId(), AddStrandClass, reinterpret_cast<LPARAM>(&classes));
    return classes;
}

// pClasses, when given, gets the classes of Strand's windows on the thread
// while the tunnel is open.
std::string ConnectAuto(PFN_STRAND_CREATE_OBJECT pfnCreate, USHORT ushPort, std::vector<std::string>* pClasses = nullptr)
{
    RecordingHandler h;
    INetSocket* p = pfnCreate(OBJTYPE_AUTO_PROXY);
    if (p == nullptr) return "no object";
    AUTOPROXYINFO info;
    memset(&info, 0, sizeof(info));
    strcpy(info.szSource, "DIRECT");
    std::string events;
    if (p->Create(&info.proxy, &h) == 1 && p->Connect("127.0.0.1", ushPort) == 1) {
        PumpUntil([&] { return !h.Events().empty(); }, 10000);
        for (const Event& e : h.Events()) {
            events += e.kind == Event::Success ? "S" : e.kind == Event::Fail ? "F" + std::to_string(e.value) : "?";
        }
        if (pClasses != nullptr) {
            *pClasses = StrandWindowClasses();
        }
    }
    p->Disconnect();
    PumpUntil([&] { return p->IsThreadQuit() == 1; }, 10000);
    p->Release();
    return events;
}

struct LookupThread {
    PFN_STRAND_CREATE_OBJECT pfnCreate;
    std::string events;
    static unsigned __stdcall Main(void* pParam)
    {
        LookupThread* pThis = static_cast<LookupThread*>(pParam);
        pThis->events = ConnectByName(pThis->pfnCreate, "nosuch.names.test", 80);
        return 0;
    }
};

}  // namespace

// Strand.dll, then Sundry.dll and Objhost.dll, freed after lookups on this
// thread and on one that has ended, twice over: each goes, and what their
// windows may still get finds no code of theirs.
TEST(Unload, HostKitAfterLookupsOnTwoThreadsAndAgain)
{
    ASSERT_FALSE(HostKitLoaded()) << "run with STRAND_TEST_NO_HOSTKIT=1";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TcpServer echo(TcpServer::Echo);
        std::vector<std::string> classes;
        {
            Loaded dlls;
            ASSERT_TRUE(dlls.hObjhost && dlls.hSundry && dlls.hStrand);
            auto pfnHosts = dlls.Get<int(__cdecl*)(const char*)>(dlls.hSundry, "SundrySetHostsOverride");
            auto pfnCreate = dlls.Get<PFN_STRAND_CREATE_OBJECT>(dlls.hStrand, "CreateObject");
            ASSERT_TRUE(pfnHosts && pfnCreate);
            ASSERT_EQ(pfnHosts("127.0.0.1 good.names.test\n!11001 nosuch.names.test\n"), 1);
            EXPECT_EQ(ConnectByName(pfnCreate, "good.names.test", echo.Port()), "S");
            EXPECT_EQ(ConnectByName(pfnCreate, "nosuch.names.test", 80), "F11001");
            LookupThread other{pfnCreate, ""};
            HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &LookupThread::Main, &other, 0, nullptr));
            ASSERT_NE(hThread, nullptr);
            WaitForSingleObject(hThread, 20000);
            CloseHandle(hThread);
            EXPECT_EQ(other.events, "F11001");
            EXPECT_EQ(ConnectAuto(pfnCreate, echo.Port(), &classes), "S");
            FreeLibrary(dlls.hStrand);
            FreeLibrary(dlls.hSundry);
            FreeLibrary(dlls.hObjhost);
        }
        EXPECT_TRUE(PumpUntil(
            [] {
                return GetModuleHandleA("Strand.dll") == nullptr && GetModuleHandleA("Sundry.dll") == nullptr &&
                       GetModuleHandleA("Objhost.dll") == nullptr;
            },
            10000))
            << "a DLL stayed loaded";
        PumpFor(200);  // a stale message of a gone DLL's window would crash here
        // Nor may a window class of Strand's outlive it: its procedure is gone,
        // and a later load of the DLL at another address would use it.
        ASSERT_FALSE(classes.empty()) << "no window of Strand's while a tunnel was open";
        for (const std::string& name : classes) {
            WNDCLASSA wc;
            EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), name.c_str(), &wc)) << name << " stayed";
            EXPECT_FALSE(GetClassInfoA(nullptr, name.c_str(), &wc)) << name << " stayed";
        }
        EXPECT_TRUE(StrandWindowClasses().empty()) << "a window of Strand's stayed";
    }
}
