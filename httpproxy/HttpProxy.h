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
// (port 443 only once when P is 443). The first success of the process
// fixes the method for every later tunnel (learned mode: P, then 443), and
// a success that needed 443 makes later tunnels start at 443. Once a 407
// has named the proxy's schemes, attempts with a scheme it did not name
// are skipped: credentials go only where they are offered.
//
// While the tunnel is not open, an attempt that hears nothing from its
// proxy for 15 s ends as if the proxy had closed the connection.
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <string>

#include "diag/LogSwitch.h"
#include "httpproxy/ConnectRequest.h"
#include "httpproxy/ProxyReply.h"
#include "httpproxy/SecretText.h"
#include "httpproxy/TunnelHost.h"
#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"

class CNetClient;

// Shared by every HTTP tunnel of the process, without a lock: all tunnels
// of a process run on one thread.
extern int g_iHttpAuthMethod;  // -1 until a tunnel has succeeded
extern int g_bHttpUse443;      // a tunnel succeeded with 443 in its request

// The directory of the host's executable, without the closing backslash,
// in a process-wide text that each call writes anew.
const char* GetExeDirectory();

class CHttpProxy : public INetSocket, public INetEventHandler {
public:
    CHttpProxy();
    virtual ~CHttpProxy();  // slot 9, through which Release destroys the tunnel

    // INetSocket, and slot 0 of INetEventHandler
    int Initialize() override { return 1; }
    unsigned int GetObjectType() override { return OBJTYPE_HTTP_PROXY; }
    void Release() override;
    int Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler) override;
    int Connect(ULONG ulHostIP, USHORT ushPort) override;
    int Connect(LPTSTR lpszHost, USHORT ushPort) override;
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
    int DoConnect(LPTSTR lpszHost, USHORT ushPort);
    int DoConnect2(ULONG ulHostIP, USHORT ushPort);
    void DoReceived(const char* pData, int nLen);

    // The attempt ladder. An Attempt is the state SetAutoMethodAndPort
    // moves on; ChooseAttempt moves it to the next attempt (0: none left).
    struct Attempt {
        int iAuthMethod;
        int iNtlmStep;
        int bUse443;
        int bFirstTryDone;
        USHORT ushConnectPort;
    };
    Attempt CurrentAttempt() const;
    int ChooseAttempt(Attempt& attempt) const;
    // Not offered by the proxy's 407: an attempt with it is skipped.
    bool IsSchemeSkipped(int iAuthMethod) const;
    int SetAutoMethodAndPort();
    int IsNeedContinueTry();
    int ContinueTry();
    void DeleteSocket();
    // The attempt's proxy connection ends as if the proxy had closed it.
    void EndAttemptAsClosed();
    void ClosedRule(int nReason);
    static void OnHandshakeSilence(void* pSelf, int nExpiry);
    void WipeSecrets();

    // The CONNECT exchange.
    int SendConferInfo();
    int AutoNoneSend();
    int AutoBaseSend();
    int AutoNtlmSend1();
    int AutoNtlmSend2(const std::string& strReply);
    int SendRequest(const CSecretText& request);
    int IsValidOK(const std::string& strReply);
    // The reply whose header block the reader has just completed.
    ReplyVerdict JudgeCompleteReply();
    void OnReplyAccepted(const char* pLeftover, size_t nLeftover);
    void OnReplyRefused();

    // NTLM through the security support provider interface.
    int NtlmInit();
    int NtlmStep1(CSecretText& token);
    int NtlmStep2(const std::string& strReply, CSecretText& token);
    void NtlmRelease();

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
    CNetClient* m_pSocket;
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

    int m_bHaveCredential;
    int m_bHaveContext;
    // The proxy's replies on the current connection, gathered across chunks.
    CProxyReplyReader m_Reader;
    // Set by Disconnect, cleared when a new inner client is made: bytes of
    // the accepting chunk are not handed on after it.
    int m_bDisconnected;
    // The schemes the proxy's 407 replies named (AUTH_SCHEME_*); 0 while
    // none has named any.
    int m_nOfferedSchemes;
    CHandshakeTimer m_Timer;
};
