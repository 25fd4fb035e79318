// The hidden event window of each CNetClient and the registry of live
// clients that decides whether a posted block is still deliverable.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include <cstdlib>
#include <vector>

class CNetClient;
struct CSocketThreadState;

enum : UINT {
    // Blocks are queued for the window's clients; the window procedure
    // drains every engine listed on the window. One message at a time is on
    // its way per window, whatever the number of clients; wParam is 0.
    WM_SOCKET_EVENT_BLOCK = 0x5D3,
    // A connect attempt that could not be started, or could not hand its
    // result over; wParam is the engine's shared state (the message holds a
    // reference), lParam the reason (WSAENOBUFS: no memory, socket or place
    // on an I/O thread for it).
    WM_SOCKET_START_FAILED = 0x5D4,
    // The system's notice (WSAAsyncSelect) that a socket read on the
    // window's thread has bytes or its end: wParam the socket, lParam the
    // event and error. A notice for a socket no longer read there is ignored.
    WM_SOCKET_READABLE = 0x5D5,
};

// Sockets a host thread reads itself, at most: a thread with more clients
// leaves reading to the I/O threads, which read many side by side.
const unsigned kReadHereSockets = 4;

// A socket read on the window's thread and the engine it is for (which
// holds a reference). An entry whose engine reads that socket no longer
// is dropped when next looked at.
struct ReadHereEntry {
    SOCKET hSocket;
    CSocketThreadState* pState;
};

// What a worker queues: six 32-bit fields, 24 bytes. A data block holds
// one receive (up to 64 KB for TCP).
struct SocketEventBlock {
    CNetClient* pClient;
    int bConnected;
    int bRecvEvent;
    int bClosed;
    char* pData;
    int nDataLen;
};
static_assert(sizeof(SocketEventBlock) == 24, "SocketEventBlock is six 32-bit fields");

// bClosed of an end-of-connection block. Its bConnected then holds why the
// connection ended: 0 for the peer's orderly close or a Stop, else the
// Winsock error of the failed receive, WSAENOBUFS when received bytes
// could not be handed over.
enum {
    BLOCK_CLOSED = 1,
};

// The live clients in the order of their construction. Its growth reports
// a failure instead of throwing: a client is made inside CreateObject, which
// must give null, not an exception, when memory runs out.
class CClientList {
public:
    ~CClientList() { free(m_ppItems); }
    bool Add(CNetClient* pClient);
    void Remove(CNetClient* pClient);  // the first entry equal to pClient
    CNetClient* const* begin() const { return m_ppItems; }
    CNetClient* const* end() const { return m_ppItems + m_nCount; }

private:
    CNetClient** m_ppItems = nullptr;
    size_t m_nCount = 0;
    size_t m_nCapacity = 0;
};

// The hidden window of one host thread, shared by all its clients: made
// with the thread's first client, ended with its last one, its class with it.
struct ThreadWindow {
    DWORD dwThreadId;
    HWND hWnd;  // null once the window went before its clients
    // Changed under g_csClientList; an I/O thread reads it as a hint.
    std::atomic<unsigned> nClients;
    char szClass[100];
    ThreadWindow* pNext;
    // The engines with blocks for this window, in the order they came; each
    // holds a reference while listed. A message per block would cost the
    // host a round trip per block: one drain message, or the drain timer,
    // serves them all in turn. I/O threads reach this only while the
    // engine has its owner, so the window outlives every use of it.
    CRITICAL_SECTION csReady;
    CSocketThreadState* pReadyHead;
    CSocketThreadState* pReadyTail;
    bool bPosted;  // a drain message is on its way
    // The drain stepped aside for the thread's other messages: no message
    // is posted for kYieldGapMs, the drain timer comes at the latest.
    bool bYielded;
    DWORD dwYieldTick;
    // The window's thread only: since when blocks have waited without a
    // pause, and whether the drain timer is set.
    DWORD dwBusySince;
    bool bBusy;
    bool bTimerSet;
    // The window's thread only: drains under way (a host may pump inside a
    // handler), and the engines whose Sends went to their I/O threads since
    // those were last woken, the first of them at dwOutSince.
    unsigned nDraining;
    CSocketThreadState* pOutHead;
    DWORD dwOutSince;
    // The sockets read on this thread (under csReady), and when the
    // thread last looked whether its other messages wait (its own).
    ReadHereEntry aReadHere[kReadHereSockets];
    DWORD dwReadHereLook;
};

