#include "autoproxy/PacLookup.h"

#include <cstdio>
#include <new>

#include "host/HostLookup.h"
#include "module/NoThrow.h"

namespace {

// One lookup, on a thread of Strand's own (a PAC or finder thread). A
// resolver may answer on its own thread or, as the default host kit does,
// through a message to the asking thread: the wait pumps this thread's
// messages. The object outlives a late answer: ReleaseResolver waits for a
// callback in progress and stops the ones to come.
class CBoundedLookup : public CHostLookup {
public:
    CBoundedLookup() : m_hDone(CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_ulIp(0), m_bOk(false) {}
    ~CBoundedLookup() override
    {
        ReleaseResolver();
        if (m_hDone != nullptr) {
            CloseHandle(m_hDone);
        }
    }

    int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) override
    {
        return NoThrow(0, [&] {
            if (nIPNum > 0 && pIPs != nullptr) {
                m_ulIp = pIPs[0];
                m_bOk = true;
            }
            SetEvent(m_hDone);
            return 1;
        });
    }
    int OnHostLookupFail(int nError) override
    {
        return NoThrow(0, [&] {
            SetEvent(m_hDone);
            return 1;
        });
    }

    bool Run(const char* pszName, DWORD dwTimeoutMs, ULONG* pulIp)
    {
        if (m_hDone == nullptr || LookupHost(pszName) == 0) {
            return false;
        }
        if (!WaitPumping(dwTimeoutMs)) {
            ReleaseResolver();  // no answer reaches us after this
            return false;
        }
        ReleaseResolver();
        *pulIp = m_ulIp;
        return m_bOk;
    }

private:
    bool WaitPumping(DWORD dwTimeoutMs)
    {
        const DWORD dwStart = GetTickCount();
        for (;;) {
            const DWORD dwSpent = GetTickCount() - dwStart;
            if (dwSpent >= dwTimeoutMs) {
                return WaitForSingleObject(m_hDone, 0) == WAIT_OBJECT_0;
            }
            const DWORD dwWait = MsgWaitForMultipleObjects(1, &m_hDone, FALSE, dwTimeoutMs - dwSpent, QS_ALLINPUT);
            if (dwWait == WAIT_OBJECT_0) {
                return true;
            }
            if (dwWait != WAIT_OBJECT_0 + 1) {
                return false;
            }
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageA(&msg);
            }
        }
    }

    HANDLE m_hDone;
    ULONG m_ulIp;
    volatile bool m_bOk;
};

}  // namespace

bool ResolveBounded(const char* pszName, DWORD dwTimeoutMs, ULONG* pulIp)
{
    const ULONG ulLiteral = inet_addr(pszName);
    if (ulLiteral != INADDR_NONE) {
        *pulIp = ulLiteral;
        return true;
    }
    CBoundedLookup* pLookup = new (std::nothrow) CBoundedLookup;
    if (pLookup == nullptr) {
        return false;
    }
    const bool bOk = pLookup->Run(pszName, dwTimeoutMs, pulIp);
    delete pLookup;
    return bOk;
}

bool PrimaryDnsSuffix(char* pszSuffix, size_t nSize)
{
    // The policy's suffix first, then the machine's, as Windows orders them.
    static const char* const kKeys[] = {"Software\\Policies\\Microsoft\\System\\DNSClient",
                                        "System\\CurrentControlSet\\Services\\Tcpip\\Parameters"};
    static const char* const kValues[] = {"PrimaryDnsSuffix", "Domain"};
    for (int i = 0; i < 2; ++i) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeys[i], 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
            continue;
        }
        DWORD dwType = 0;
        DWORD cb = static_cast<DWORD>(nSize - 1);
        const LONG nRead =
            RegQueryValueExA(hKey, kValues[i], nullptr, &dwType, reinterpret_cast<BYTE*>(pszSuffix), &cb);
        RegCloseKey(hKey);
        if (nRead == ERROR_SUCCESS && dwType == REG_SZ && cb > 1) {
            pszSuffix[cb < nSize ? cb : nSize - 1] = '\0';
            return pszSuffix[0] != '\0';
        }
    }
    DWORD cch = static_cast<DWORD>(nSize);
    return GetComputerNameExA(ComputerNameDnsDomain, pszSuffix, &cch) && cch > 0;
}
