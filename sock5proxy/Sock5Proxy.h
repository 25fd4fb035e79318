// A tunnel through a SOCKS5 proxy. Towards the host it is an ordinary
// socket object; inside it owns a TCP client to the proxy, runs the SOCKS5
// negotiation (Sock5Messages.h) over it and opens to the host only when the
// proxy has reached the target.
//
// Two handlings of the negotiation: CProxy (mode 1, one method offered,
// lenient judges) and SuperProxy (mode 2, both methods, exact judges). A
// refused CProxy negotiation, or a proxy connection that ends during it
// while no tunnel of the process has succeeded yet, starts over once in the
// SuperProxy handling on a fresh proxy connection (ContinueTry), unseen by
// the host. New tunnels start in the mode of the process's last success.
//
// Each reply is judged once it is whole, gathered across receives; bytes
// behind a whole CONNECT reply are the target's and go to the host. While
// the tunnel is not open it has two bounds (CHandshakeTimer): an attempt
// that hears no byte from its proxy for 15 s, or a Connect still not open
// 60 s after it was called (both handlings included), ends the tunnel with
// OnConnectFail(SOCK5PROXY_FAIL_TIMEOUT).
//
// A host attempt (Create, Connect) ends in exactly one final event
// (OnConnectFail, or OnClosed), whichever thread it ran on: the failed
// lookup of the target reports on the resolver's thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "diag/LogSwitch.h"
#include "host/HostLookup.h"
#include "tunnel/TunnelHost.h"
#include "tunnel/TunnelReport.h"
#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"
#include "sock5proxy/Sock5Messages.h"

class CNetClient;

enum {
    SOCK5_STEP0 = 0,  // proxy connection not up yet
    SOCK5_STEP1 = 1,  // greeting sent, waiting for the method selection
    SOCK5_STEP2 = 2,  // waiting for the username/password status
    SOCK5_STEP3 = 3,  // CONNECT sent (or target being resolved), waiting for its reply
    SOCK5_STEP4 = 4,  // open: received data goes to the host
};

enum {
    SOCK5_MODE_CPROXY = 1,
    SOCK5_MODE_SUPERPROXY = 2,
};

// Shared by every tunnel of the process, without a lock: all tunnels of a
// process are driven from one thread.
extern int g_iSock5ProxyMode;   // the mode new tunnels start in
extern int g_bSock5Succeeded;   // 1 once any tunnel has opened; never cleared

class CSock5Proxy : public INetSocket, public INetEventHandler, public CHostLookup {
public:
    CSock5Proxy();
    ~CSock5Proxy() override;

    // Slot 0 of all three tables.
    int Initialize() override { return 1; }

    // INetSocket, the host's side
    unsigned int GetObjectType() override;
    void Release() override;
    int Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler) override;
    int Connect(ULONG ulHostIP, USHORT ushPort) override;   // "Connect2" in the trace
    int Connect(LPCTSTR lpszHost, USHORT ushPort) override;  // "Connect1" in the trace
    int Disconnect() override;
    int Send(const char* pData, int nLen) override;
    int IsThreadQuit() override;

    // INetEventHandler, the inner client's side (on the host's thread)
    int OnConnectSuccess() override;
    int OnConnectFail(int nError) override;
    int OnReceived(const char* pData, int nLen) override;
    int OnClosed(int nReason) override;

    // IHostLookupHandler, on the resolver's thread
    int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) override;
    int OnHostLookupFail(int nError) override;

    // The target goes to the proxy as given: a name as RFC 1928 address
    // type 3, an IPv6 literal as type 4, an IPv4 literal as type 1, nothing
    // looked up here (the auto tunnel's SOCKS entries). Off: the name is
    // looked up here and sent as an IPv4 address.
    void SetNamesAtProxy(bool bOn) { m_bNamesAtProxy = bOn; }

