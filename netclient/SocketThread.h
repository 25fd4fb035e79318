// The socket engine of a CNetClient: each connect attempt runs on one of a
// few shared I/O threads (netclient/IoGroup), every outcome queued for the
// owner's event window as a SocketEventBlock.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>

class CNetClient;

struct CIoAttempt;
struct SocketEventBlock;
struct ThreadWindow;

// What the engine and its attempts share. An attempt may outlive the engine
// (the owner deletes it without waiting), so each holds a reference; so
// does its place on the list of the owner's window.
struct CSocketThreadState {
    enum {
        PIECE_SIZE = 10240,        // at most this many bytes per OnReceived
        STREAM_READ_SIZE = 65536,  // one TCP receive, handed over as pieces
        // Blocks queued before an attempt waits for the host (tiny receives
        // would otherwise pile up far more records than bytes). The queue
        // itself grows past it for what must always find a place.
        QUEUE_SLOTS = 1024,
        // Places an idle client's queue starts with: it grows when blocks
        // come faster than the host takes them.
        QUEUE_START = 8,
        // Each attempt's connect result and end block: a place for both is
        // set aside before it starts, however many attempts share the queue.
        QUEUE_RESERVED = 2,
    };
    // Bytes handed to the owner and not yet delivered: past this the attempt
    // stops receiving until the host catches up (TCP then slows the sender).
    // Sixteen receives: enough to keep a busy host fed, and small enough
    // that a host serving many clients finds much of their bytes in cache.
    // Not while the host's thread is inside Send: it cannot drain then, and
    // a peer that answers what it reads would stop reading for good.
    static const LONG kQueueByteBound = 1 << 20;

    std::atomic<LONG> nRefs{1};
    std::atomic<SOCKET> hSocket{INVALID_SOCKET};
    std::atomic<LONG> bExit{0};
    std::atomic<CNetClient*> pOwner{nullptr};
    sockaddr_in addrPeer{};
    int nMode = 1;
    // Attempts started and not yet ended, earlier ones included.
    std::atomic<LONG> nRunning{0};
    // Calls of Send in progress on the owner's thread.
    std::atomic<LONG> nSending{0};
    // Set once a post found the owner's window gone: nobody will ever
    // drain again, so attempts end instead of waiting for room.
    std::atomic<LONG> bWindowGone{0};
    // Held while Send uses hSocket and while an attempt retires it, so that a
    // Send never reaches a handle value its attempt has closed (and Windows
    // may already have handed to a new socket).
    CRITICAL_SECTION csSocket;
    // The socket an attempt is about to retire: a Send does not start on
    // it, and one waiting for room in it gives up.
    std::atomic<SOCKET> hRetiring{INVALID_SOCKET};
    // Held while an attempt posts and while the engine's destructor forgets
    // its owner: once the engine is gone nothing more reaches the window.
    CRITICAL_SECTION csOwner;
    // The owner's thread window (under csOwner, used only with an owner).
    ThreadWindow* pWindow = nullptr;
    // Next on the window's list of engines with blocks (under its csReady).
    CSocketThreadState* pNextReady = nullptr;

    // The blocks handed to the owner's thread, oldest first, in a ring that
    // grows when full. The first block after a drain emptied it lists the
    // state on the owner's window, whose drain takes the blocks. What is
    // left when the state goes is freed undelivered.
    CRITICAL_SECTION csQueue;
    SocketEventBlock** aQueue = nullptr;
    unsigned nCapacity = 0;
    unsigned nHead = 0;
    unsigned nCount = 0;
    unsigned nReserved = 0;  // places promised to attempts' own blocks
    LONG nQueuedBytes = 0;
    bool bListed = false;  // on the window's list, or in its drain's hands
    bool bWaitingRoom = false;
    // The attempts not yet ended, each on its I/O thread: woken when room
    // comes back, on Stop and when the window goes. Under csQueue.
    CIoAttempt* pAttempts = nullptr;
    // The owner's thread only: the block being delivered, out of the queue,
    // and the bytes of it delivered so far. The drain hands a window's
    // clients one piece each in turn, so a block may span several turns.
    SocketEventBlock* pDelivering = nullptr;
    int nDelivered = 0;

    // What Send handed to the I/O thread instead of sending it on the
    // owner's thread (see CSocketThread::Send): TCP bytes, or datagrams
    // each after its length (an int). Under csOut; the attempt of the
    // socket takes it all at once and sends it.
    CRITICAL_SECTION csOut;
    char* pOut = nullptr;
    unsigned nOut = 0;
    unsigned nOutCapacity = 0;
    // Bytes handed over and not yet sent, the attempt's part included:
    // while any is, a later Send goes behind them, so that order holds.
    std::atomic<LONG> nOutPending{0};
    // The owner's thread only: on its window's list of engines whose I/O
    // threads are woken when the drain hands over.
    bool bOutListed = false;
    CSocketThreadState* pNextOut = nullptr;

