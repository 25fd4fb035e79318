// The tunnel through an HTTP proxy: an inner CNetClient connects to the
// proxy, a CONNECT request opens the way to the target, and from then on the
// tunnel passes bytes both ways like a direct TCP connection.
//
// Attempts (each on a new proxy connection), probing mode, target port P:
//
//   AUTH_NONE  P, AUTH_NONE  443,
//   AUTH_BASE  P, AUTH_BASE  443,
//   AUTH_NTLM  P, AUTH_NTLM  443,    then OnConnectFail(0)
//
// (port 443 only once when P is 443). Credentials go only to a proxy that
// has answered 407: until it has, the Basic, Negotiate and NTLM attempts are
// skipped. A 407 that names no scheme keeps the ladder above. Once a 407
// has named the proxy's schemes, only those are tried, strongest first, so
// that a password goes out in clear only when nothing stronger worked:
//
//   AUTH_NONE, then of the offered: AUTH_NEGOTIATE, AUTH_NTLM, AUTH_BASE
//
// each on P and then 443. Negotiate is tried only where offered.
//
// A success through a proxy teaches the later tunnels through it the
// method and port that opened (learned mode: that method on P, then 443;
// on 443 at once when 443 is what opened). Each tunnel takes what is
// learned when its Connect begins and walks its own ladder from that: what
// other tunnels learn meanwhile serves the next Connect. A learned route
// that fails (refused, or a 407 that names other schemes) is forgotten, and
// the same Connect goes on with the probing ladder from its start, the
// learned method counting as tried. What is learned is learned per proxy
// (CLearnedProxies): another proxy starts from probing.
//
// Whose credentials: the record's user, password and domain when the user
// name is not empty; the logged-on user's own (SSPI's default credentials,
// the Kerberos ticket cache) when it is, for Negotiate and NTLM alike.
//
// While the tunnel is not open it has two bounds: an attempt that has heard
// no byte of its proxy for 15 s ends the tunnel with
// OnConnectFail(HTTPPROXY_FAIL_NO_PROXY); one that heard something and then
// nothing for 15 s, or a Connect that runs 60 s from its call, every attempt
// included, ends it with OnConnectFail(HTTPPROXY_FAIL_TIMEOUT).
//
// An NTLM or Negotiate attempt for which the security package gives no
// token sends nothing; the ladder goes on to the next method, and when none
// is left the host hears OnConnectFail(HTTPPROXY_FAIL_NO_CREDENTIALS).
//
// The same tunnel over TLS (OBJTYPE_HTTPS_PROXY, made with bTls): every
// attempt's connection is a CTlsLink whose handshake and certificate check
// come before the first request; a refused certificate ends the tunnel with
// OnConnectFail(HTTPSPROXY_FAIL_CERTIFICATE), a failed handshake with
// OnConnectFail(HTTPSPROXY_FAIL_TLS), and no further attempt. What
// is learned of a proxy over TLS is kept apart from plain HTTP proxies.
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include "diag/LogSwitch.h"
#include "httpproxy/ConnectRequest.h"
#include "httpproxy/LearnedProxies.h"
#include "httpproxy/ProxyReply.h"
#include "tunnel/SecretText.h"
#include "httpproxy/SspiNegotiate.h"
#include "tunnel/ProxyLink.h"
#include "tunnel/TunnelHost.h"
#include "tunnel/TunnelReport.h"
#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"

class CHttpProxy : public INetSocket, public INetEventHandler {
public:
    explicit CHttpProxy(bool bTls = false);
    virtual ~CHttpProxy();  // slot 9, through which Release destroys the tunnel

    // INetSocket, and slot 0 of INetEventHandler
    int Initialize() override { return 1; }
    unsigned int GetObjectType() override { return m_bTls ? OBJTYPE_HTTPS_PROXY : OBJTYPE_HTTP_PROXY; }
    void Release() override;
    int Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler) override;
    int Connect(ULONG ulHostIP, USHORT ushPort) override;
    int Connect(LPCTSTR lpszHost, USHORT ushPort) override;
    int Disconnect() override;
    int Send(const char* pData, int nLen) override;
    int IsThreadQuit() override;

    // INetEventHandler: the inner client's events, on the tunnel's thread
    // (OnConnectFail after a failed lookup of the proxy's name on the
    // resolver's). The inner client is deleted from inside these calls.
    int OnConnectSuccess() override;
    int OnConnectFail(int nError) override;
    int OnReceived(const char* pData, int nLen) override;
    int OnClosed(int nReason) override;

