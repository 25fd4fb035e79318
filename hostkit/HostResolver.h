// Sundry's resolver object (OBJTYPE_HOST_RESOLVER): looks names up on a
// worker thread of its own and answers each Lookup with exactly one call of
// the handler, on the thread that called Lookup. The answer travels through
// a hidden message-only window that Sundry keeps for each such thread, so
// the thread's own message loop delivers it: a host sees every event of the
// objects it made on the thread that made them.
#pragma once

#include "host/HostInterfaces.h"

#include <deque>
#include <string>

struct HostMailbox;

// IHostResolver at the object's start, the IHostResolverEvents table
// pointer right after it: the first base has no data.
class CHostResolver final : public IHostResolver, public IHostResolverEvents {
public:
    CHostResolver();

    int Initialize() override;
    int Reserved1() override;
    int Reserved2() override;
    int Lookup(const char* pszHost) override;
    int SetLookupHandler(IHostLookupHandler* pHandler, int nReserved) override;

    // Ends the object: no handler call follows once this returns. From
    // another thread it waits for a callback in progress; from inside a
    // callback the object ends when that callback has returned.
    void Release();

    // Sundry's DllMain: the lock at load; a thread's mailbox goes with the
    // thread; at FreeLibrary no window is left with Sundry's procedure.
    static void ProcessAttach(HINSTANCE hInstance);
    static void ThreadDetach();
    static void ProcessDetach();

private:
    struct Request {
        bool bNullHost;
        std::string strHost;
        DWORD dwAskingThread;  // 0: no mailbox could be made, the worker answers
    };

    ~CHostResolver();
    static DWORD WINAPI ThreadMain(void* pParam);
    static LRESULT CALLBACK MailboxProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    static void DeliverOne(HostMailbox* pMailbox);
    void Run();
    void Answer(const Request& request, int nStartupError);
    void EndWhenIdle();

    // Everything below is guarded by the one lock of all resolvers.
    HANDLE m_hWake;  // auto-reset: a request came, or the release
    HANDLE m_hIdle;  // manual-reset: set while no mailbox callback runs
    HANDLE m_hThread;
    DWORD m_dwThreadId;
    HMODULE m_hSelfRef;  // the worker's reference to Sundry.dll
    std::deque<Request> m_requests;
    IHostLookupHandler* m_pHandler;
    int m_nDelivering;  // answers taken from a mailbox whose callback has not returned
    bool m_bReleased;
    bool m_bWorkerEnds;      // released from inside a worker's callback: the worker ends us
    bool m_bDeleteWhenIdle;  // released inside a mailbox callback: its end ends us
};

long ResolverLookupCount();
// What Lookup returns for a lookup it has started (1 unless a test says otherwise).
void SetResolverLookupResult(int nResult);
