// A host built in Microsoft's ABI driving the threaded TCP client through the
// public header under stress, with peers of its own on loopback threads:
// a Send far larger than the socket buffers to a peer that echoes it, a fast
// stream into a host that spends 2 ms in each OnReceived while its own timer
// and PeekMessage loop must still get their turns, and three more connect
// attempts while 1,100 one-byte receives wait. Ends with no host-kit block
// live or freed twice.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "strand/Strand.h"
#include "HostKit.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pump.h"

// Runs its scenarios one after another on the main thread, which also has to pump messages before
// the client's events reach a host object. BigSend and StreamingKeepsTimers use a Peer, a listener
// served by its own thread, while SeveralWorkers plays the far end itself with plain sockets. The
// sent and expected streams both come from g_aPattern, so MakePattern has to run before the first
// scenario. Each scenario keeps its host object on the stack and calls Finish on the client before
// that object goes away. Check gathers the results in two counters, and main turns them into the
// exit code.
static int g_nPassed = 0;
static int g_nFailed = 0;

static void Check(bool bOk, const char* pszWhat)
{
    if (bOk) {
        ++g_nPassed;
    } else {
        ++g_nFailed;
        printf("FAIL %s\n", pszWhat);
    }
}

static unsigned long Loopback() { return inet_addr("127.0.0.1"); }

// A 64 KB pattern laid out twice: any piece of up to one period compares in one memcmp.
static const unsigned kPeriod = 65536;
static char g_aPattern[2 * kPeriod];

static void MakePattern()
{
    // The xor-shift steps map zero to zero, so the seed must not be zero: the whole pattern would
    // then be zero bytes and misplaced data would still compare equal.
    unsigned x = 2463534242u;
    for (unsigned i = 0; i < kPeriod; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Storing each byte at i and i + kPeriod lets a read of 65536 bytes start at any offset
        // below kPeriod. Starting at 65535 it ends at index 131070, still inside the 131072 bytes.
        g_aPattern[i] = g_aPattern[i + kPeriod] = static_cast<char>(x);
    }
}

// Checks each piece against the pattern as it comes; may spend time in each.
class StreamHost : public INetEventHandler {
public:
    StreamHost() : nSuccess(0), nClosed(0), nBytes(0), nMaxPiece(0), bSame(true), bOffThread(false), dwBusyMs(0)
    {
        // The constructing thread becomes the one OnReceived is compared with, so construct the
        // host on the thread that will pump.
        dwThread = GetCurrentThreadId();
    }
    int Initialize() { return 1; }
    int OnConnectSuccess() { ++nSuccess; return 1; }
    int OnConnectFail(int) { return 1; }
    int OnReceived(const char* pData, int nLen)
    {
        bOffThread = bOffThread || GetCurrentThreadId() != dwThread;
        if (nLen > nMaxPiece) nMaxPiece = nLen;
        // nBytes still holds the stream position from before this piece: after 70000 bytes the
        // compare starts at offset 4464. A piece may be at most kPeriod long, or the compare could
        // run past the doubled pattern. The length test stands before memcmp so that zero or a
        // negative length counts as a mismatch and is never used as a size. Once false, bSame
        // stays false.
        bSame = bSame && nLen > 0 && memcmp(pData, g_aPattern + nBytes % kPeriod, static_cast<size_t>(nLen)) == 0;
        nBytes += static_cast<unsigned long long>(nLen);
        if (dwBusyMs > 0) Sleep(dwBusyMs);
        return 1;
    }
    int OnClosed(int) { ++nClosed; return 1; }

    int nSuccess, nClosed;
    unsigned long long nBytes;
    int nMaxPiece;
    bool bSame, bOffThread;
    DWORD dwBusyMs, dwThread;
};

// Pumps until IsThreadQuit gives 1 or 10 seconds pass, and releases in both cases. Pumping can
// still bring events to the host object, so that object must outlive this call.
static void Finish(INetSocket* pSocket)
{
    pSocket->Disconnect();
    struct Quit {
        static bool Done(void* p) { return static_cast<INetSocket*>(p)->IsThreadQuit() == 1; }
    };
    strandtest::PumpWhileNot(&Quit::Done, pSocket, 10000);
    pSocket->Release();
}

