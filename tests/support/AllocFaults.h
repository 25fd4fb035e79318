// Allocation failures injected into Strand.dll's own C runtime allocator,
// and one life of an object led through them as a host leads it. Plain
// Win32 and the public header only: the GCC tests and the host built in
// Microsoft's ABI (tests/msvc/) compile the same code.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "strand/Strand.h"
#include "tests/support/IatPatch.h"

namespace strandtest {

// Strand.dll's imports of malloc, calloc and realloc, replaced for the
// object's life. Only the armed thread's allocations are counted and failed
// (or, armed for the other threads, only theirs); the rest go through
// untouched.
class CrtAllocFaults {
public:
    explicit CrtAllocFaults(HMODULE hStrand);
    ~CrtAllocFaults();
    CrtAllocFaults(const CrtAllocFaults&) = delete;
    CrtAllocFaults& operator=(const CrtAllocFaults&) = delete;

    bool Applied() const;
    // Counts the calling thread's allocations from now on and fails the nth
    // (1 = the next one): that one alone, or with bOnward every one after it
    // too. nth 0 only counts.
    void Arm(long nth, bool bOnward);
    // The same for the allocations of every thread but the calling one:
    // workers, the resolver's thread, and whatever runs as a thread starts.
    void ArmOtherThreads(long nth, bool bOnward);
    void Disarm();
    long Calls() const;   // allocations counted since Arm
    long Failed() const;  // how many of them failed

private:
    IatPatch m_malloc;
    IatPatch m_calloc;
    IatPatch m_realloc;
};

// Accepts every connection on a loopback port and closes it at once: a peer
// for any number of short connections, without a thread for each.
class AcceptAndClose {
public:
    AcceptAndClose();
    ~AcceptAndClose();
    AcceptAndClose(const AcceptAndClose&) = delete;
    AcceptAndClose& operator=(const AcceptAndClose&) = delete;
    unsigned short Port() const { return m_port; }

private:
    static DWORD WINAPI Loop(LPVOID pArg);
    SOCKET m_listen;
    unsigned short m_port;
    HANDLE m_thread;
};

// The steps of a life a fault can be armed for: the three calls, and the
// host's message pump until the connect outcome (the event window's and the
// tunnels' handling of the inner client's events run there).
enum LifeStep { STEP_CREATE_OBJECT, STEP_CREATE, STEP_CONNECT, STEP_EVENTS, STEP_COUNT };
const char* StepName(int nStep);

struct LifeOutcome {
    long calls[STEP_COUNT];  // allocations each step made on the host's thread
    long failed;             // allocations failed, all steps together
    bool made;               // CreateObject gave an object
    int created;             // Create's result
    int connectResult;       // Connect's result
    int outcomes;            // connect outcomes heard (OnConnectSuccess or OnConnectFail)
    int successes;           // of them, OnConnectSuccess
    // Null when every step ended in a designed result; else what went wrong.
    const char* fault;
};

// One life of an object of nType: CreateObject, Create, Connect to the peer
// (the tunnels take it as their proxy), the connect outcome, Disconnect,
// IsThreadQuit until 1, Release. The fault is armed for the step `armed`
// only, with nth and bOnward as in CrtAllocFaults::Arm; an armed step of -1
// arms none (faults armed for the other threads stay as they are).
LifeOutcome LiveWithFault(HMODULE hStrand, CrtAllocFaults& faults, unsigned int nType, int armed, long nth,
                          bool bOnward, const AcceptAndClose& peer);

// Pumps the thread's messages until *pDone is non-zero or timeoutMs passed.
bool PumpUntilSet(const volatile int* pDone, DWORD timeoutMs);

}  // namespace strandtest
