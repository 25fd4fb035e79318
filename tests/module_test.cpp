// The exports, the type table, the raw slot order and the Winsock count,
// seen as a host sees them: through Strand.dll.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

#include "module/ProxyInfo.h"
#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

namespace {

// Every export of a loaded module: name -> ordinal.
std::vector<std::pair<std::string, WORD>> Exports(HMODULE module)
{
    // A module handle is the address the image is mapped at, so each relative address in its
    // headers becomes a pointer by adding it to base.
    auto* base = reinterpret_cast<const BYTE*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    auto* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
    std::vector<std::pair<std::string, WORD>> out;
    for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
        // The name ordinal table holds indexes that don't include the directory's Base, so Base is
        // added to give the ordinal a host would link by. With a Base of 1, index 0 becomes
        // ordinal 1.
        out.emplace_back(reinterpret_cast<const char*>(base + names[i]), static_cast<WORD>(ordinals[i] + exp->Base));
    }
    return out;
}

// A call through slot N of an object's first table, as a host built by
// another compiler makes it (thiscall: the object in ECX).
template <typename R, typename... A>
R CallSlot(void* object, int slot, A... args)
{
    using Fn = R(__attribute__((thiscall)) *)(void*, A...);
    // The object's first word points to its table, and the table is read as an array of Fn.
    // Nothing checks slot, R or A: they must match the real method exactly, since a thiscall
    // callee pops its own stack arguments and a wrong list would unbalance the stack.
    Fn fn = (*reinterpret_cast<Fn**>(object))[slot];
    return fn(object, args...);
}

// Stands in for an event handler without any virtual function of its own. Each event appends a
// letter to calls, with its code if it has one, so a test can compare the whole history as one
// string: a failure with code 5 reads "F5".
class SlotHandler {
public:
    // A handler whose table is laid out by hand, so that the test does not
    // depend on how the compiler orders INetEventHandler.
    static int __attribute__((thiscall)) Init(SlotHandler*) { return 1; }
    static int __attribute__((thiscall)) Success(SlotHandler* self) { self->calls += "S"; return 1; }
    static int __attribute__((thiscall)) Fail(SlotHandler* self, int e) { self->calls += "F" + std::to_string(e); return 1; }
    static int __attribute__((thiscall)) Received(SlotHandler* self, const char* p, int n)
    {
        // One R is logged for each delivery, not for each byte, so data that came in two pieces
        // would read "RR" while data still held the joined bytes.
        self->calls += "R";
        self->data.append(p, static_cast<size_t>(n));
        return 1;
    }
    static int __attribute__((thiscall)) Closed(SlotHandler* self, int r) { self->calls += "C" + std::to_string(r); return 1; }

    SlotHandler()
    {
        table[0] = reinterpret_cast<void*>(&Init);
        table[1] = reinterpret_cast<void*>(&Success);
        table[2] = reinterpret_cast<void*>(&Fail);
        table[3] = reinterpret_cast<void*>(&Received);
        table[4] = reinterpret_cast<void*>(&Closed);
        // The pointer leads into this same object, so a copied handler would still use the table
        // of the one it was copied from.
        vtable = table;
    }
    // Must stay the first member: callers find the table through the object's first word.
    void** vtable;
    void* table[5];
    std::string calls;
    std::string data;
};

}  // namespace

TEST(Exports, NamesAndOrdinals)
{
    HMODULE strand = StrandModule();
    ASSERT_NE(strand, nullptr);
    auto exports = Exports(strand);
    ASSERT_EQ(exports.size(), 3u);
    EXPECT_EQ(exports[0], std::make_pair(std::string("CreateObject"), WORD(1)));
    EXPECT_EQ(exports[1], std::make_pair(std::string("CreateTestObject"), WORD(2)));
    // By name only, after the ordinal table.
    EXPECT_EQ(exports[2].first, "StrandGetTunnelReport");
    EXPECT_GT(exports[2].second, WORD(2));
    auto test = reinterpret_cast<void*(__cdecl*)()>(reinterpret_cast<void*>(GetProcAddress(strand, "CreateTestObject")));
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test(), nullptr);
}