private:
    // The bodies of the slots above, which run them inside NoThrow.
    int DoCreate(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler);
    int DoConnect(LPCTSTR lpszHost, USHORT ushPort);
    int DoConnect2(ULONG ulHostIP, USHORT ushPort);
    void DoReceived(const char* pData, int nLen);

    // The attempt ladder. An Attempt is the state SetAutoMethodAndPort
    // moves on; ChooseAttempt moves it to the next attempt (0: none left).
    struct Attempt {
        int iAuthMethod;
        int iNtlmStep;
        int bUse443;
        int iNegotiateStep;
        int bFirstTryDone;
        USHORT ushConnectPort;
        int nTriedMethods;  // probing mode: the methods begun (1 << AUTH_*)
        int bLearned;       // on the learned route of the Connect's snapshot
    };
    Attempt CurrentAttempt() const;
    // The table of this tunnel's kind (plain or TLS).
    CLearnedProxies& LearnedTable() const;
    // The host's Connect: a fresh ladder, from what is learned now.
    void BeginLadder();
    int ChooseAttempt(Attempt& attempt) const;
    // Probing mode: the first method of the order in force that is neither
    // tried nor skipped; AUTH_UNKNOWN when none is left.
    int NextProbingMethod(int nTriedMethods) const;
    // An attempt with this method would send credentials the proxy has not
    // asked for (no 407 yet, in probing mode), or a scheme its 407 did not
    // name: it is skipped.
    bool IsSchemeSkipped(int iAuthMethod, bool bLearned) const;
    int SetAutoMethodAndPort();
    int IsNeedContinueTry();
    int ContinueTry();
    void DeleteSocket();
    // The attempt's proxy connection ends as if the proxy had closed it.
    void EndAttemptAsClosed();
    void ClosedRule(int nReason);
    // The attempt ends the tunnel with OnConnectFail(HTTPPROXY_FAIL_NO_PROXY):
    // the proxy never spoke, or its words were lost here.
    void EndAttemptNoProxy();
    // A bound ran out: OnConnectFail(HTTPPROXY_FAIL_TIMEOUT).
    void EndAttemptTimedOut(int nExpiry);
    // The security package gave no token for this attempt's method.
    void EndAttemptNoToken();
    static void OnHandshakeExpired(void* pSelf, int nExpiry);
    void WipeSecrets();

    // The CONNECT exchange.
    int SendConferInfo();
    int AutoNoneSend();
    int AutoBaseSend();
    int AutoNtlmSend1();
    int AutoNtlmSend2(const char* pReply, size_t nReply);
    int AutoNegotiateSend1();
    int AutoNegotiateSendLeg(const char* pReply, size_t nReply);
    // The 200 of a Negotiate attempt: the proxy's proof, when it sent one.
    int NegotiateVerify(const char* pReply, size_t nReply);
    // The step of the current attempt's method, for JudgeReply.
    int CurrentStep() const;
    int SendRequest(const CSecretText& request);
    int IsValidOK(const char* pReply, size_t nReply);
    // The reply whose header block the reader has just completed.
    ReplyVerdict JudgeCompleteReply();
    void OnReplyAccepted(const char* pLeftover, size_t nLeftover);
    void OnReplyRefused();

    // NTLM through the security support provider interface.
    int NtlmInit();
    int NtlmStep1(CSecretText& token);
    int NtlmStep2(const char* pReply, size_t nReply, CSecretText& token);
    void NtlmRelease();
    // NTLM's and Negotiate's security state, given back at the end of an
    // attempt.
    void AuthRelease();

    // Each returns false when the host released the tunnel inside the call.
    bool FireOnConnectSuccess();
    bool FireOnConnectFail(int nError);
    bool FireOnClosed(int nReason);
    bool FireOnReceived(const char* pData, int nLen);

    void TraceLine(const char* pszFormat, ...);

    CLogSwitch m_LogSwitch;
    char m_szHost[260];
    USHORT m_ushPort;
    USHORT m_ushConnectPort;
    PROXYINFO m_ProxyInfo;
    // The attempt's connection to the proxy: plain TCP, or TLS (m_bTls).
    IProxyLink* m_pSocket;
    bool m_bTls;
    // The host's handler (m_pEventHandler) and the release guard.
    CTunnelHost m_Host;
    int m_bShowTraceInfo;
    int m_bShowErrorInfo;
    int m_iAuthMethod;
    int m_iNtlmStep;
    HMODULE m_hSecurityDll;
    ULONG m_ulContextAttr;
    CredHandle m_hCredential;
    CtxtHandle m_hContext;
    TimeStamp m_tsExpiry;
    int m_bUse443;
    int m_bFirstTryDone;
    int m_bTunnelOpen;
    PSecurityFunctionTableA m_pSecFuncTable;

    // Negotiate of the current attempt, and how many legs it has sent.
    CSspiNegotiate m_Negotiate;
    int m_iNegotiateStep;
    int m_nNegotiateLegs;
    // Probing mode: the methods this tunnel has begun (1 << AUTH_*).
    int m_nTriedMethods;

    int m_bHaveCredential;
    int m_bHaveContext;
    // The proxy's replies on the current connection, gathered across chunks.
    CProxyReplyReader m_Reader;
    // Set by Disconnect, cleared when a new inner client is made: bytes of
    // the accepting chunk are not handed on after it.
    int m_bDisconnected;
    // The proxy has answered 407 in one of this tunnel's attempts.
    int m_bHeard407;
    // The schemes the proxy's 407 replies named (AUTH_SCHEME_*); 0 while
    // none has named any.
    int m_nOfferedSchemes;
    CHandshakeTimer m_Timer;

    // What was learned of the proxy when the host's Connect began, and
    // whether this Connect is still on that route (learned mode).
    CLearnedProxies::Learned m_Learned;
    int m_bLearnedRoute;
    // ContinueTry's own Connect: the ladder goes on, the bound runs on.
    int m_bContinuing;
    // The current attempt's method could get no token.
    int m_bNoToken;
    // The last status an NTLM call returned.
    long m_nNtlmStatus;
    CTunnelReport m_Report;
};
