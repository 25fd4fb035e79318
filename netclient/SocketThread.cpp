#include "netclient/SocketThread.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "diag/DebugLog.h"
#include "host/HostServices.h"
#include "netclient/ClientRegistry.h"
#include "netclient/IoGroup.h"

namespace {

// "ERROR:『CSocketThread』 ThreaID=[0x%x], hSocket=[%u] %s"
const char kObjectFrame[] = "ERROR:\xA1\xBA" "CSocketThread\xA1\xBB ThreaID=[0x%x], hSocket=[%u] %s";

// Waits until the socket takes more bytes, for at most the slice given: the
// engine's sockets never block, and Send keeps the blocking call's meaning.
void WaitWritable(SOCKET hSocket, long lMicroseconds)
{
    fd_set wr;
    fd_set ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(hSocket, &wr);
    FD_SET(hSocket, &ex);
    timeval tv{0, lMicroseconds};
    select(0, nullptr, &wr, &ex, &tv);
}

// A Send handed to the I/O thread: at most this much in one call, and in
// all while the I/O thread has not sent it. Bigger ones go on the owner's
// thread as before, once what was handed over has gone.
const int kOutLargest = 16384;
const LONG kOutBound = 65536;

}  // namespace

void* EngineAlloc(unsigned int nBytes)
{
    IMemoryFactory* pMemory = GetMemoryFactory();
    return pMemory != nullptr ? pMemory->Alloc(nullptr, nBytes) : nullptr;
}

void WriteEngineLineV(const char* pszFrame, SOCKET hSocket, const char* pszFormat, va_list args)
{
    char szMessage[DEBUG_LINE_SIZE];
    FormatDebugMessageV(szMessage, pszFormat, args);
    WriteDebugLine(pszFrame, GetCurrentThreadId(), static_cast<unsigned>(hSocket), szMessage);
}

void EngineFree(void* pBlock)
{
    IMemoryFactory* pMemory = GetMemoryFactory();
    if (pMemory != nullptr && pBlock != nullptr) {
        pMemory->Free(pBlock);
    }
}

CSocketThreadState::CSocketThreadState()
{
    InitializeCriticalSection(&csSocket);
    InitializeCriticalSection(&csOwner);
    InitializeCriticalSection(&csQueue);
    InitializeCriticalSection(&csOut);
    InitializeCriticalSection(&csRead);
    aQueue = new (std::nothrow) SocketEventBlock*[QUEUE_START];
    nCapacity = aQueue != nullptr ? static_cast<unsigned>(QUEUE_START) : 0;
}

CSocketThreadState::~CSocketThreadState()
{
    while (SocketEventBlock* pBlock = Pop()) {
        FreeEventBlock(pBlock);
    }
    if (pDelivering != nullptr) {
        FreeEventBlock(pDelivering);
    }
    delete[] aQueue;
    free(pOut);
    DeleteCriticalSection(&csRead);
    DeleteCriticalSection(&csOut);
    DeleteCriticalSection(&csQueue);
    DeleteCriticalSection(&csOwner);
    DeleteCriticalSection(&csSocket);
}

bool CSocketThreadState::HasRoom(int nBytes) const
{
    if (nSending.load() != 0) {
        return true;
    }
    return nQueuedBytes + nBytes <= kQueueByteBound && nCount + nReserved + 1 <= static_cast<unsigned>(QUEUE_SLOTS);
}

bool CSocketThreadState::QueueOut(const char* pData, int nLen, bool bDatagram)
{
    const unsigned nRecord = static_cast<unsigned>(nLen) + (bDatagram ? sizeof(int) : 0);
    if (nLen < 0 || nLen > kOutLargest || nOutPending.load() + static_cast<LONG>(nRecord) > kOutBound) {
        return false;
    }
    EnterCriticalSection(&csOut);
    bool bTaken = true;
    if (nOut + nRecord > nOutCapacity) {
        unsigned nNew = nOutCapacity != 0 ? nOutCapacity : 512;
        while (nNew < nOut + nRecord) {
            nNew *= 2;
        }
        char* pGrown = static_cast<char*>(realloc(pOut, nNew));
        if (pGrown != nullptr) {
            pOut = pGrown;
            nOutCapacity = nNew;
        } else {
            bTaken = false;
        }
    }
    if (bTaken) {
        if (bDatagram) {
            memcpy(pOut + nOut, &nLen, sizeof(int));
        }
        memcpy(pOut + nOut + (nRecord - static_cast<unsigned>(nLen)), pData, static_cast<size_t>(nLen));
        nOut += nRecord;
        nOutPending += static_cast<LONG>(nRecord);
    }
    LeaveCriticalSection(&csOut);
    return bTaken;
}

