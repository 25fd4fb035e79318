// What the two tunnels (HTTP and SOCKS5) share on their way to the host:
// the forwarding of events to the host's handler, the one guard for a host
// that releases the tunnel inside an event, and the bound on a handshake
// that hears nothing from its proxy.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "module/NetInterfaces.h"

// Marks, for the code below an event call on the stack, that the host
// released the tunnel inside that call. A watch lives on the stack of the
// call; the tunnel's destructor marks every watch of its chain, and a
// marked watch touches nothing of the tunnel any more.
//
//   CReleaseWatch watch(m_pWatch);
//   pHandler->OnConnectSuccess();
//   if (watch.Released()) return;   // the tunnel is gone
class CReleaseWatch {
public:
    explicit CReleaseWatch(CReleaseWatch*& rpSlot) : m_rpSlot(rpSlot), m_pOuter(rpSlot), m_bReleased(false)
    {
        rpSlot = this;
    }
    ~CReleaseWatch()
    {
        if (!m_bReleased) {
            m_rpSlot = m_pOuter;
        }
    }
    CReleaseWatch(const CReleaseWatch&) = delete;
    CReleaseWatch& operator=(const CReleaseWatch&) = delete;

    bool Released() const { return m_bReleased; }

    // From the tunnel's destructor: this watch and all it is nested in.
    static void MarkAll(CReleaseWatch* pWatch)
    {
        for (; pWatch != nullptr; pWatch = pWatch->m_pOuter) {
            pWatch->m_bReleased = true;
        }
    }

private:
    CReleaseWatch*& m_rpSlot;
    CReleaseWatch* m_pOuter;
    bool m_bReleased;
};

// The host's handler as a tunnel sees it. Events go out only while the
// tunnel has its inner client (bHaveSocket) and the host still listens;
// each Fire returns false when the host released the tunnel inside the
// call, and the caller then returns without touching anything of it.
class CTunnelHost {
public:
    CTunnelHost() : m_pHandler(nullptr), m_pWatch(nullptr) {}
    ~CTunnelHost() { CReleaseWatch::MarkAll(m_pWatch); }
    CTunnelHost(const CTunnelHost&) = delete;
    CTunnelHost& operator=(const CTunnelHost&) = delete;

    void SetHandler(INetEventHandler* pHandler) { m_pHandler = pHandler; }
    INetEventHandler* Handler() const { return m_pHandler; }
    // IsThreadQuit: no further event reaches the host.
    void Forget() { m_pHandler = nullptr; }

    bool FireOnConnectSuccess(bool bHaveSocket);
    bool FireOnConnectFail(bool bHaveSocket, int nError);
    bool FireOnClosed(bool bHaveSocket, int nReason);
    // The inner client's chunk, uncopied: valid only during the call.
    bool FireOnReceived(bool bHaveSocket, const char* pData, int nLen);

private:
    INetEventHandler* m_pHandler;
    CReleaseWatch* m_pWatch;
};

// The bounds on a handshake, while a tunnel is not open: an attempt ends
// when its proxy has said nothing for HANDSHAKE_SILENCE_MS, and the whole
// Connect, every attempt of it included, HANDSHAKE_TOTAL_MS after it began,
// so that a proxy that drips a byte now and then cannot hold it for ever. The expiry runs from the host's message
// loop, on the thread that armed the timer.
//
// The timer belongs to a message-only window of its own whose window
// procedure is the system's: a window timer, unlike a thread timer, can be
// killed from any thread of the process, so an attempt that ends on the
// resolver's thread leaves no tick behind, and a window left over after the
// module is gone runs none of its code.
class CHandshakeTimer {
public:
    enum { HANDSHAKE_SILENCE_MS = 15000, HANDSHAKE_TOTAL_MS = 60000 };
    // Why an attempt's bound ran out.
    enum Expiry {
        EXPIRED_NO_BYTE,  // the attempt heard no byte at all from its proxy within the silence bound
        EXPIRED_SILENCE,  // it heard something, then nothing for the silence bound
        EXPIRED_TOTAL,    // the overall bound of the Connect ran out
    };
    typedef void (*Expired)(void* pOwner, int nExpiry);

    CHandshakeTimer(Expired pfnExpired, void* pOwner);
    ~CHandshakeTimer();
    CHandshakeTimer(const CHandshakeTimer&) = delete;
    CHandshakeTimer& operator=(const CHandshakeTimer&) = delete;

    // The host's Connect: both bounds start from now, nothing heard yet.
    // On the thread whose message loop is to run the expiry.
    void Arm();
    // A new proxy connection of the same Connect (the next attempt, or the
    // connection that opened): the silence bound starts from now, nothing
    // heard yet; the overall bound runs on from Arm.
    void ArmAttempt();
    // A chunk from the proxy: the silence bound starts over, the overall
    // bound runs on.
    void Heard();
    // From any thread: once it returns, this timer never calls back and no
    // WM_TIMER of it is left to fire. (An expiry whose delivery another
    // thread has already begun runs to its end: waiting for it here could
    // hold the resolver's thread against a host thread that waits for it.)
    void Stop();

    // The bounds in use, in ms: the constants above unless the process's
    // environment gives STRAND_TEST_HANDSHAKE_MS=SILENCE,TOTAL (for tests
    // that would otherwise wait a minute).
    static DWORD SilenceMs();
    static DWORD TotalMs();

private:
    static void CALLBACK TimerProc(HWND hWnd, UINT uMsg, UINT_PTR uId, DWORD dwTime);
    // The next tick, from now; under the lock, on the window's thread.
    void SetTick(DWORD dwNow);
    void DropWindow();
    void Start(bool bKeepTotal);

    Expired m_pfnExpired;
    void* m_pOwner;
    HWND m_hWnd;  // made by the first Arm, on the arming thread
    DWORD m_dwThreadId;
    bool m_bArmed;
    bool m_bHeard;
    bool m_bBegun;  // Arm has run: ArmAttempt keeps its m_dwArmedAt
    DWORD m_dwArmedAt;
    DWORD m_dwHeardAt;
    // All timers of the process, so that a tick finds its owner by window.
    CHandshakeTimer* m_pPrev;
    CHandshakeTimer* m_pNext;
};
