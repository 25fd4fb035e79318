// A host built in Microsoft's ABI, as most of Strand's hosts are: it cannot
// catch an exception of the DLL's compiler, so one that left the DLL would
// end it. Strand.dll's own C runtime allocator fails at every allocation of
// CreateObject, Create and Connect of every kind, first with every later one
// failing too, then alone (and likewise while the host pumps the connect
// outcome's messages); each life must end in its designed result and
// leave no host-kit block behind. Exit code 0 when all did.
#include "HostKit.h"
#include "tests/support/AllocFaults.h"
#include "tests/support/Pump.h"
#include "HostChecks.h"

using namespace strandtest;

namespace {

struct Kind {
    unsigned int nType;
    const char* pszName;
};

const Kind kKinds[] = {
    {OBJTYPE_TCP_CLIENT, "tcp client"},       {OBJTYPE_UDP_CLIENT, "udp client"},
    {OBJTYPE_SOCK5_PROXY, "socks5 tunnel"},   {OBJTYPE_HTTP_PROXY, "http tunnel"},
    {OBJTYPE_THREAD_UDP_CLIENT, "thread udp client"},
};

// Runs every life of one kind; returns the number that went wrong.
int RunKind(HMODULE hStrand, CrtAllocFaults& faults, const AcceptAndClose& peer, const Kind& kind)
{
    int nWrong = 0;
    long calls[STEP_COUNT];
    for (int step = 0; step < STEP_COUNT; ++step) {
        LifeOutcome clean = LiveWithFault(hStrand, faults, kind.nType, step, 0, false, peer);
        calls[step] = clean.calls[step];
        if (clean.fault != nullptr || clean.created != 1 || clean.connectResult != 1 || clean.outcomes < 1) {
            Say("FAIL %s, %s unhurt: %s\n", kind.pszName, StepName(step), clean.fault ? clean.fault : "no outcome");
            ++nWrong;
        }
    }
    Say("%s: allocations CreateObject %ld, Create %ld, Connect %ld, events %ld\n", kind.pszName,
        calls[STEP_CREATE_OBJECT], calls[STEP_CREATE], calls[STEP_CONNECT], calls[STEP_EVENTS]);
    const bool onwards[] = {true, false};
    for (bool bOnward : onwards) {
        for (int step = 0; step < STEP_COUNT; ++step) {
            for (long nth = 1; nth <= calls[step]; ++nth) {
                LifeOutcome out = LiveWithFault(hStrand, faults, kind.nType, step, nth, bOnward, peer);
                if (out.fault != nullptr) {
                    Say("FAIL %s, %s, allocation %ld%s: %s\n", kind.pszName, StepName(step), nth,
                           bOnward ? " and every one after" : " alone", out.fault);
                    ++nWrong;
                }
            }
        }
    }
    return nWrong;
}

}  // namespace

int main()
{
    if (LoadLibraryA("Objhost.dll") == nullptr || LoadLibraryA("Sundry.dll") == nullptr) {
        Say("FAIL the host kit did not load\n");
        return 1;
    }
    // Linked through Strand.lib: the import itself must work in this ABI.
    if (CreateTestObject() != nullptr) {
        Say("FAIL CreateTestObject gave an object\n");
        return 1;
    }
    HMODULE hStrand = GetModuleHandleA("Strand.dll");
    CrtAllocFaults faults(hStrand);
    if (!faults.Applied()) {
        Say("FAIL Strand.dll's malloc, calloc and realloc imports not found\n");
        return 1;
    }
    int nWrong = 0;
    {
        AcceptAndClose peer;
        for (const Kind& kind : kKinds) {
            nWrong += RunKind(hStrand, faults, peer, kind);
        }
    }
    if (!HostKitClean()) {
        ++nWrong;
    }
    Say("%s: %d lives went wrong\n", nWrong == 0 ? "PASS" : "FAIL", nWrong);
    return nWrong == 0 ? 0 : 1;
}