TEST(CreateObject, TypeTable)
{
    struct Row {
        unsigned id;
        bool made;
    } rows[] = {
        {0, false}, {0x3000000, false}, {OBJTYPE_TCP_CLIENT, true}, {OBJTYPE_UDP_CLIENT, true},
        {OBJTYPE_SOCK5_PROXY, true}, {0x3000004, false}, {OBJTYPE_HTTP_PROXY, true},
        {OBJTYPE_THREAD_UDP_CLIENT, true}, {OBJTYPE_HTTPS_PROXY, true}, {OBJTYPE_AUTO_PROXY, true}, {0x3000009, false},
        {0x4009001, false},
        {0xFFFFFFFFu, false},
    };
    for (const Row& row : rows) {
        INetSocket* object = Create(row.id);
        EXPECT_EQ(object != nullptr, row.made) << std::hex << row.id;
        if (object != nullptr) {
            EXPECT_EQ(object->GetObjectType(), row.id);
            EXPECT_EQ(object->Initialize(), 1);
            object->Release();
        }
    }
}

TEST(CreateObject, SlotOrderThroughRawIndexes)
{
    TcpServer echo(TcpServer::Echo);
    // Held as void* so that every call below has to go through a slot number and none through the
    // compiler's view of INetSocket.
    void* client = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(client, nullptr);
    SlotHandler handler;

    EXPECT_EQ((CallSlot<int>(client, 0)), 1);                                // Initialize
    EXPECT_EQ((CallSlot<unsigned>(client, 1)), unsigned(OBJTYPE_TCP_CLIENT));  // GetObjectType
    // The first argument is the proxy description, which a direct client does without. The client
    // keeps reporting to the handler, so the handler has to outlive it.
    EXPECT_EQ((CallSlot<int, void*, void*>(client, 3, nullptr, &handler)), 1);  // Create
    char host[] = "127.0.0.1";
    EXPECT_EQ((CallSlot<int, char*, USHORT>(client, 5, host, echo.Port())), 1);  // Connect by text
    ASSERT_TRUE(PumpUntil([&] { return handler.calls == "S"; }));
    EXPECT_EQ((CallSlot<int, const char*, int>(client, 7, "ping", 4)), 1);    // Send
    ASSERT_TRUE(PumpUntil([&] { return handler.data == "ping"; }));
    EXPECT_EQ((CallSlot<int>(client, 6)), 1);                                 // Disconnect
    // Address 0 is refused at once through the return value, without an event.
    EXPECT_EQ((CallSlot<int, ULONG, USHORT>(client, 4, 0, 1)), 0);            // Connect by address 0
    // Release comes only after slot 8 has reported 1.
    ASSERT_TRUE(PumpUntil([&] { return CallSlot<int>(client, 8) == 1; }));     // IsThreadQuit
    CallSlot<void>(client, 2);                                                // Release
    // Compared after Release, so it also shows that Disconnect, the refused Connect and Release
    // added no event.
    EXPECT_EQ(handler.calls, "SR");
}

// Every kind through the same slots: the tunnels fail on an unreachable proxy
// with 5, the asynchronous UDP client succeeds inside Connect.
TEST(CreateObject, EveryKindThroughRawIndexes)
{
    struct Row {
        unsigned id;
        bool proxy;
        const char* calls;
    } rows[] = {
        {OBJTYPE_TCP_CLIENT, false, "F1"},       {OBJTYPE_UDP_CLIENT, false, "S"},
        {OBJTYPE_SOCK5_PROXY, true, "F5"},       {OBJTYPE_HTTP_PROXY, true, "F5"},
        {OBJTYPE_THREAD_UDP_CLIENT, false, "S"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.id);
        void* object = Create(row.id);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ((CallSlot<int>(object, 0)), 1);
        EXPECT_EQ((CallSlot<unsigned>(object, 1)), row.id);
        PROXYINFO info;
        memset(&info, 0, sizeof(info));
        strcpy(info.szProxyHost, "127.0.0.1");
        // Nothing listens on this port, so a tunnel fails at the proxy itself.
        info.ushProxyPort = ClosedPort();
        SlotHandler handler;
        EXPECT_EQ((CallSlot<int, void*, void*>(object, 3, row.proxy ? &info : nullptr, &handler)), 1);
        char host[] = "127.0.0.1";
        // A tunnel never gets as far as its target, so any port will do there. The direct kinds
        // aim at a closed port: TCP is refused, while a UDP connect exchanges no packets and so
        // still succeeds.
        USHORT port = row.proxy ? 80 : ClosedPort();
        EXPECT_EQ((CallSlot<int, char*, USHORT>(object, 5, host, port)), 1);
        EXPECT_TRUE(PumpUntil([&] { return handler.calls == row.calls; })) << handler.calls;
        CallSlot<int>(object, 6);
        EXPECT_TRUE(PumpUntil([&] { return CallSlot<int>(object, 8) == 1; }));
        CallSlot<void>(object, 2);
    }
}