static SOCKET AcceptWithin(SOCKET hListen, DWORD dwMs)
{
    fd_set r;
    FD_ZERO(&r);
    FD_SET(hListen, &r);
    timeval tv = {static_cast<long>(dwMs / 1000), static_cast<long>((dwMs % 1000) * 1000)};
    // Winsock ignores select's first argument. A timeout gives 0 and an error gives -1, and both
    // come back as INVALID_SOCKET.
    if (select(0, &r, 0, 0, &tv) != 1) return INVALID_SOCKET;
    return accept(hListen, 0, 0);
}

// ---- peers on threads of their own ----

struct Peer {
    SOCKET hListen;
    volatile LONG hConn;  // the accepted socket, INVALID_SOCKET once closed
    volatile LONG bStop;
    HANDLE hThread;
};

// Called by the peer's own thread and by StopPeer, in either order. The exchange hands the socket
// to one of them and INVALID_SOCKET to the other, so it is closed once and a handle value that
// Windows has given out again is not closed by mistake.
static void ClosePeerConn(Peer* pPeer)
{
    SOCKET s = static_cast<SOCKET>(InterlockedExchange(&pPeer->hConn, static_cast<LONG>(INVALID_SOCKET)));
    if (s != INVALID_SOCKET) {
        // A reset: a send blocked on either side fails.
        linger hard = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
        shutdown(s, SD_BOTH);
        closesocket(s);
    }
}

// Reads and writes back with blocking calls: no reading while an answer waits.
static DWORD WINAPI EchoPeer(LPVOID p)
{
    Peer* pPeer = static_cast<Peer*>(p);
    SOCKET s = AcceptWithin(pPeer->hListen, 20000);
    if (s == INVALID_SOCKET) return 0;
    // Published before the loop so that StopPeer can close the socket from the main thread. bStop
    // is read only between passes, so closing is what frees a recv or send that blocks.
    InterlockedExchange(&pPeer->hConn, static_cast<LONG>(s));
    // Static, so the 64 KB stay off the thread's stack, but every EchoPeer thread shares them: run
    // only one at a time.
    static char aBuf[65536];
    bool bOk = true;
    while (bOk && !pPeer->bStop) {
        int n = recv(s, aBuf, sizeof(aBuf), 0);
        bOk = n > 0;
        // send may take less than it was offered. If it takes 40000 of 65536 bytes, the next call
        // sends the other 25536 from offset 40000.
        for (int nOff = 0; bOk && nOff < n;) {
            int k = send(s, aBuf + nOff, n - nOff, 0);
            bOk = k > 0;
            nOff += k;
        }
    }
    ClosePeerConn(pPeer);
    return 0;
}

// Sends the pattern as fast as the socket takes it until told to stop.
static DWORD WINAPI StreamPeer(LPVOID p)
{
    Peer* pPeer = static_cast<Peer*>(p);
    SOCKET s = AcceptWithin(pPeer->hListen, 20000);
    if (s == INVALID_SOCKET) return 0;
    InterlockedExchange(&pPeer->hConn, static_cast<LONG>(s));
    unsigned long long nSent = 0;
    while (!pPeer->bStop) {
        // Offers a full period from any position, which the doubled pattern allows. nSent grows by
        // what was taken, so after a send of 1000 bytes the next one starts at offset 1000 and the
        // stream has no gap.
        int k = send(s, g_aPattern + nSent % kPeriod, static_cast<int>(kPeriod), 0);
        if (k <= 0) break;
        nSent += static_cast<unsigned long long>(k);
    }
    ClosePeerConn(pPeer);
    return 0;
}

// The listener and every field are set before the thread starts, because the thread reads them at
// once. The Peer must stay in place until StopPeer has waited for that thread.
static void StartPeer(Peer* pPeer, LPTHREAD_START_ROUTINE pfnRun, unsigned short* pPort)
{
    pPeer->hListen = strandtest::ListenLoopback(SOCK_STREAM, pPort, 16);
    pPeer->hConn = static_cast<LONG>(INVALID_SOCKET);
    pPeer->bStop = 0;
    pPeer->hThread = CreateThread(0, 0, pfnRun, pPeer, 0, 0);
}

static void StopPeer(Peer* pPeer)
{
    // Set before the socket is closed. A thread that publishes its connection just after
    // ClosePeerConn found none then sees bStop before its first recv or send, and closes the
    // socket itself.
    InterlockedExchange(&pPeer->bStop, 1);
    ClosePeerConn(pPeer);
    WaitForSingleObject(pPeer->hThread, 20000);
    CloseHandle(pPeer->hThread);
    closesocket(pPeer->hListen);
}