void CSocketThreadState::GiveReadingBackLocked(HWND hWnd)
{
    const SOCKET hSocket = hReadHere.load();
    if (hSocket != INVALID_SOCKET) {
        hReadHere.store(INVALID_SOCKET);
        // Notices already posted find the socket no longer read there.
        WSAAsyncSelect(hSocket, hWnd, 0, 0);
    }
}

void CSocketThreadState::GiveReadingBack(HWND hWnd)
{
    if (hReadHere.load() == INVALID_SOCKET) {
        return;
    }
    EnterCriticalSection(&csRead);
    GiveReadingBackLocked(hWnd);
    LeaveCriticalSection(&csRead);
    WakeAttempts();
}

bool CSocketThreadState::IsEmpty()
{
    EnterCriticalSection(&csQueue);
    bool bEmpty = nCount == 0;
    LeaveCriticalSection(&csQueue);
    return bEmpty;
}

bool CSocketThreadState::GrowLocked(unsigned nNeeded)
{
    if (nNeeded <= nCapacity) {
        return true;
    }
    unsigned nNew = nCapacity != 0 ? nCapacity : static_cast<unsigned>(QUEUE_START);
    while (nNew < nNeeded) {
        if (nNew > 0x10000000u) {
            return false;
        }
        nNew *= 2;
    }
    SocketEventBlock** aNew = new (std::nothrow) SocketEventBlock*[nNew];
    if (aNew == nullptr) {
        return false;
    }
    for (unsigned i = 0; i < nCount; ++i) {
        aNew[i] = aQueue[(nHead + i) % nCapacity];
    }
    delete[] aQueue;
    aQueue = aNew;
    nCapacity = nNew;
    nHead = 0;
    return true;
}

bool CSocketThreadState::Reserve(unsigned nSlots)
{
    EnterCriticalSection(&csQueue);
    bool bDone = GrowLocked(nCount + nReserved + nSlots);
    if (bDone) {
        nReserved += nSlots;
    }
    LeaveCriticalSection(&csQueue);
    return bDone;
}

void CSocketThreadState::Unreserve(unsigned nSlots)
{
    EnterCriticalSection(&csQueue);
    nReserved -= nSlots <= nReserved ? nSlots : nReserved;
    LeaveCriticalSection(&csQueue);
}

bool CSocketThreadState::Push(SocketEventBlock* pBlock, bool bReserved, bool* pbTell)
{
    EnterCriticalSection(&csQueue);
    if (bReserved && nReserved > 0) {
        --nReserved;
    } else if (!GrowLocked(nCount + nReserved + 1)) {
        LeaveCriticalSection(&csQueue);
        *pbTell = false;
        return false;
    }
    aQueue[(nHead + nCount) % nCapacity] = pBlock;
    ++nCount;
    nQueuedBytes += pBlock->nDataLen;
    bool bTell = !bListed;
    bListed = true;
    LeaveCriticalSection(&csQueue);
    *pbTell = bTell;
    return true;
}

SocketEventBlock* CSocketThreadState::Pop()
{
    EnterCriticalSection(&csQueue);
    SocketEventBlock* pBlock = nullptr;
    if (nCount == 0) {
        bListed = false;
    } else {
        pBlock = aQueue[nHead];
        nHead = (nHead + 1) % nCapacity;
        --nCount;
        nQueuedBytes -= pBlock->nDataLen;
        // Wake an attempt held back by the bound only once half of it is
        // free: each wake-up is a round trip, and it buys several receives.
        if (bWaitingRoom && nQueuedBytes <= kQueueByteBound / 2 && nCount <= QUEUE_SLOTS / 2) {
            bWaitingRoom = false;
            IoWakeAttemptsLocked(this);
        }
    }
    LeaveCriticalSection(&csQueue);
    return pBlock;
}

bool CSocketThreadState::StillQueued()
{
    EnterCriticalSection(&csQueue);
    bool bQueued = nCount != 0;
    if (!bQueued) {
        bListed = false;
    }
    LeaveCriticalSection(&csQueue);
    return bQueued;
}

void CSocketThreadState::WakeAttempts()
{
    EnterCriticalSection(&csQueue);
    IoWakeAttemptsLocked(this);
    LeaveCriticalSection(&csQueue);
}

