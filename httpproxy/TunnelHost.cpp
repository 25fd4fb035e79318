/*
 * Passes connection events on to a handler and limits how long a handshake may take. Each Fire
 * method returns whether its caller may go on, judged by a watch held across the callback. The
 * timers are windowless Win32 ones that carry no owner pointer, so every CHandshakeTimer links
 * itself into one global list and TimerProc finds it there by timer and thread id. Arm starts both
 * limits, Heard moves only the silence limit on, and Stop or destruction ends the wait. Ticks
 * arrive as messages, so the thread that calls Arm must run a message loop.
 */
#include "httpproxy/TunnelHost.h"

#include "module/NoThrow.h"

// False only when the watch reports a release during the callback; with no socket or no handler
// nothing is called and the answer is true. The result comes from the local watch, and no member
// is read after the callback.
bool CTunnelHost::FireOnConnectSuccess(bool bHaveSocket)
{
    if (!bHaveSocket || m_pHandler == nullptr) {
        return true;
    }
    CReleaseWatch watch(m_pWatch);
    m_pHandler->OnConnectSuccess();
    return !watch.Released();
}

bool CTunnelHost::FireOnConnectFail(bool bHaveSocket, int nError)
{
    if (!bHaveSocket || m_pHandler == nullptr) {
        return true;
    }
    CReleaseWatch watch(m_pWatch);
    m_pHandler->OnConnectFail(nError);
    return !watch.Released();
}

bool CTunnelHost::FireOnClosed(bool bHaveSocket, int nReason)
{
    if (!bHaveSocket || m_pHandler == nullptr) {
        return true;
    }
    CReleaseWatch watch(m_pWatch);
    m_pHandler->OnClosed(nReason);
    return !watch.Released();
}

// Null data is dropped without a call, but a length of 0 with a valid pointer still reaches the
// handler.
bool CTunnelHost::FireOnReceived(bool bHaveSocket, const char* pData, int nLen)
{
    if (!bHaveSocket || m_pHandler == nullptr || pData == nullptr) {
        return true;
    }
    CReleaseWatch watch(m_pWatch);
    m_pHandler->OnReceived(pData, nLen);
    return !watch.Released();
}

namespace {

// Guards the list of timers; a slim lock needs no set-up and no allocation.
SRWLOCK g_timerLock = SRWLOCK_INIT;
CHandshakeTimer* g_pFirstTimer = nullptr;

}  // namespace

CHandshakeTimer::CHandshakeTimer(Expired pfnExpired, void* pOwner)
    : m_pfnExpired(pfnExpired), m_pfnExpiredPlain(nullptr), m_pOwner(pOwner), m_uTimerId(0), m_dwThreadId(0),
      m_dwArmed(0), m_dwHeard(0), m_bHeard(false), m_pPrev(nullptr), m_pNext(nullptr)
{
    Link();
}

CHandshakeTimer::CHandshakeTimer(ExpiredPlain pfnExpired, void* pOwner)
    : m_pfnExpired(nullptr), m_pfnExpiredPlain(pfnExpired), m_pOwner(pOwner), m_uTimerId(0), m_dwThreadId(0),
      m_dwArmed(0), m_dwHeard(0), m_bHeard(false), m_pPrev(nullptr), m_pNext(nullptr)
{
    Link();
}

// Pushes the object at the head. Its m_pPrev stays null from the constructor, which is how the
// destructor knows the head.
void CHandshakeTimer::Link()
{
    AcquireSRWLockExclusive(&g_timerLock);
    m_pNext = g_pFirstTimer;
    if (m_pNext != nullptr) {
        m_pNext->m_pPrev = this;
    }
    g_pFirstTimer = this;
    ReleaseSRWLockExclusive(&g_timerLock);
}

CHandshakeTimer::~CHandshakeTimer()
{
    Stop();
    AcquireSRWLockExclusive(&g_timerLock);
    if (m_pPrev != nullptr) {
        m_pPrev->m_pNext = m_pNext;
    } else {
        g_pFirstTimer = m_pNext;
    }
    if (m_pNext != nullptr) {
        m_pNext->m_pPrev = m_pPrev;
    }
    ReleaseSRWLockExclusive(&g_timerLock);
}