// Ends the run as failed unless disarmed in time.
struct Watchdog {
    HANDLE hDisarm;
    Peer* pPeer;
    DWORD dwMs;
    volatile LONG bFired;
};

static DWORD WINAPI WatchdogRun(LPVOID p)
{
    Watchdog* pDog = static_cast<Watchdog*>(p);
    if (WaitForSingleObject(pDog->hDisarm, pDog->dwMs) == WAIT_TIMEOUT) {
        // A hung Send cannot be made to come back: the run ends as failed.
        InterlockedExchange(&pDog->bFired, 1);
        printf("FAIL big send: Send to an echoing peer never returned\n");
        // TerminateProcess does not flush the C runtime's buffers, so without this the FAIL line
        // could be lost when output goes to a pipe or file.
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    return 0;
}

// ---- the three runs ----

struct StreamWait {
    StreamHost* pHost;
    unsigned long long nWant;
    static bool Done(void* p)
    {
        StreamWait* w = static_cast<StreamWait*>(p);
        // A close ends the wait too, so a lost connection shows in the checks at once and not
        // after the full time limit.
        return w->pHost->nBytes >= w->nWant || w->pHost->nClosed > 0;
    }
};

static bool Connected(void* p) { return static_cast<StreamHost*>(p)->nSuccess > 0; }

static void BigSend(unsigned nTotal)
{
    char szWhat[160];
    Peer peer;
    unsigned short ushPort = 0;
    StartPeer(&peer, &EchoPeer, &ushPort);
    StreamHost host;
    INetSocket* pSocket = CreateObject(OBJTYPE_TCP_CLIENT);
    Check(pSocket != 0 && pSocket->Create(0, &host) == 1 && pSocket->Connect(Loopback(), ushPort) == 1 &&
              strandtest::PumpWhileNot(&Connected, &host, 10000),
          "big send: connected to the echo peer");
    char* pData = static_cast<char*>(malloc(nTotal));
    // Copies whole periods, so nTotal must be a multiple of 65536: 16 MB is 256 copies, while
    // 100000 would write 131072 bytes.
    for (unsigned nOff = 0; nOff < nTotal; nOff += kPeriod) memcpy(pData + nOff, g_aPattern, kPeriod);
    Watchdog dog = {CreateEventA(0, TRUE, FALSE, 0), &peer, 60000, 0};
    HANDLE hDog = CreateThread(0, 0, &WatchdogRun, &dog, 0, 0);
    // This thread cannot pump while it is inside Send, and EchoPeer stops reading whenever its
    // echo is not taken. A client that left the echo unread until the host pumped could block here
    // as soon as the socket buffers were full.
    int nSent = pSocket != 0 ? pSocket->Send(pData, static_cast<int>(nTotal)) : 0;
    SetEvent(dog.hDisarm);
    // The watchdog thread reads dog from this stack frame, so it must have ended before the event
    // is closed and the function returns. After this wait bFired no longer changes.
    WaitForSingleObject(hDog, INFINITE);
    CloseHandle(hDog);
    CloseHandle(dog.hDisarm);
    sprintf(szWhat, "big send: Send of %u MB returns 1 without waiting for the host", nTotal >> 20);
    Check(nSent == 1 && dog.bFired == 0, szWhat);
    StreamWait wait = {&host, nTotal};
    strandtest::PumpWhileNot(&StreamWait::Done, &wait, 60000);
    sprintf(szWhat, "big send: all %u MB echoed back exact, in order, in pieces of at most 10240 on the host's thread",
            nTotal >> 20);
    Check(host.nBytes == nTotal && host.bSame && host.nClosed == 0 && host.nMaxPiece <= 10240 && !host.bOffThread, szWhat);
    if (pSocket != 0) Finish(pSocket);
    free(pData);
    StopPeer(&peer);
}

struct LoopCounts {
    int nTicks, nEmpties;
};

static LoopCounts HostLoop(UINT_PTR uTimer, DWORD dwMs)
{
    LoopCounts counts = {0, 0};
    DWORD dwStart = GetTickCount();
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 32 ms.
    while (GetTickCount() - dwStart < dwMs) {
        MSG msg;
        bool bCut = false;
        while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER && msg.hwnd == 0 && msg.wParam == uTimer) ++counts.nTicks;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            // Without this test a stream that refills the queue as fast as it is emptied would
            // keep the inner loop going past dwMs. A pass cut short here is not counted as an
            // empty queue.
            if (GetTickCount() - dwStart >= dwMs) {
                bCut = true;
                break;
            }
        }
        counts.nEmpties += bCut ? 0 : 1;
        MsgWaitForMultipleObjects(0, 0, FALSE, 20, QS_ALLINPUT);
    }
    return counts;
}