CSocketThread::CSocketThread(int nMode)
    : m_pState(new (std::nothrow) CSocketThreadState), m_bStarted(false), m_pOwner(nullptr), m_hNotifyWnd(nullptr),
      m_bShowTrace(0), m_nMode(nMode)
{
    InitializeCriticalSection(&m_csThread);
    if (m_pState != nullptr) {
        m_pState->nMode = nMode;
    }
    m_bShowTrace = ReadDebugSwitch("TCPCLIENT", "ShowTraceInfo");
}

CSocketThread::~CSocketThread()
{
    if (m_pState != nullptr) {
        // An attempt still running keeps the shared state alive; from now on
        // it frees its blocks instead of posting them to a window that is
        // going. The owner goes before Stop wakes the attempt, or the end
        // block of the connection being stopped could still be posted.
        EnterCriticalSection(&m_pState->csOwner);
        m_pState->pOwner.store(nullptr);
        LeaveCriticalSection(&m_pState->csOwner);
    }
    Stop();
    if (m_pState != nullptr) {
        // The window is the thread's, not this engine's: what waits in the
        // queue is freed now, not when the message for it comes.
        while (SocketEventBlock* pBlock = m_pState->Pop()) {
            FreeEventBlock(pBlock);
        }
        m_pState->ReleaseRef();
    }
    DeleteCriticalSection(&m_csThread);
}

void CSocketThread::ObjectLine(const char* pszFormat, ...)
{
    if (!m_bShowTrace) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    WriteEngineLineV(kObjectFrame, GetSocket(), pszFormat, args);
    va_end(args);
}

void CSocketThread::SetOwner(CNetClient* pOwner, ThreadWindow* pWindow, HWND hNotifyWnd)
{
    m_pOwner = pOwner;
    if (m_pState != nullptr) {
        EnterCriticalSection(&m_pState->csOwner);
        m_pState->pWindow = pWindow;
        m_pState->pOwner.store(pOwner);
        LeaveCriticalSection(&m_pState->csOwner);
    }
    m_hNotifyWnd = hNotifyWnd;
}

int CSocketThread::Start(ULONG ulHostIP, USHORT ushPort)
{
    if (ulHostIP == 0) {
        return 0;
    }
    auto* pParam = m_pState != nullptr ? static_cast<SOCKET_THREAD_PARAM*>(EngineAlloc(sizeof(SOCKET_THREAD_PARAM))) : nullptr;
    bool bReserved = pParam != nullptr && m_pState->Reserve(CSocketThreadState::QUEUE_RESERVED);
    bool bStarted = false;
    if (bReserved) {
        pParam->pSocketThread = m_pState;
        pParam->hNotifyWnd = m_hNotifyWnd;
        pParam->ulHostIP = ulHostIP;
        pParam->nPort = ushPort;
        // The attempt's reference; it gives it back as it ends.
        m_pState->AddRef();
        ++m_pState->nRunning;
        EnterCriticalSection(&m_csThread);
        m_bStarted = true;
        LeaveCriticalSection(&m_csThread);
        // What an attempt needs beside memory: a place on an I/O thread (a
        // new one needs a thread and the address space for it).
        bStarted = IoStartAttempt(pParam);
        if (!bStarted) {
            --m_pState->nRunning;
            m_pState->ReleaseRef();
            m_pState->Unreserve(CSocketThreadState::QUEUE_RESERVED);
        }
    }
    if (!bStarted) {
        EngineFree(pParam);
        // Nothing will ever answer this attempt: say so through the window
        // as an attempt refused for want of resources (memory, a place on
        // an I/O thread), so the owner is not left waiting.
        if (m_hNotifyWnd != nullptr && m_pState != nullptr) {
            m_pState->AddRef();
            if (!PostMessageA(m_hNotifyWnd, WM_SOCKET_START_FAILED, reinterpret_cast<WPARAM>(m_pState), WSAENOBUFS)) {
                m_pState->ReleaseRef();
            }
        }
    }
    return 1;
}