    // A quiet TCP connection of a host thread with few clients is read on
    // that thread, from the system's own notice (WM_SOCKET_READABLE), as a
    // plain socket would be: no I/O thread's select and post on the way.
    // hReadHere is the socket it reads, INVALID_SOCKET while its I/O thread
    // does; both sides change it under csRead, and the owner's thread reads
    // only under it. When the owner's thread gives the socket back after a
    // read that ended the connection, what the read said waits here for
    // the I/O thread, which ends it as after a read of its own.
    CRITICAL_SECTION csRead;
    std::atomic<SOCKET> hReadHere{INVALID_SOCKET};
    bool bReadHereEnded = false;
    int nReadHereResult = 0;
    int nReadHereError = 0;

    CSocketThreadState();
    ~CSocketThreadState();
    CSocketThreadState(const CSocketThreadState&) = delete;
    CSocketThreadState& operator=(const CSocketThreadState&) = delete;
    void AddRef() { ++nRefs; }
    void ReleaseRef()
    {
        if (--nRefs == 0) {
            delete this;
        }
    }
    // Sets places aside for nSlots blocks of one attempt; false when the
    // queue cannot grow to hold them.
    bool Reserve(unsigned nSlots);
    void Unreserve(unsigned nSlots);
    // Attempt side: appends a block, into a place set aside when bReserved.
    // False when there is no place and the queue cannot grow (the block is
    // not taken). *pbTell: the state must be listed on its window (its
    // drain last found the queue empty).
    bool Push(SocketEventBlock* pBlock, bool bReserved, bool* pbTell);
    // Owner side: the oldest block, or null once the queue is empty (the
    // state is then off its window's list, and the next Push lists it).
    SocketEventBlock* Pop();
    // Owner side: whether blocks are queued; when none is, the state is off
    // its window's list, as after a Pop that found none.
    bool StillQueued();
    // Owner's thread, under csSocket: hands one send over to the I/O
    // thread. False when it does not fit the bound (nothing is taken).
    bool QueueOut(const char* pData, int nLen, bool bDatagram);
    // Owner's thread: the socket's reading goes back to its I/O thread (a
    // Send that must wait cannot read meanwhile). csRead not held.
    void GiveReadingBack(HWND hWnd);
    // csRead held: as GiveReadingBack; the caller wakes the attempts.
    void GiveReadingBackLocked(HWND hWnd);
    // Whether one more receive of nBytes fits the bound.
    bool HasRoom(int nBytes) const;
    bool IsEmpty();
    // Any thread: the I/O threads of this state's attempts look at them
    // again (exit flag, room, window).
    void WakeAttempts();

private:
    bool GrowLocked(unsigned nNeeded);
};

// The start block of one attempt: four 32-bit words from the MemoryFactory,
// freed by the I/O thread as it takes the attempt up.
struct SOCKET_THREAD_PARAM {
    CSocketThreadState* pSocketThread;
    HWND hNotifyWnd;
    ULONG ulHostIP;
    ULONG nPort;
};

class CSocketThread {
public:
    explicit CSocketThread(int nMode);
    virtual ~CSocketThread();

    void SetOwner(CNetClient* pOwner, ThreadWindow* pWindow, HWND hNotifyWnd);
    int Start(ULONG ulHostIP, USHORT ushPort);
    int Send(const char* pData, int nLen);
    void Stop();
    void WaitThreadExit();
    int IsThreadQuit();

    CSocketThreadState* State() const { return m_pState; }
    SOCKET GetSocket() const
    {
        return m_pState != nullptr ? m_pState->hSocket.load(std::memory_order_acquire) : INVALID_SOCKET;
    }

private:
    void ObjectLine(const char* pszFormat, ...);

    // m_hSocket, m_bExit, m_pOwner, m_addrPeer live here; null when it could
    // not be allocated, and then no attempt ever starts.
    CSocketThreadState* m_pState;
    // An attempt was started and IsThreadQuit has not yet seen all end.
    // Start may run on the resolver's thread while the owner's thread is
    // in IsThreadQuit: both hold m_csThread.
    bool m_bStarted;
    CRITICAL_SECTION m_csThread;
    CNetClient* m_pOwner;
    HWND m_hNotifyWnd;
    int m_bShowTrace;
    int m_nMode;
};

// A trace line of the engine in pszFrame (thread id, socket, message): the
// message is formatted into a buffer of its own.
void WriteEngineLineV(const char* pszFrame, SOCKET hSocket, const char* pszFormat, va_list args);

// MemoryFactory blocks of the engine (null first argument).
void* EngineAlloc(unsigned int nBytes);
void EngineFree(void* pBlock);