TEST(CreateObject, HandlerSlotsCalledByIndex)
{
    void* client = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(client, nullptr);
    SlotHandler handler;
    ASSERT_EQ((CallSlot<int, void*, void*>(client, 3, nullptr, &handler)), 1);
    ASSERT_EQ((CallSlot<int, ULONG, USHORT>(client, 4, Loopback(), ClosedPort())), 1);
    // Waits for any event, not for the expected one, so a wrong outcome is shown by the comparison
    // below instead of running into the time limit.
    ASSERT_TRUE(PumpUntil([&] { return !handler.calls.empty(); }));
    EXPECT_EQ(handler.calls, "F1");  // slot 2 with the value 1
    ASSERT_TRUE(PumpUntil([&] { return CallSlot<int>(client, 8) == 1; }));
    CallSlot<void>(client, 2);
}

// Run in a process of its own that never starts Windows Sockets itself.
TEST(WinsockCount, StartedByFirstObjectCleanedAfterLast)
{
    // Gives 0 when a socket can be opened, otherwise the Winsock error. Without a successful
    // WSAStartup in the process that error is WSANOTINITIALISED, which makes this a probe of the
    // DLL's count.
    auto socketWorks = [] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        int err = WSAGetLastError();
        if (s != INVALID_SOCKET) {
            closesocket(s);
            return 0;
        }
        return err;
    };
    // The starting condition for the rest: had anything in this process already started Winsock,
    // the later checks would prove nothing.
    ASSERT_EQ(socketWorks(), WSANOTINITIALISED);
    INetSocket* first = Create(OBJTYPE_TCP_CLIENT);
    // A different kind from the first, so the count has to be shared between kinds.
    INetSocket* second = Create(OBJTYPE_THREAD_UDP_CLIENT);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(socketWorks(), 0);
    first->Release();
    EXPECT_EQ(socketWorks(), 0) << "one socket object still lives";
    second->Release();
    EXPECT_EQ(socketWorks(), WSANOTINITIALISED);
    INetSocket* third = Create(OBJTYPE_TCP_CLIENT);
    EXPECT_EQ(socketWorks(), 0) << "started again for a new object";
    third->Release();
    EXPECT_EQ(socketWorks(), WSANOTINITIALISED);
}

// The import patcher that the failure-injection tests rely on: while the
// patch lives the DLL's own malloc is ours, and after it the real one is back.
namespace {
// Atomic because the patched import serves whichever thread runs the DLL's code.
std::atomic<int> g_mallocCalls{0};
// CountingMalloc calls this without a check, so it must be set before the DLL next allocates.
void* (*g_realMalloc)(size_t) = nullptr;
void* __cdecl CountingMalloc(size_t n)
{
    ++g_mallocCalls;
    return g_realMalloc(n);
}
}  // namespace

TEST(ImportPatch, RedirectsTheDllsOwnCallsAndRestores)
{
    HMODULE strand = StrandModule();
    ASSERT_NE(strand, nullptr);
    void** slotBefore = nullptr;
    {
        // The patch lasts as long as this block; the second object is made after it has ended.
        IatPatch patch(strand, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&CountingMalloc));
        ASSERT_TRUE(patch.Applied());
        g_realMalloc = reinterpret_cast<void* (*)(size_t)>(patch.Original());
        slotBefore = reinterpret_cast<void**>(patch.Original());
        INetSocket* s = Create(OBJTYPE_TCP_CLIENT);
        ASSERT_NE(s, nullptr);
        s->Release();
        EXPECT_GT(g_mallocCalls.load(), 0);
    }
    int after = g_mallocCalls.load();
    INetSocket* s = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(s, nullptr);
    s->Release();
    // The same Create raised the count inside the block, so an unchanged count means the import no
    // longer leads to CountingMalloc.
    EXPECT_EQ(g_mallocCalls.load(), after);
    EXPECT_NE(slotBefore, nullptr);
    // A name that the DLL doesn't import must be reported as not applied.
    IatPatch missing(strand, "msvcrt.dll", "no_such_import", nullptr);
    EXPECT_FALSE(missing.Applied());
}