int CSocketThread::Send(const char* pData, int nLen)
{
    if (m_pState == nullptr) {
        return 0;
    }
    EnterCriticalSection(&m_pState->csSocket);
    SOCKET hSocket = m_pState->hSocket.load(std::memory_order_acquire);
    if (hSocket == INVALID_SOCKET || m_pState->bExit.load() == 1 || hSocket == m_pState->hRetiring.load()) {
        LeaveCriticalSection(&m_pState->csSocket);
        return 0;
    }
    int nSent;
    // Inside a drain with other clients' events waiting (a host answering
    // many clients), a small send goes to the I/O thread, which sends it
    // beside its receives: the host's thread then spends no system call on
    // it, and the threads' sends run side by side. Bytes handed over keep
    // their place: what comes after them goes after them.
    const bool bDatagram = m_nMode != 1;
    bool bQueued = false;
    if ((nLen > 0 || bDatagram) && (m_pState->nOutPending.load() > 0 || MayQueueSend(m_pState->pWindow))) {
        bQueued = m_pState->QueueOut(pData, nLen, bDatagram);
        if (bQueued) {
            ListQueuedSend(m_pState->pWindow, m_pState);
        } else {
            // Too big to hand over, or past the bound: what was handed over
            // goes first.
            while (m_pState->nOutPending.load() > 0 && m_pState->hRetiring.load() != hSocket) {
                m_pState->WakeAttempts();
                Sleep(1);
            }
        }
    }
    if (bQueued) {
        nSent = nLen;
    } else if (m_pState->nOutPending.load() > 0) {
        nSent = SOCKET_ERROR;  // retiring before what was handed over went
    } else if (m_nMode == 1) {
        // The host cannot drain while it is in here: an attempt held at the
        // bound would leave an answering peer unread, and this send with it.
        ++m_pState->nSending;
        // An attempt that found no room before the count rose waits: wake
        // it. (One that looks after it finds room; no wake-up is lost.)
        EnterCriticalSection(&m_pState->csQueue);
        if (m_pState->bWaitingRoom) {
            m_pState->bWaitingRoom = false;
            IoWakeAttemptsLocked(m_pState);
        }
        LeaveCriticalSection(&m_pState->csQueue);
        // The socket never blocks (its I/O thread serves many): all of it
        // goes, as with a blocking send, or the error that stopped it.
        nSent = 0;
        while (nSent < nLen || nLen == 0) {
            int nDone = send(hSocket, pData + nSent, nLen - nSent, 0);
            if (nDone == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK && m_pState->hRetiring.load() != hSocket) {
                // While this thread waits here, an answering peer must still
                // be read: its I/O thread does it.
                m_pState->GiveReadingBack(m_hNotifyWnd);
                WaitWritable(hSocket, 50000);
                continue;
            }
            if (nDone == SOCKET_ERROR) {
                nSent = SOCKET_ERROR;
                break;
            }
            nSent += nDone;
            if (nLen == 0) {
                break;
            }
        }
        --m_pState->nSending;
    } else {
        for (;;) {
            nSent = sendto(hSocket, pData, nLen, 0, reinterpret_cast<const sockaddr*>(&m_pState->addrPeer), sizeof(sockaddr_in));
            if (nSent != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK || m_pState->hRetiring.load() == hSocket) {
                break;
            }
            WaitWritable(hSocket, 50000);
        }
    }
    LeaveCriticalSection(&m_pState->csSocket);
    // "CSocketThread::Send 向 Sokcet = %d 发送数据 nSendLen =%d, 应发数据为 nLen =%d\n"
    ObjectLine("CSocketThread::Send \xCF\xF2 Sokcet = %d \xB7\xA2\xCB\xCD\xCA\xFD\xBE\xDD nSendLen =%d, "
               "\xD3\xA6\xB7\xA2\xCA\xFD\xBE\xDD\xCE\xAA nLen =%d\n",
               static_cast<int>(hSocket), nSent, nLen);
    return nSent == nLen ? 1 : 0;
}

void CSocketThread::Stop()
{
    if (m_pState == nullptr) {
        return;
    }
    m_pState->bExit.store(1);
    m_pState->WakeAttempts();
    WaitThreadExit();
}

void CSocketThread::WaitThreadExit()
{
    ObjectLine("CSocketThread begin to WaitThreadExit");
    IsThreadQuit();
    ObjectLine("CSocketThread WaitThreadExit end");
}

int CSocketThread::IsThreadQuit()
{
    ObjectLine("CSocketThread begin to IsThreadQuit");
    EnterCriticalSection(&m_csThread);
    // Every attempt counts, earlier ones too: a host must not release and
    // unload while any of them runs.
    bool bEnded = m_pState == nullptr || m_pState->nRunning.load() == 0;
    if (bEnded && m_bStarted) {
        ObjectLine("CSocketThread  WaitForSingleObject ok, thread quit");
        m_bStarted = false;
    }
    LeaveCriticalSection(&m_csThread);
    ObjectLine("CSocketThread begin to IsThreadQuit");
    return bEnded ? 1 : 0;
}