private:
    // The bodies of the slots above, which run them inside NoThrow.
    int DoCreate(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler);
    int DoConnect(LPCTSTR lpszHost, USHORT ushPort);
    int DoConnect2(ULONG ulHostIP, USHORT ushPort);
    void DoReceived(const char* pData, int nLen);
    void DoHostLookupSuccess(const ULONG* pIPs, int nIPNum);

    // Senders of the negotiation's messages; 0 when nothing was sent.
    int SendConferInfo();
    int SendCProxyConferInfo();
    int SendSuperProxyConferInfo();
    int SendProxyUsernamePassword();
    int SendSubConferInfo(ULONG ulHostIP);

    // The step the tunnel enters, and the reply it then waits for.
    void EnterStep(int iStep);

    // CProxy handling, one judge per step, given the whole reply (gathered
    // by DoReceived); bytes that came behind it in the same chunk are
    // pRest[0..nRest).
    void OnCProxyMethodReply(const char* pReply, int nReply, int nRest);
    void OnCProxyStatusReply(const char* pReply, int nReply, int nRest);
    void OnCProxyConnectReply(const char* pReply, int nReply, const char* pRest, int nRest);
    void CProxyFail();

    // SuperProxy handling, one judge per step, likewise.
    void OnSuperProxyMethodReply(const char* pReply, int nReply, int nRest);
    void OnSuperProxyStatusReply(const char* pReply, int nReply, int nRest);
    void OnSuperProxyConnectReply(const char* pReply, int nReply, const char* pRest, int nRest);
    void SuperProxyFail(int nCode);

    // The tunnel is open: the host hears it, then the target's first bytes.
    void OpenTunnel(const char* pRest, int nRest);

    // The proxy connection of this attempt ends as if the proxy had closed
    // it: the rule of OnClosed follows.
    void EndAttemptAsClosed();
    void ClosedRule(int nReason);
    static void OnHandshakeExpired(void* pSelf, int nExpiry);
    // A lookup under way answers no more; waits for an answer in progress.
    void CancelLookup();
    // The proxy did not reach the target (REP): the tunnel ends, in either
    // handling, with the code that carries REP.
    void ConnectRefused(int nRep);
    void WipeSecrets();

    // What requesting the target led to.
    enum TargetRequest { TARGET_SENT, TARGET_SEND_FAILED, TARGET_LOOKUP };
    TargetRequest RequestTarget();

    void ContinueTry();
    void DeleteSocket();
    int CredentialsCarried() const;

    // Each returns false when the host released the tunnel inside the call.
    bool FireOnConnectSuccess();
    bool FireOnConnectFail(int nError);
    bool FireOnClosed(int nReason);
    bool FireOnReceived(const char* pData, int nLen);

    void TraceLine(const char* pszFormat, ...);
    void ErrorLine(const char* pszFormat, ...);

    CLogSwitch m_LogSwitch;
    char m_szHost[260];
    USHORT m_ushPort;
    PROXYINFO m_ProxyInfo;
    CNetClient* m_pSocket;
    // The host's handler (m_pEventHandler) and the release guard.
    CTunnelHost m_Host;
    int m_bShowTraceInfo;
    int m_bShowErrorInfo;
    unsigned char m_cAuthMethod;
    // Written on the resolver's thread too (OnHostLookupSuccess).
    volatile int m_iStep;
    int m_iProxyMode;
    // The reply of the current step, gathered across receives.
    CSock5ReplyReader m_Reader;
    CHandshakeTimer m_Timer;
    // A lookup of this attempt is under way; its answer is taken once.
    volatile LONG m_bLookupPending;
    // The host has had the final event of its attempt: nothing more goes
    // to it until it creates or connects again.
    volatile LONG m_bEnded;
    // ContinueTry's own Connect: the bound of the host's Connect runs on.
    int m_bContinuing;
    CTunnelReport m_Report;
    bool m_bNamesAtProxy = false;
};
