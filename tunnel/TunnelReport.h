// What a tunnel's last Connect did, for StrandGetTunnelReport: the events
// carry only a code, and a host that wants to say why a tunnel failed
// needs the proxy's last status, the scheme, the security status.
//
// Each tunnel holds one CTunnelReport, which puts itself on the process's
// list of live tunnels. A pointer that a host hands to the export is only
// compared with the owners on that list, never followed, so a foreign
// object, or one already released, gets 0 and is not touched.
//
// The tunnel writes its report on its own thread; the list's lock keeps a
// copy taken meanwhile whole, and keeps the list itself right while
// tunnels come and go on other threads.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "module/NetInterfaces.h"

class CTunnelReport {
public:
    explicit CTunnelReport(INetSocket* pOwner);
    ~CTunnelReport();
    CTunnelReport(const CTunnelReport&) = delete;
    CTunnelReport& operator=(const CTunnelReport&) = delete;

    // The host's Connect: everything of the last one is forgotten.
    void Begin();
    // An attempt goes to the proxy with this scheme ("none", "Basic", ...).
    void Attempt(const char* pszScheme);
    // The attempt with this scheme opened the tunnel to this port.
    void Opened(const char* pszScheme, USHORT ushPort);
    // The proxy's status code (HTTP) or reply code (SOCKS5).
    void ProxyStatus(int nStatus);
    void SecurityStatus(long nStatus);
    void TlsFailure(int nReason);
    void CertRefusal(int nReason);
    // A reason in words; cut to the record's field.
    void Detail(const char* pszFormat, ...);

    // A tunnel made of other tunnels (the auto kind) completes its record
    // from theirs when asked: called on the asking thread, outside the lock.
    typedef void (*PFN_COMPLETE)(INetSocket* pOwner, STRAND_TUNNEL_REPORT* pFull);
    void SetCompleter(PFN_COMPLETE pfnComplete) { m_pfnComplete = pfnComplete; }

    // pSocket's report, when pSocket is a live tunnel of this module:
    // cbSize of *pReport bytes of it at most. False otherwise.
    static bool Fill(INetSocket* pSocket, STRAND_TUNNEL_REPORT* pReport);

private:
    STRAND_TUNNEL_REPORT m_Report;
    PFN_COMPLETE m_pfnComplete = nullptr;
    INetSocket* m_pOwner;
    CTunnelReport* m_pPrev;
    CTunnelReport* m_pNext;
};
