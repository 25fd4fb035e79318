#include "tunnel/TunnelHost.h"

#include <cstring>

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

// Guards the list of timers and their state; a slim lock needs no set-up
// and no allocation.
SRWLOCK g_timerLock = SRWLOCK_INIT;
CHandshakeTimer* g_pFirstTimer = nullptr;

const UINT_PTR kTimerId = 1;
const char kTimerClass[] = "StrandHandshakeTimer";

// The bounds, read once: 0 until then.
volatile LONG g_nSilenceMs = 0;
volatile LONG g_nTotalMs = 0;

DWORD ParseMs(const char*& psz)
{
    DWORD dwValue = 0;
    while (*psz >= '0' && *psz <= '9' && dwValue < 100000000) {
        dwValue = dwValue * 10 + static_cast<DWORD>(*psz - '0');
        ++psz;
    }
    return dwValue;
}

void ReadBounds()
{
    if (InterlockedCompareExchange(&g_nSilenceMs, 0, 0) != 0) {
        return;
    }
    DWORD dwSilence = CHandshakeTimer::HANDSHAKE_SILENCE_MS;
    DWORD dwTotal = CHandshakeTimer::HANDSHAKE_TOTAL_MS;
    char szValue[64];
    const DWORD nLen = GetEnvironmentVariableA("STRAND_TEST_HANDSHAKE_MS", szValue, sizeof(szValue));
    if (nLen > 0 && nLen < sizeof(szValue)) {
        const char* psz = szValue;
        const DWORD dwS = ParseMs(psz);
        const DWORD dwT = *psz == ',' ? (++psz, ParseMs(psz)) : 0;
        if (dwS > 0 && dwT > 0) {
            dwSilence = dwS;
            dwTotal = dwT;
        }
    }
    InterlockedExchange(&g_nTotalMs, static_cast<LONG>(dwTotal));
    InterlockedExchange(&g_nSilenceMs, static_cast<LONG>(dwSilence));
}

