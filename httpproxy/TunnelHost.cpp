#include "httpproxy/TunnelHost.h"

#include "module/NoThrow.h"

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
    : m_pfnExpired(pfnExpired), m_pOwner(pOwner), m_uTimerId(0), m_dwThreadId(0), m_pPrev(nullptr), m_pNext(nullptr)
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
    Stop();
    UINT_PTR uId = SetTimer(nullptr, 0, HANDSHAKE_SILENCE_MS, &CHandshakeTimer::TimerProc);
    AcquireSRWLockExclusive(&g_timerLock);
    m_uTimerId = uId;
    m_dwThreadId = GetCurrentThreadId();
    ReleaseSRWLockExclusive(&g_timerLock);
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
        KillTimer(nullptr, uId);  // one tick per arming
        Expired pfnExpired = nullptr;
        void* pOwner = nullptr;
        DWORD dwThreadId = GetCurrentThreadId();
        AcquireSRWLockExclusive(&g_timerLock);
        for (CHandshakeTimer* p = g_pFirstTimer; p != nullptr; p = p->m_pNext) {
            if (p->m_uTimerId == uId && p->m_dwThreadId == dwThreadId) {
                p->m_uTimerId = 0;
                pfnExpired = p->m_pfnExpired;
                pOwner = p->m_pOwner;
                break;
            }
        }
        ReleaseSRWLockExclusive(&g_timerLock);
        // The owner may be destroyed inside: nothing of it is touched after.
        if (pfnExpired != nullptr) {
            pfnExpired(pOwner);
        }
    });
}