// The calling thread's window, made on first use; null when none can be had.
// A kind built above the engine may hold it too, for messages of its own.
ThreadWindow* AcquireThreadWindow();
// Messages from uFirst to uLast posted to a thread's window go to pfnHook on
// that thread: a kind above the engine (its tunnels live on the host's
// thread) shares the window rather than make one of its own, which would
// cost a host thread more than the rest of a tunnel. One kind at a time.
using ThreadWindowHook = void (*)(UINT uMsg, WPARAM wParam, LPARAM lParam);
void SetThreadWindowHook(UINT uFirst, UINT uLast, ThreadWindowHook pfnHook);
// A client lets go of its thread's window; the last one ends it.
void ReleaseThreadWindow(ThreadWindow* pWindow);
// I/O side, while pState has its owner: lists pState, whose queue just got
// its first block since it was last drained (the list holds a reference).
void ListForDrain(ThreadWindow* pWindow, CSocketThreadState* pState);
// I/O side, while an engine of the window has its owner: whether the
// caller must post the window its drain message (none is on its way and
// engines are listed); if so it counts as on its way.
bool WantsDrainMessage(ThreadWindow* pWindow);
// I/O side, after WantsDrainMessage: the post was refused (a full queue),
// so none is on its way; a later tell posts again.
void DrainMessageRefused(ThreadWindow* pWindow);
// The window's thread: the first engine listed on the window, off the list
// (its reference goes to the caller), or null when none is.
CSocketThreadState* TakeListedState(ThreadWindow* pWindow);
// The owner's thread, in Send: whether a send may go to the I/O thread
// rather than out at once: a drain of this thread is delivering and other
// clients' events wait, so the host has more to do than send.
bool MayQueueSend(ThreadWindow* pWindow);
// The owner's thread, after a send went to the I/O thread: inside a drain
// its thread is woken when the drain hands over (with every other one
// woken then, one wake-up per thread at most), else at once.
void ListQueuedSend(ThreadWindow* pWindow, CSocketThreadState* pState);
// I/O side, under the engine's csOwner with its owner there: whether
// hSocket may be read on the window's thread (a thread of few clients with
// room for one more); if so it is listed for it, with a reference to pState.
bool ListReadHere(ThreadWindow* pWindow, CSocketThreadState* pState, SOCKET hSocket);
// A window's list made ready, and let go of with whatever is still on it.
void InitWindowList(ThreadWindow* pWindow);
void EndWindowList(ThreadWindow* pWindow);

extern CClientList g_ClientList;
extern CRITICAL_SECTION g_csClientList;
extern LONG g_nWindowIndex;

bool RegistryAdd(CNetClient* pClient);  // false when the list could not grow
void RegistryRemove(CNetClient* pClient);

LRESULT CALLBACK NetClientWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Delivers the next event of pState's queue to its client, if the client
// is still registered and its engine still there: a connect result, an
// end, or the next piece (at most 10240 bytes) of the oldest received
// block. Each block is freed once done with. False when nothing of pState
// is left to deliver (it is then off its window's list). Owner's thread.
bool DeliverNext(CSocketThreadState* pState);
// A zeroed block from the MemoryFactory, or null.
SocketEventBlock* NewEventBlock();
// A receive's block with room for nBytes of data (the block first, then its
// data), or null when either cannot be had.
SocketEventBlock* NewDataBlock(int nBytes);
// Frees a block and its data through the MemoryFactory.
void FreeEventBlock(SocketEventBlock* pBlock);
