// The getters of the host's libraries and CHostLookup through our resolver.
#include <gtest/gtest.h>

#include "host/HostLookup.h"
#include "host/HostServices.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

// Keeps what CHostLookup reports. The critical section guards the recorded fields, since a
// callback may come on another thread. The event is manual-reset: once an answer has set it, Wait
// succeeds at once until the test resets it.
class Lookup : public CHostLookup {
public:
    Lookup() { InitializeCriticalSection(&cs); done = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Lookup() override
    {
        // Must come first: a callback that arrived after the next two lines would use a closed
        // event and a deleted critical section.
        ReleaseResolver();
        CloseHandle(done);
        DeleteCriticalSection(&cs);
    }
    int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) override
    {
        EnterCriticalSection(&cs);
        ips.assign(pIPs, pIPs + nIPNum);
        ++answers;
        thread = GetCurrentThreadId();
        LeaveCriticalSection(&cs);
        // Set only after the fields are complete, so whoever sees the event finds the whole
        // answer.
        SetEvent(done);
        return 1;
    }
    int OnHostLookupFail(int nError) override
    {
        EnterCriticalSection(&cs);
        error = nError;
        ++answers;
        thread = GetCurrentThreadId();
        LeaveCriticalSection(&cs);
        SetEvent(done);
        return 1;
    }
    // The host kit answers through this thread's message loop.
    bool Wait()
    {
        // The event is polled with a zero timeout between messages, since a blocking wait would
        // hold up the very loop that delivers the answer.
        return PumpUntil([this] { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }, 10000);
    }

    CRITICAL_SECTION cs;
    HANDLE done;
    std::vector<ULONG> ips;
    int error = 0;
    int answers = 0;
    DWORD thread = 0;
};

// Gives network byte order, the form in which the callbacks deliver addresses.
ULONG Ip(const char* text) { return inet_addr(text); }

}  // namespace

TEST(HostServices, GettersWithHostKit)
{
    ASSERT_TRUE(HostKitLoaded());
    EXPECT_NE(GetObjectFactory(), nullptr);
    EXPECT_NE(GetMemoryFactory(), nullptr);
    EXPECT_NE(GetLogger(), nullptr);
    EXPECT_EQ(GetMemoryFactory(), GetMemoryFactory()) << "cached";
}

// Run with STRAND_TEST_NO_HOSTKIT=1: nothing is loaded, nothing crashes.
TEST(HostServicesWithoutKit, GettersGiveNullAndObjectsStillBehave)
{
    ASSERT_FALSE(HostKitLoaded());
    EXPECT_EQ(GetObjectFactory(), nullptr);
    EXPECT_EQ(GetMemoryFactory(), nullptr);
    EXPECT_EQ(GetLogger(), nullptr);

    Lookup lookup;
    // The refusal comes as the return value, so there is no callback to wait for.
    EXPECT_EQ(lookup.LookupHost("localhost"), 0) << "no resolver can be had";

    // Without a MemoryFactory no attempt can start: the client says so,
    // as a refusal for want of resources, instead of leaving the host waiting.
    RecordingHandler handler;
    INetSocket* client = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Create(nullptr, &handler), 1);
    EXPECT_EQ(client->Connect(Loopback(), 9), 1);
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Fail) == 1; }));
    EXPECT_EQ(handler.Events()[0].value, NETCLIENT_FAIL_NO_RESOURCES);
    client->Release();
}

TEST(HostLookup, RealLocalhost)
{
    Lookup lookup;
    lookup.LookupHost("localhost");
    ASSERT_TRUE(lookup.Wait());
    ASSERT_FALSE(lookup.ips.empty());
    EXPECT_EQ(lookup.ips[0], Ip("127.0.0.1"));
    EXPECT_EQ(lookup.thread, GetCurrentThreadId()) << "answers on the thread that asked";
}

TEST(HostLookup, OverrideAnswers)
{
    ASSERT_EQ(SetHostsOverride("10.0.0.1 three.test\n10.0.0.2 three.test\n10.0.0.3 three.test\n"
                               "- none.test\n!11001 fail.test\n"),
              1);
    // A name listed with no address is a success with an empty list, not a failure. Only the error
    // field tells the last two rows apart.
    struct Row {
        const char* host;
        std::vector<ULONG> ips;
        int error;
    } rows[] = {
        {"three.test", {Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.3")}, 0},
        {"none.test", {}, 0},
        {"fail.test", {}, 11001},
    };
    for (const Row& row : rows) {
        Lookup lookup;
        lookup.LookupHost(row.host);
        ASSERT_TRUE(lookup.Wait()) << row.host;
        // Pumps on after the first answer, so that a second one would show up in the count.
        PumpFor(50);
        EXPECT_EQ(lookup.answers, 1) << row.host;
        EXPECT_EQ(lookup.ips, row.ips) << row.host;
        EXPECT_EQ(lookup.error, row.error) << row.host;
    }
    SetHostsOverride(nullptr);
}

TEST(HostLookup, ResolverReusedAcrossLookups)
{
    ASSERT_EQ(SetHostsOverride("10.1.1.1 a.test\n10.2.2.2 b.test\n"), 1);
    Lookup lookup;
    lookup.LookupHost("a.test");
    ASSERT_TRUE(lookup.Wait());
    EXPECT_EQ(lookup.ips, std::vector<ULONG>{Ip("10.1.1.1")});
    // Without this the second Wait would return at once and ips would still hold 10.1.1.1.
    ResetEvent(lookup.done);
    lookup.LookupHost("b.test");
    ASSERT_TRUE(lookup.Wait());
    EXPECT_EQ(lookup.ips, std::vector<ULONG>{Ip("10.2.2.2")});
    SetHostsOverride(nullptr);
}
