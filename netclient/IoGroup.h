// The shared I/O threads of the threaded clients. Each serves up to
// kGroupSockets attempts with one select over all their sockets: a process
// holds thousands of connections with a thread per group of them, where a
// thread per connection stops near a thousand (a thread costs about 1 MB
// of address space under Wine, whatever its stack). No call on an I/O
// thread waits for one connection or one host: a close that waits for the
// peer, and a post that a full queue refused, are states of their attempt.
#pragma once

#include <winsock2.h>
#include <windows.h>

struct CSocketThreadState;
struct SOCKET_THREAD_PARAM;

// Attempts per I/O thread; the thread's wake-up socket takes one more place
// of its select.
const unsigned kGroupSockets = 63;

// Hands the attempt of pParam (its state holds the attempt's reference and
// counts it running) to an I/O thread, a new one when all are full. False
// when none can take it (no memory, thread, address space or wake-up
// socket): nothing of the attempt is left then, pParam stays the caller's.
bool IoStartAttempt(SOCKET_THREAD_PARAM* pParam);

// pState->csQueue held: the I/O threads of pState's attempts look at them
// again soon.
void IoWakeAttemptsLocked(CSocketThreadState* pState);

void IoPoolAttach();
void IoPoolDetach();