static void StreamingKeepsTimers()
{
    // With no window the messages carry a null hwnd, and the returned id is the value HostLoop
    // looks for in wParam.
    UINT_PTR uTimer = SetTimer(0, 0, 100, 0);
    LoopCounts idle = HostLoop(uTimer, 1500);
    Peer peer;
    unsigned short ushPort = 0;
    StartPeer(&peer, &StreamPeer, &ushPort);
    StreamHost host;
    host.dwBusyMs = 2;
    INetSocket* pSocket = CreateObject(OBJTYPE_TCP_CLIENT);
    Check(pSocket != 0 && pSocket->Create(0, &host) == 1 && pSocket->Connect(Loopback(), ushPort) == 1,
          "streaming: connect started");
    // (A pump that runs until the queue is empty would never come back if
    // the drain did not step aside.)
    HostLoop(uTimer, 1000);
    // The counts of the loop just before are dropped, so these cover a stream that has had a
    // second to connect and get going.
    LoopCounts busy = HostLoop(uTimer, 3000);
    KillTimer(0, uTimer);
    printf("streaming: thread timer %d ticks in 1.5 s idle, %d in 3 s streaming; queue empty %d times\n", idle.nTicks,
           busy.nTicks, busy.nEmpties);
    Check(busy.nTicks * 2 >= idle.nTicks, "streaming: the host's timer keeps at least half its idle rate");
    // 15 empty passes in 3 seconds make 5 a second.
    Check(busy.nEmpties >= 15, "streaming: a PeekMessage loop finds the queue empty at least 5 times a second");
    Check(host.nBytes > (4u << 20) && host.bSame && host.nMaxPiece <= 10240 && !host.bOffThread && host.nClosed == 0,
          "streaming: the stream goes on exact, in pieces of at most 10240 on the host's thread");
    if (pSocket != 0) Finish(pSocket);
    StopPeer(&peer);
}

class ByteHost : public INetEventHandler {
public:
    ByteHost() : nSuccess(0), nClosed(0), nLen(0) {}
    int Initialize() { return 1; }
    int OnConnectSuccess() { ++nSuccess; return 1; }
    int OnConnectFail(int) { return 1; }
    int OnReceived(const char* pData, int n)
    {
        // The buffer has room for 415 bytes beyond the 1,121 expected, so duplicates show up as a
        // larger nLen. Bytes past 1536 are dropped.
        for (int i = 0; i < n && nLen < static_cast<int>(sizeof(aData)); ++i) aData[nLen++] = pData[i];
        return 1;
    }
    int OnClosed(int) { ++nClosed; return 1; }
    int nSuccess, nClosed, nLen;
    char aData[1536];
};

struct ByteWait {
    ByteHost* pHost;
    int nWant;
    static bool Done(void* p)
    {
        ByteWait* w = static_cast<ByteWait*>(p);
        return w->pHost->nLen >= w->nWant && w->pHost->nSuccess >= 4;
    }
};

static bool FirstConnect(void* p) { return static_cast<ByteHost*>(p)->nSuccess > 0; }