void CHandshakeTimer::Arm()
{
    // Stop first, or the new id would overwrite that of a timer still running.
    Stop();
    DWORD dwNow = GetTickCount();
    m_dwArmed = dwNow;
    m_dwHeard = dwNow;
    m_bHeard = false;
    UINT_PTR uId = SetTimer(nullptr, 0, HANDSHAKE_SILENCE_MS, &CHandshakeTimer::TimerProc);
    // TimerProc runs only when this thread dispatches messages, so no tick can come before the id
    // and thread are stored.
    AcquireSRWLockExclusive(&g_timerLock);
    m_uTimerId = uId;
    m_dwThreadId = GetCurrentThreadId();
    ReleaseSRWLockExclusive(&g_timerLock);
}

void CHandshakeTimer::Heard()
{
    // The running timer finds the bound moved on at its tick and sets
    // itself again for the rest.
    m_dwHeard = GetTickCount();
    m_bHeard = true;
}

void CHandshakeTimer::Stop()
{
    AcquireSRWLockExclusive(&g_timerLock);
    UINT_PTR uId = m_uTimerId;
    DWORD dwThreadId = m_dwThreadId;
    m_uTimerId = 0;
    ReleaseSRWLockExclusive(&g_timerLock);
    // A thread timer is ended by its own thread; one left running elsewhere
    // finds no owner at its tick and ends itself there.
    if (uId != 0 && dwThreadId == GetCurrentThreadId()) {
        KillTimer(nullptr, uId);
    }
}

void CALLBACK CHandshakeTimer::TimerProc(HWND, UINT, UINT_PTR uId, DWORD)
{
    NoThrowVoid([&] {
        KillTimer(nullptr, uId);  // one tick per setting
        Expired pfnExpired = nullptr;
        ExpiredPlain pfnExpiredPlain = nullptr;
        void* pOwner = nullptr;
        int nExpiry = EXPIRED_NO_BYTE;
        DWORD dwThreadId = GetCurrentThreadId();
        DWORD dwNow = GetTickCount();
        AcquireSRWLockExclusive(&g_timerLock);
        for (CHandshakeTimer* p = g_pFirstTimer; p != nullptr; p = p->m_pNext) {
            if (p->m_uTimerId != uId || p->m_dwThreadId != dwThreadId) {
                continue;
            }
            p->m_uTimerId = 0;
            // Unsigned differences stay right when GetTickCount wraps: armed at 0xFFFFFF00 and now
            // 0x100 gives 0x200, 512 ms. The total limit is tested first and wins when both have
            // passed.
            if (dwNow - p->m_dwArmed >= HANDSHAKE_TOTAL_MS) {
                nExpiry = EXPIRED_TOTAL;
            } else if (dwNow - p->m_dwHeard >= HANDSHAKE_SILENCE_MS) {
                nExpiry = p->m_bHeard ? EXPIRED_SILENCE : EXPIRED_NO_BYTE;
            } else {
                // Heard since the setting: set again for what is left, under
                // the lock, so that a Stop from elsewhere is not lost.
                DWORD dwSilenceLeft = HANDSHAKE_SILENCE_MS - (dwNow - p->m_dwHeard);
                DWORD dwTotalLeft = HANDSHAKE_TOTAL_MS - (dwNow - p->m_dwArmed);
                DWORD dwWait = dwSilenceLeft < dwTotalLeft ? dwSilenceLeft : dwTotalLeft;
                // The nearer limit decides: with 3000 ms of silence and 1200 ms of total left, the
                // wait is 1201 ms.
                p->m_uTimerId = SetTimer(nullptr, 0, dwWait + 1, &CHandshakeTimer::TimerProc);
                break;
            }
            // Copied out so that the call is made after the lock is released: an owner that calls
            // Arm or Stop, or destroys the timer, takes this same lock, which is not recursive.
            pfnExpired = p->m_pfnExpired;
            pfnExpiredPlain = p->m_pfnExpiredPlain;
            pOwner = p->m_pOwner;
            break;
        }
        ReleaseSRWLockExclusive(&g_timerLock);
        // The owner may be destroyed inside: nothing of it is touched after.
        if (pfnExpired != nullptr) {
            pfnExpired(pOwner, nExpiry);
        } else if (pfnExpiredPlain != nullptr) {
            pfnExpiredPlain(pOwner);
        }
    });
}