// The timers' windows never run code of the module: their procedure is the
// system's, and each tick goes to TimerProc by SetTimer.
bool RegisterTimerClass()
{
    WNDCLASSA wndClass;
    memset(&wndClass, 0, sizeof(wndClass));
    if (GetClassInfoA(nullptr, kTimerClass, &wndClass)) {
        return true;
    }
    wndClass.lpfnWndProc = DefWindowProcA;
    wndClass.lpszClassName = kTimerClass;
    return RegisterClassA(&wndClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

DWORD CHandshakeTimer::SilenceMs()
{
    ReadBounds();
    return static_cast<DWORD>(InterlockedCompareExchange(&g_nSilenceMs, 0, 0));
}

DWORD CHandshakeTimer::TotalMs()
{
    ReadBounds();
    return static_cast<DWORD>(InterlockedCompareExchange(&g_nTotalMs, 0, 0));
}

CHandshakeTimer::CHandshakeTimer(Expired pfnExpired, void* pOwner)
    : m_pfnExpired(pfnExpired), m_pOwner(pOwner), m_hWnd(nullptr), m_dwThreadId(0), m_bArmed(false),
      m_bHeard(false), m_bBegun(false), m_dwArmedAt(0), m_dwHeardAt(0), m_pPrev(nullptr), m_pNext(nullptr)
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
    DropWindow();
}

// A window is destroyed by its own thread; from another one it is asked to
// close, which the system's procedure does when that thread's loop runs.
void CHandshakeTimer::DropWindow()
{
    if (m_hWnd == nullptr) {
        return;
    }
    if (m_dwThreadId == GetCurrentThreadId()) {
        DestroyWindow(m_hWnd);
        // The class goes with the last window (it stays while another
        // thread's timer has one): the module leaves no class behind.
        UnregisterClassA(kTimerClass, nullptr);
    } else {
        PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
    }
    m_hWnd = nullptr;
}

void CHandshakeTimer::Arm()
{
    Start(false);
}

void CHandshakeTimer::ArmAttempt()
{
    Start(true);
}

void CHandshakeTimer::Start(bool bKeepTotal)
{
    Stop();
    const DWORD dwThreadId = GetCurrentThreadId();
    if (m_hWnd != nullptr && m_dwThreadId != dwThreadId) {
        DropWindow();  // armed before on another thread
    }
    // Twice: another thread's last window may take the class away between
    // its registration and the window.
    for (int nTry = 0; nTry < 2 && m_hWnd == nullptr && RegisterTimerClass(); ++nTry) {
        m_hWnd = CreateWindowExA(0, kTimerClass, kTimerClass, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                 nullptr);
        m_dwThreadId = dwThreadId;
    }
    if (m_hWnd == nullptr) {
        return;  // no window to be had: the attempt runs without its bounds
    }
    AcquireSRWLockExclusive(&g_timerLock);
    const DWORD dwNow = GetTickCount();
    m_bArmed = true;
    m_bHeard = false;
    if (!bKeepTotal || !m_bBegun) {
        m_dwArmedAt = dwNow;
        m_bBegun = true;
    }
    m_dwHeardAt = dwNow;
    SetTick(dwNow);
    ReleaseSRWLockExclusive(&g_timerLock);
}

void CHandshakeTimer::Heard()
{
    // The tick that is set stays: when it comes it finds the silence bound
    // moved on and sets the next one.
    AcquireSRWLockExclusive(&g_timerLock);
    if (m_bArmed) {
        m_bHeard = true;
        m_dwHeardAt = GetTickCount();
    }
    ReleaseSRWLockExclusive(&g_timerLock);
}

void CHandshakeTimer::Stop()
{
    AcquireSRWLockExclusive(&g_timerLock);
    const bool bArmed = m_bArmed;
    m_bArmed = false;
    if (bArmed && m_hWnd != nullptr) {
        KillTimer(m_hWnd, kTimerId);  // a window's timer: from any thread
    }
    ReleaseSRWLockExclusive(&g_timerLock);
}

void CHandshakeTimer::SetTick(DWORD dwNow)
{
    // A later attempt may begin with the overall bound already spent: its
    // tick comes at once.
    const DWORD dwSilent = dwNow - m_dwHeardAt;
    const DWORD dwRun = dwNow - m_dwArmedAt;
    const DWORD dwSilenceLeft = dwSilent < SilenceMs() ? SilenceMs() - dwSilent : 0;
    const DWORD dwTotalLeft = dwRun < TotalMs() ? TotalMs() - dwRun : 0;
    DWORD dwLeft = dwSilenceLeft < dwTotalLeft ? dwSilenceLeft : dwTotalLeft;
    if (dwLeft < USER_TIMER_MINIMUM) {
        dwLeft = USER_TIMER_MINIMUM;
    }
    SetTimer(m_hWnd, kTimerId, dwLeft, &CHandshakeTimer::TimerProc);
}

void CALLBACK CHandshakeTimer::TimerProc(HWND hWnd, UINT, UINT_PTR uId, DWORD)
{
    NoThrowVoid([&] {
        Expired pfnExpired = nullptr;
        void* pOwner = nullptr;
        int nExpiry = EXPIRED_NO_BYTE;
        bool bFound = false;
        AcquireSRWLockExclusive(&g_timerLock);
        for (CHandshakeTimer* p = g_pFirstTimer; p != nullptr; p = p->m_pNext) {
            if (p->m_hWnd != hWnd || !p->m_bArmed) {
                continue;
            }
            bFound = true;
            const DWORD dwNow = GetTickCount();
            if (dwNow - p->m_dwArmedAt >= TotalMs()) {
                nExpiry = EXPIRED_TOTAL;
            } else if (dwNow - p->m_dwHeardAt >= SilenceMs()) {
                nExpiry = p->m_bHeard ? EXPIRED_SILENCE : EXPIRED_NO_BYTE;
            } else {
                p->SetTick(dwNow);  // heard meanwhile: the bound moved on
                break;
            }
            p->m_bArmed = false;
            KillTimer(hWnd, uId);
            pfnExpired = p->m_pfnExpired;
            pOwner = p->m_pOwner;
            break;
        }
        if (!bFound) {
            KillTimer(hWnd, uId);  // a tick of a timer stopped meanwhile
        }
        ReleaseSRWLockExclusive(&g_timerLock);
        // The owner may be destroyed inside: nothing of it is touched after.
        if (pfnExpired != nullptr) {
            pfnExpired(pOwner, nExpiry);
        }
    });
}
