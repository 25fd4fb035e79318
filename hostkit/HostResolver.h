// Sundry's resolver object (OBJTYPE_HOST_RESOLVER): looks names up on a
// worker thread of its own and answers each Lookup with exactly one call of
// the handler, on that thread.
#pragma once

#include "host/HostInterfaces.h"

#include <deque>
#include <string>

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
    // another thread it waits for the worker (and a callback in progress);
    // from inside a callback the worker ends the object when the callback
    // has returned.
    void Release();

private:
    struct Request {
        bool bNullHost;
        std::string strHost;
    };

    ~CHostResolver();
    static DWORD WINAPI ThreadMain(void* pParam);
    void Run();
    void Answer(const Request& request, int nStartupError);

    CRITICAL_SECTION m_cs;
    HANDLE m_hWake;  // auto-reset: a request came, or the release
    HANDLE m_hThread;
    DWORD m_dwThreadId;
    HMODULE m_hSelfRef;  // the worker's reference to Sundry.dll
    std::deque<Request> m_requests;
    IHostLookupHandler* m_pHandler;
    bool m_bReleased;
    bool m_bWorkerEnds;  // released from inside a callback: the worker deletes us
};

long ResolverLookupCount();
// What Lookup returns for a lookup it has started (1 unless a test says otherwise).
void SetResolverLookupResult(int nResult);