// One thread is both the client's host and the far end of all four connections. The first
// connection carries lower-case letters and the later ones carry separate sets of capitals, so
// each byte in the shared buffer shows which connection it came by. Order is checked within a
// connection, not between them.
static void SeveralWorkers()
{
    unsigned short ushPort = 0;
    SOCKET hListen = strandtest::ListenLoopback(SOCK_STREAM, &ushPort, 16);
    ByteHost host;
    INetSocket* pSocket = CreateObject(OBJTYPE_TCP_CLIENT);
    bool bUp = pSocket != 0 && pSocket->Create(0, &host) == 1 && pSocket->Connect(Loopback(), ushPort) == 1;
    SOCKET hFirst = bUp ? AcceptWithin(hListen, 10000) : INVALID_SOCKET;
    bUp = hFirst != INVALID_SOCKET && strandtest::PumpWhileNot(&FirstConnect, &host, 10000);
    Check(bUp, "several workers: first connection open");
    if (!bUp) {
        if (pSocket != 0) Finish(pSocket);
        closesocket(hListen);
        return;
    }
    // Turns off the joining of small writes. Together with the 1 ms sleeps this lets the bytes
    // travel one at a time and not as a few larger pieces.
    BOOL bNoDelay = TRUE;
    setsockopt(hFirst, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
    // 1,100 one-byte receives wait while this thread does not pump.
    for (int i = 0; i < 1100; ++i) {
        char b = static_cast<char>('a' + i % 26);
        send(hFirst, &b, 1, 0);
        Sleep(1);
    }
    Sleep(300);
    static const char* const apszTexts[] = {"ABCDEFG", "HIJKLMN", "OPQRSTU"};
    SOCKET ahMore[3];
    for (int k = 0; k < 3; ++k) {
        // Nothing pumps between these attempts, so accept shows only that the TCP connection was
        // made. The OnConnectSuccess calls are counted after the pumping further down.
        int nOk = pSocket->Connect(Loopback(), ushPort);
        ahMore[k] = AcceptWithin(hListen, 10000);
        Check(nOk == 1 && ahMore[k] != INVALID_SOCKET, "several workers: one more attempt connects");
    }
    Sleep(300);
    for (int k = 0; k < 3; ++k) {
        for (const char* p = apszTexts[k]; *p != 0 && ahMore[k] != INVALID_SOCKET; ++p) {
            send(ahMore[k], p, 1, 0);
            Sleep(1);
        }
    }
    // Three texts of seven letters add 21 bytes to the first 1,100.
    ByteWait wait = {&host, 1100 + 21};
    strandtest::PumpWhileNot(&ByteWait::Done, &wait, 15000);
    // Pumps on after the target is met, so that a duplicate byte or a late close still reaches the
    // exact checks below.
    strandtest::PumpWhileNot(0, 0, 100);
    char aLower[1200];
    char aUpper[3][16];
    int nLower = 0, anUpper[3] = {0, 0, 0};
    for (int i = 0; i < host.nLen; ++i) {
        char ch = host.aData[i];
        if (ch >= 'a' && ch <= 'z' && nLower < static_cast<int>(sizeof(aLower))) aLower[nLower++] = ch;
        for (int k = 0; k < 3; ++k) {
            // Stopping at 15 leaves the last of the 16 places for the terminator that strcmp
            // needs.
            if (strchr(apszTexts[k], ch) != 0 && anUpper[k] < 15) aUpper[k][anUpper[k]++] = ch;
        }
    }
    // aLower holds up to 1200, so extra letters make the count differ from 1100 and are not hidden
    // by the limit.
    bool bFirstInOrder = nLower == 1100;
    for (int i = 0; bFirstInOrder && i < 1100; ++i) bFirstInOrder = aLower[i] == 'a' + i % 26;
    bool bOthersInOrder = true;
    for (int k = 0; k < 3; ++k) {
        aUpper[k][anUpper[k]] = 0;
        bOthersInOrder = bOthersInOrder && strcmp(aUpper[k], apszTexts[k]) == 0;
    }
    Check(host.nLen == 1100 + 21, "several workers: every byte arrives once");
    Check(bFirstInOrder, "several workers: the first connection's 1,100 bytes in order");
    Check(bOthersInOrder, "several workers: each later connection's bytes in order");
    Check(host.nSuccess == 4 && host.nClosed == 0, "several workers: four OnConnectSuccess, no OnClosed");
    Finish(pSocket);
    closesocket(hFirst);
    for (int k = 0; k < 3; ++k) {
        if (ahMore[k] != INVALID_SOCKET) closesocket(ahMore[k]);
    }
    closesocket(hListen);
}

int main()
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    MakePattern();
    BigSend(16u << 20);
    BigSend(64u << 20);
    StreamingKeepsTimers();
    SeveralWorkers();
    // Gives messages still in the queue a last chance to be handled before the blocks are counted.
    strandtest::PumpWhileNot(0, 0, 300);
    WSACleanup();
    Check(ObjhostLiveBlocks() == 0 && ObjhostBadFrees() == 0 && ObjhostOverruns() == 0, "no host-kit block live or freed twice");
    printf("%d passed, %d failed\n", g_nPassed, g_nFailed);
    return g_nFailed == 0 ? 0 : 1;
}
