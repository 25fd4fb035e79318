#include "httpproxy/HttpProxy.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "diag/DebugLog.h"
#include "tunnel/FieldText.h"
#include "module/NoThrow.h"
#include "httpsproxy/TlsLink.h"

namespace {

// "TRACE:『  Strand.dll』 %s"
const char kTraceFrame[] = "TRACE:\xA1\xBA  Strand.dll\xA1\xBB %s";

const USHORT HTTPS_PORT = 443;
const size_t HOST_TEXT_SIZE = 260;
const size_t DOTTED_TEXT_SIZE = 20;

}  // namespace

CHttpProxy::CHttpProxy(bool bTls)
    : m_ushPort(0), m_ushConnectPort(0), m_pSocket(nullptr), m_bTls(bTls), m_bShowTraceInfo(0), m_bShowErrorInfo(0),
      m_iAuthMethod(AUTH_UNKNOWN), m_iNtlmStep(AUTH_NTLM_NOSTEP), m_hSecurityDll(nullptr), m_ulContextAttr(0),
      m_bUse443(0), m_bFirstTryDone(0), m_bTunnelOpen(0), m_pSecFuncTable(nullptr), m_iNegotiateStep(AUTH_NEGOTIATE_NOSTEP), m_nNegotiateLegs(0), m_nTriedMethods(0), m_bHaveCredential(0),
      m_bHaveContext(0),
      m_bDisconnected(0), m_bHeard407(0), m_nOfferedSchemes(0),
      m_Timer(&CHttpProxy::OnHandshakeExpired, this), m_Learned(), m_bLearnedRoute(0),
      m_bContinuing(0), m_bNoToken(0), m_nNtlmStatus(0), m_Report(this)
{
    memset(m_szHost, 0, sizeof(m_szHost));
    memset(&m_ProxyInfo, 0, sizeof(m_ProxyInfo));
    memset(&m_hCredential, 0, sizeof(m_hCredential));
    memset(&m_hContext, 0, sizeof(m_hContext));
    memset(&m_tsExpiry, 0, sizeof(m_tsExpiry));
    m_bShowTraceInfo = ReadDebugSwitch("HTTPPROXY", "ShowTraceInfo");
    m_bShowErrorInfo = ReadDebugSwitch("HTTPPROXY", "ShowErrorInfo");
}

CHttpProxy::~CHttpProxy()
{
    // The host may release the tunnel inside an event the tunnel fired:
    // m_Host marks the callers of that event as it goes.
    NoThrowVoid([&] {
        DeleteSocket();
        AuthRelease();
        WipeBytes(&m_ProxyInfo, sizeof(m_ProxyInfo));
    });
}

// The credentials are needed only until the tunnel opens.
void CHttpProxy::WipeSecrets()
{
    WipeBytes(m_ProxyInfo.szUserName, sizeof(m_ProxyInfo.szUserName));
    WipeBytes(m_ProxyInfo.szPassword, sizeof(m_ProxyInfo.szPassword));
    WipeBytes(m_ProxyInfo.szDomain, sizeof(m_ProxyInfo.szDomain));
}

void CHttpProxy::TraceLine(const char* pszFormat, ...)
{
    if (!m_bShowTraceInfo) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    WriteFramedLineV(kTraceFrame, pszFormat, args);
    va_end(args);
}

void CHttpProxy::Release()
{
    NoThrowVoid([&] { delete this; });
}

// ---- the host's side ----------------------------------------------------

int CHttpProxy::Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    return NoThrow(0, [&] { return DoCreate(pProxyInfo, pEventHandler); });
}

int CHttpProxy::DoCreate(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    // A second Create from the host replaces the inner client: the earlier
    // one is released, so that its connection does not run on unowned.
    DeleteSocket();
    m_Timer.Stop();
    m_pSocket = m_bTls ? static_cast<IProxyLink*>(CTlsLink::Make()) : static_cast<IProxyLink*>(CPlainLink::Make());
    m_bDisconnected = 0;
    m_Reader.Reset();
    if (m_pSocket == nullptr || pProxyInfo == nullptr || pEventHandler == nullptr) {
        TraceLine("CHttpProxy::Create() %s\n", SuccessWord(0));
        return 0;
    }
    // ContinueTry passes our own copy: copying it onto itself is a no-op.
    if (pProxyInfo != &m_ProxyInfo) {
        memmove(&m_ProxyInfo, pProxyInfo, sizeof(m_ProxyInfo));
    }
    m_Host.SetHandler(pEventHandler);
    int nResult = m_pSocket->Create(static_cast<INetEventHandler*>(this), &m_Timer);
    TraceLine("CHttpProxy::Create() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::Connect(LPCTSTR lpszHost, USHORT ushPort)
{
    return NoThrow(0, [&] { return DoConnect(lpszHost, ushPort); });
}

int CHttpProxy::DoConnect(LPCTSTR lpszHost, USHORT ushPort)
{
    // The target goes into every request as it is: one that cannot be
    // written there (blank, control byte, too long) is refused here, before
    // any proxy connection. The proxy's host must end inside its field:
    // the inner client reads it as a text.
    if (m_pSocket == nullptr || !TextEndsInField(lpszHost, HOST_TEXT_SIZE) || !IsRequestHostText(lpszHost) ||
        ushPort == 0 || m_ProxyInfo.szProxyHost[0] == '\0' ||
        !TextEndsInField(m_ProxyInfo.szProxyHost, sizeof(m_ProxyInfo.szProxyHost)) || m_ProxyInfo.ushProxyPort == 0) {
        TraceLine("CHttpProxy::Connect() %s\n", SuccessWord(0));
        return 0;
    }
    if (m_LogSwitch.StringCheck(lpszHost, HOST_TEXT_SIZE) && lpszHost != m_szHost) {
        memset(m_szHost, 0, sizeof(m_szHost));
        strcpy(m_szHost, lpszHost);
    }
    m_ushPort = ushPort;
    // The target is neither resolved nor contacted here: its name travels
    // in the CONNECT request and the proxy resolves it.
    // Armed first: a proxy name that fails may end the attempt on the
    // resolver's thread before Connect has returned, and its Stop must find
    // the timer running to kill it. The bound of a Connect covers every
    // attempt of its ladder.
    if (m_bContinuing) {
        m_Timer.ArmAttempt();
    } else {
        BeginLadder();
        m_Timer.Arm();
    }
    int nResult = m_pSocket->Connect(m_ProxyInfo.szProxyHost, m_ProxyInfo.ushProxyPort);
    TraceLine("CHttpProxy::Connect() %s\n", SuccessWord(nResult));
    if (nResult == 0) {
        m_Timer.Stop();
    }
    return nResult;
}

int CHttpProxy::Connect(ULONG ulHostIP, USHORT ushPort)
{
    return NoThrow(0, [&] { return DoConnect2(ulHostIP, ushPort); });
}

int CHttpProxy::DoConnect2(ULONG ulHostIP, USHORT ushPort)
{
    char szHost[DOTTED_TEXT_SIZE];
    memset(szHost, 0, sizeof(szHost));
    in_addr addr;
    addr.s_addr = ulHostIP;
    const char* pszDotted = inet_ntoa(addr);
    if (pszDotted != nullptr && m_LogSwitch.StringCheck(pszDotted, DOTTED_TEXT_SIZE)) {
        strcpy(szHost, pszDotted);
    }
    if (m_pSocket == nullptr || ulHostIP == 0 || ushPort == 0) {
        TraceLine("CHttpProxy::Connect2() %s\n", SuccessWord(0));
        return 0;
    }
    int nResult = static_cast<INetSocket*>(this)->Connect(szHost, ushPort);
    TraceLine("CHttpProxy::Connect2() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::Disconnect()
{
    return NoThrow(0, [&] {
        // No bound runs on a connection the tunnel (or its host) has ended.
        m_Timer.Stop();
        if (m_pSocket == nullptr) {
            TraceLine("CHttpProxy::Disconnect() %s\n", SuccessWord(0));
            return 0;
        }
        // The inner client forgets us as its handler: nothing more of this
        // connection reaches the tunnel or the host.
        m_bDisconnected = 1;
        int nResult = m_pSocket->Disconnect();
        TraceLine("CHttpProxy::Disconnect() %s\n", SuccessWord(nResult));
        return nResult;
    });
}

int CHttpProxy::Send(const char* pData, int nLen)
{
    return NoThrow(0, [&] {
        // Bytes sent before the tunnel is open go to the proxy mid-negotiation.
        if (m_pSocket == nullptr || pData == nullptr || nLen < 1) {
            return 0;
        }
        return m_pSocket->Send(pData, nLen);
    });
}

int CHttpProxy::IsThreadQuit()
{
    return NoThrow(1, [&] {
        int nResult = m_pSocket != nullptr ? m_pSocket->IsThreadQuit() : 1;
        m_Host.Forget();
        m_Timer.Stop();
        return nResult;
    });
}

// ---- the attempt ladder ------------------------------------------------

CHttpProxy::Attempt CHttpProxy::CurrentAttempt() const
{
    Attempt attempt;
    attempt.iAuthMethod = m_iAuthMethod;
    attempt.iNtlmStep = m_iNtlmStep;
    attempt.iNegotiateStep = m_iNegotiateStep;
    attempt.bUse443 = m_bUse443;
    attempt.bFirstTryDone = m_bFirstTryDone;
    attempt.ushConnectPort = m_ushConnectPort;
    attempt.nTriedMethods = m_nTriedMethods;
    attempt.bLearned = m_bLearnedRoute;
    return attempt;
}

CLearnedProxies& CHttpProxy::LearnedTable() const
{
    return m_bTls ? g_HttpsLearnedProxies : g_HttpLearnedProxies;
}

void CHttpProxy::BeginLadder()
{
    // One look at the table per Connect: a ladder in flight is never judged
    // by what another tunnel learned after it began.
    m_bLearnedRoute = LearnedTable().Find(m_ProxyInfo.szProxyHost, m_ProxyInfo.ushProxyPort, &m_Learned) ? 1 : 0;
    m_iAuthMethod = AUTH_UNKNOWN;
    m_iNtlmStep = AUTH_NTLM_NOSTEP;
    m_iNegotiateStep = AUTH_NEGOTIATE_NOSTEP;
    m_bUse443 = 0;
    m_bFirstTryDone = 0;
    m_nTriedMethods = 0;
    m_ushConnectPort = 0;
    m_bHeard407 = 0;
    m_nOfferedSchemes = 0;
    m_bNoToken = 0;
    m_Report.Begin();
}

namespace {

// The scheme a 407 names for each method that sends credentials.
int SchemeOfMethod(int iAuthMethod)
{
    switch (iAuthMethod) {
    case AUTH_BASE: return AUTH_SCHEME_BASIC;
    case AUTH_NTLM: return AUTH_SCHEME_NTLM;
    case AUTH_NEGOTIATE: return AUTH_SCHEME_NEGOTIATE;
    default: return 0;
    }
}

// The orders of probing mode. Until a 407 names the proxy's schemes, the
// ladder as it always was (Negotiate, never offered yet, is skipped); once
// one has, the strongest offered scheme first, so that Basic sends the
// password in clear only when no stronger offered scheme worked.
const int kLadderOrder[] = {AUTH_NONE, AUTH_BASE, AUTH_NEGOTIATE, AUTH_NTLM};
const int kStrongestFirstOrder[] = {AUTH_NONE, AUTH_NEGOTIATE, AUTH_NTLM, AUTH_BASE};
const size_t kOrderLength = sizeof(kLadderOrder) / sizeof(kLadderOrder[0]);
static_assert(sizeof(kStrongestFirstOrder) == sizeof(kLadderOrder), "both orders hold every method");

// The scheme's name in the trace line of an open tunnel (and strand-nc -v).
const char* AuthMethodName(int iAuthMethod)
{
    switch (iAuthMethod) {
    case AUTH_NONE: return "none";
    case AUTH_BASE: return "Basic";
    case AUTH_NTLM: return "NTLM";
    case AUTH_NEGOTIATE: return "Negotiate";
    default: return "unknown";
    }
}

int MethodBit(int iAuthMethod)
{
    return 1 << iAuthMethod;
}

}  // namespace

bool CHttpProxy::IsSchemeSkipped(int iAuthMethod, bool bLearned) const
{
    int nScheme = SchemeOfMethod(iAuthMethod);
    if (nScheme == 0) {
        return false;
    }
    // Credentials only where a 407 asked for them. A learned method was
    // learned after this proxy's 407.
    if (!bLearned && m_bHeard407 == 0) {
        return true;
    }
    if (m_nOfferedSchemes == 0) {
        // No 407 has named its schemes: the whole ladder, but Negotiate
        // only where a proxy offered it.
        return iAuthMethod == AUTH_NEGOTIATE && !bLearned;
    }
    return (m_nOfferedSchemes & nScheme) == 0;
}

int CHttpProxy::NextProbingMethod(int nTriedMethods) const
{
    const int* pOrder = m_nOfferedSchemes != 0 ? kStrongestFirstOrder : kLadderOrder;
    for (size_t i = 0; i < kOrderLength; ++i) {
        int iMethod = pOrder[i];
        if ((nTriedMethods & MethodBit(iMethod)) == 0 && !IsSchemeSkipped(iMethod, false)) {
            return iMethod;
        }
    }
    return AUTH_UNKNOWN;
}

int CHttpProxy::ChooseAttempt(Attempt& a) const
{
    // Every attempt starts its method's exchange from the beginning.
    a.iNtlmStep = AUTH_NTLM_NOSTEP;
    a.iNegotiateStep = AUTH_NEGOTIATE_NOSTEP;

    if (a.bLearned == 1) {
        // Learned mode, one row per attempt:
        //
        //   current attempt                         next attempt
        //   none yet                                learned method, learned port
        //   learned method on P, still offered      learned method on 443
        //   otherwise                               probing from the start
        //
        // where the learned port is P, or 443 when 443 is what opened.
        if (a.iAuthMethod == AUTH_UNKNOWN) {
            a.iAuthMethod = m_Learned.iAuthMethod;
            a.bFirstTryDone = 1;
            a.bUse443 = m_Learned.bUse443 == 1 || m_ushPort == HTTPS_PORT ? 1 : 0;
            a.ushConnectPort = a.bUse443 == 1 ? HTTPS_PORT : m_ushPort;
            return 1;
        }
        if (a.bUse443 == 0 && !IsSchemeSkipped(a.iAuthMethod, true)) {
            a.bUse443 = 1;
            a.ushConnectPort = HTTPS_PORT;
            return 1;
        }
        // The learned route failed: the whole ladder, where the learned
        // method has had its ports.
        a.bLearned = 0;
        a.iAuthMethod = AUTH_UNKNOWN;
        a.bUse443 = 0;
        a.bFirstTryDone = 0;
        a.nTriedMethods = MethodBit(m_Learned.iAuthMethod);
    }

    // Probing mode, one row per attempt:
    //
    //   current attempt                         next attempt
    //   none yet (AUTH_UNKNOWN)                 the first method, port P
    //   method M on P, 443 untried, M offered   M on 443
    //   otherwise                               the next method, port P
    //   no method left                          none: the result is 0
    //
    // where 443 counts as tried when the attempt used it or P is 443, and
    // "the next method" is NextProbingMethod's.
    bool b443Tried = a.bUse443 == 1 || m_ushPort == HTTPS_PORT;
    int nResult = 1;
    if (a.iAuthMethod != AUTH_UNKNOWN && !b443Tried && !IsSchemeSkipped(a.iAuthMethod, false)) {
        a.bUse443 = 1;
    } else {
        a.bUse443 = 0;
        int iNext = NextProbingMethod(a.nTriedMethods);
        if (iNext == AUTH_UNKNOWN) {
            nResult = 0;  // no attempt left
        } else {
            a.iAuthMethod = iNext;
            a.nTriedMethods |= MethodBit(iNext);
        }
    }
    a.ushConnectPort = a.bUse443 == 1 ? HTTPS_PORT : m_ushPort;
    return nResult;
}

int CHttpProxy::SetAutoMethodAndPort()
{
    Attempt attempt = CurrentAttempt();
    int nResult = ChooseAttempt(attempt);
    if (m_bLearnedRoute == 1 && attempt.bLearned == 0) {
        // What the table holds for this proxy no longer opens it.
        LearnedTable().Forget(m_ProxyInfo.szProxyHost, m_ProxyInfo.ushProxyPort, m_Learned);
        TraceLine("CHttpProxy::SetAutoMethodAndPort(), the learned route failed, probing from the start\n");
    }
    m_bLearnedRoute = attempt.bLearned;
    m_bNoToken = 0;
    m_iAuthMethod = attempt.iAuthMethod;
    m_iNtlmStep = attempt.iNtlmStep;
    m_iNegotiateStep = attempt.iNegotiateStep;
    m_nNegotiateLegs = 0;
    m_nTriedMethods = attempt.nTriedMethods;
    m_bUse443 = attempt.bUse443;
    m_bFirstTryDone = attempt.bFirstTryDone;
    m_ushConnectPort = attempt.ushConnectPort;
    if (nResult == 1) {
        m_Report.Attempt(AuthMethodName(m_iAuthMethod));
    }
    TraceLine("CHttpProxy::SetAutoMethodAndPort() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::IsNeedContinueTry()
{
    // An attempt is left only when the ladder still holds one that is not
    // skipped (a new proxy connection for none would end in silence); a
    // failed learned route leaves the probing ladder.
    Attempt next = CurrentAttempt();
    int nResult = ChooseAttempt(next);
    TraceLine("CHttpProxy::IsNeedContinueTry() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::ContinueTry()
{
    // Runs inside a callback of the inner client it deletes; that client
    // touches nothing of itself once the callback returns.
    DeleteSocket();
    INetSocket* pSelf = this;
    m_bContinuing = 1;
    bool bStarted = pSelf->Create(&m_ProxyInfo, m_Host.Handler()) != 0 &&
                    pSelf->Connect(m_szHost, m_ushPort) != 0;
    m_bContinuing = 0;
    TraceLine("CHttpProxy::ContinueTry(), DeleteSocket(), Create(), Connect()\n");
    if (!bStarted) {
        // No new proxy connection (no memory for its client): the host
        // hears it now rather than never.
        m_Host.FireOnConnectFail(true, 5);
    }
    return 1;
}

void CHttpProxy::DeleteSocket()
{
    if (m_pSocket != nullptr) {
        m_pSocket->Release();
        m_pSocket = nullptr;
    }
}

void CHttpProxy::EndAttemptAsClosed()
{
    static_cast<INetSocket*>(this)->Disconnect();
    ClosedRule(0);
}

void CHttpProxy::EndAttemptNoProxy()
{
    // Not the proxy's word on a request: the ladder is not walked on.
    static_cast<INetSocket*>(this)->Disconnect();
    AuthRelease();
    m_Host.FireOnConnectFail(true, HTTPPROXY_FAIL_NO_PROXY);
}

void CHttpProxy::EndAttemptTimedOut(int nExpiry)
{
    // Not the proxy's word on a request either: no further attempt, which
    // would only wait again.
    static_cast<INetSocket*>(this)->Disconnect();
    AuthRelease();
    if (nExpiry == CHandshakeTimer::EXPIRED_TOTAL) {
        m_Report.Detail("the handshake took more than %u s", static_cast<unsigned>(CHandshakeTimer::TotalMs() / 1000));
    } else {
        m_Report.Detail("the proxy said nothing for %u s in the middle of the handshake",
                        static_cast<unsigned>(CHandshakeTimer::SilenceMs() / 1000));
    }
    m_Host.FireOnConnectFail(true, HTTPPROXY_FAIL_TIMEOUT);
}

void CHttpProxy::EndAttemptNoToken()
{
    TraceLine("CHttpProxy::OnConnectSuccess(), no token to send, the next method\n");
    static_cast<INetSocket*>(this)->Disconnect();
    AuthRelease();
    // The port does not change what the package can give: the method is done.
    m_bUse443 = 1;
    if (IsNeedContinueTry() == 1) {
        ContinueTry();
        return;
    }
    FireOnConnectFail(HTTPPROXY_FAIL_NO_CREDENTIALS);
}

void CHttpProxy::OnHandshakeExpired(void* pSelf, int nExpiry)
{
    CHttpProxy* pTunnel = static_cast<CHttpProxy*>(pSelf);
    if (pTunnel->m_bTunnelOpen != 0) {
        return;
    }
    if (nExpiry == CHandshakeTimer::EXPIRED_NO_BYTE) {
        // Not a byte in the whole bound: no proxy that answers is there.
        pTunnel->TraceLine("CHttpProxy::OnHandshakeExpired(), the proxy did not answer, FireOnConnectFail() \n");
        pTunnel->EndAttemptNoProxy();
        return;
    }
    // It spoke and fell silent, or the Connect ran past its overall bound.
    pTunnel->TraceLine("CHttpProxy::OnHandshakeExpired(), the handshake hit its bound, FireOnConnectFail() \n");
    pTunnel->EndAttemptTimedOut(nExpiry);
}

// ---- the inner client's side -------------------------------------------

int CHttpProxy::OnConnectSuccess()
{
    return NoThrow(1, [&] {
        TraceLine("CHttpProxy::OnConnectSuccess(), connect proxy server success, send confer request\n");
        m_Reader.Reset();  // a new proxy connection: no reply read on it yet
        m_Timer.ArmAttempt();
        if (SetAutoMethodAndPort() == 0) {
            // No attempt left to make on this connection.
            static_cast<INetSocket*>(this)->Disconnect();
            FireOnConnectFail(0);
        } else if (SendConferInfo() == 0) {
            if (m_bNoToken == 1) {
                EndAttemptNoToken();
            } else {
                // The proxy would wait for a request that never comes.
                EndAttemptAsClosed();
            }
        }
        return 1;
    });
}

int CHttpProxy::OnConnectFail(int nError)
{
    return NoThrow(1, [&] {
        TraceLine("CHttpProxy::OnConnectFail()\n");
        m_Timer.Stop();
        int nVerdict = m_pSocket != nullptr ? m_pSocket->RefusedCertificate() : 0;
        int nTls = m_pSocket != nullptr ? m_pSocket->TlsFailure() : 0;
        if (m_pSocket != nullptr && m_pSocket->SecurityStatus() != 0) {
            m_Report.SecurityStatus(m_pSocket->SecurityStatus());
        }
        // The verdicts are the STRAND_CERT_* reasons.
        m_Report.CertRefusal(nVerdict);
        m_Report.TlsFailure(nTls);
        if (nVerdict != 0) {
            // Never on to another attempt, nor to plain HTTP: the proxy is
            // not the one it says it is.
            TraceLine("CHttpProxy::OnConnectFail(), the proxy's certificate was refused: %s\n",
                      CertVerdictText(nVerdict));
            AuthRelease();
            FireOnConnectFail(HTTPSPROXY_FAIL_CERTIFICATE);
            return 1;
        }
        if (nTls != 0) {
            // TCP connected: the proxy is there, its TLS is what failed, and
            // no other attempt would fare better.
            TraceLine("CHttpProxy::OnConnectFail(), the TLS handshake with the proxy failed: %s, status 0x%08lx\n",
                      TlsFailureText(nTls), static_cast<unsigned long>(m_pSocket->SecurityStatus()));
            AuthRelease();
            FireOnConnectFail(HTTPSPROXY_FAIL_TLS);
            return 1;
        }
        FireOnConnectFail(5);
        return 1;
    });
}

int CHttpProxy::OnReceived(const char* pData, int nLen)
{
    return NoThrow(1, [&] {
        DoReceived(pData, nLen);
        return 1;
    });
}

void CHttpProxy::DoReceived(const char* pData, int nLen)
{
    if (m_bTunnelOpen == 1) {
        FireOnReceived(pData, nLen);
        return;
    }
    m_Timer.Heard();  // the proxy spoke: the silence bound starts over
    if (pData == nullptr || nLen < 0) {
        nLen = 0;
    }

    // A reply is judged once its status line and header block are whole,
    // whatever chunks they came in; the body of a reply answered on the
    // same connection is skipped before the next reply.
    const char* pChunk = pData;
    size_t nChunk = static_cast<size_t>(nLen);
    CProxyReplyReader::Result eRead = m_Reader.Feed(pChunk, nChunk);
    TraceLine("CHttpProxy::OnReceived() [%s]\n", m_Reader.TraceText());
    for (;;) {
        switch (eRead) {
        case CProxyReplyReader::READ_NEED_MORE:
            return;
        case CProxyReplyReader::READ_REFUSED:
            OnReplyRefused();  // deletes the inner client: touch nothing after
            return;
        case CProxyReplyReader::READ_NO_MEMORY:
            // The reply is lost here, not refused: the host hears it now.
            TraceLine("CHttpProxy::OnReceived(), the proxy's reply could not be kept, FireOnConnectFail() \n");
            EndAttemptNoProxy();
            return;
        case CProxyReplyReader::READ_COMPLETE:
            break;
        }
        ReplyVerdict eVerdict = JudgeCompleteReply();
        if (eVerdict == REPLY_ACCEPTED) {
            // What follows the header block in this chunk is the target's.
            OnReplyAccepted(pChunk + m_Reader.LeftoverOffset(), m_Reader.LeftoverLength());
            return;
        }
        if (eVerdict == REPLY_REFUSED) {
            OnReplyRefused();
            return;
        }
        // Answered: the rest of this chunk begins the challenge's body,
        // then the reply to the authenticate request.
        const char* pRest = pChunk + m_Reader.LeftoverOffset();
        size_t nRest = m_Reader.LeftoverLength();
        if (!m_Reader.NextReply()) {
            OnReplyRefused();
            return;
        }
        pChunk = pRest;
        nChunk = nRest;
        eRead = m_Reader.Feed(pChunk, nChunk);
    }
}

int CHttpProxy::OnClosed(int nReason)
{
    return NoThrow(1, [&] {
        m_Timer.Stop();
        if (m_bTunnelOpen == 1) {
            TraceLine("CHttpProxy::OnClosed(), not need to ContinueTry(), FireOnClosed() \n");
            FireOnClosed(nReason);
            return 1;
        }
        if (m_pSocket != nullptr && m_pSocket->LostReceivedBytes()) {
            // The proxy's reply was lost here, not refused: the ladder is not
            // walked on (its next CONNECT would name port 443 and might open
            // the tunnel to another service), and the host hears it now.
            TraceLine("CHttpProxy::OnClosed(), the proxy's reply could not be received, FireOnConnectFail() \n");
            AuthRelease();
            FireOnConnectFail(HTTPPROXY_FAIL_NO_PROXY);
            return 1;
        }
        ClosedRule(nReason);
        return 1;
    });
}

// The proxy connection ended before the tunnel opened.
void CHttpProxy::ClosedRule(int nReason)
{
    AuthRelease();
    if (IsNeedContinueTry() == 1) {
        TraceLine("CHttpProxy::OnClosed(), need to ContinueTry() \n");
        ContinueTry();
        return;
    }
    TraceLine("CHttpProxy::OnClosed(), not need to ContinueTry(), FireOnClosed() \n");
    FireOnClosed(nReason);
}

void CHttpProxy::OnReplyAccepted(const char* pLeftover, size_t nLeftover)
{
    // Learned: the method and the port of this very attempt.
    const int bOpenedOn443 = m_ushConnectPort == HTTPS_PORT && m_ushPort != HTTPS_PORT ? 1 : 0;
    LearnedTable().Succeeded(m_ProxyInfo.szProxyHost, m_ProxyInfo.ushProxyPort, m_iAuthMethod, bOpenedOn443);
    m_Report.Opened(AuthMethodName(m_iAuthMethod), m_ushConnectPort);
    m_bTunnelOpen = 1;
    m_Timer.Stop();
    AuthRelease();
    WipeSecrets();
    TraceLine("CHttpProxy::OnReceived(), everything is ok, invoke FireOnConnectSuccess() \n");
    TraceLine("CHttpProxy::OnReceived(), the tunnel is open, scheme %s\n", AuthMethodName(m_iAuthMethod));

    if (!FireOnConnectSuccess()) {
        return;  // released inside OnConnectSuccess
    }
    // The target's first bytes, when they came with the reply; not after
    // the host's own Disconnect.
    if (nLeftover > 0 && m_bDisconnected == 0) {
        FireOnReceived(pLeftover, static_cast<int>(nLeftover));
    }
}

void CHttpProxy::OnReplyRefused()
{
    TraceLine("CHttpProxy::OnReceived(), something is wrong,invoke ContinueTry()\n");
    AuthRelease();
    static_cast<INetSocket*>(this)->Disconnect();
    if (IsNeedContinueTry() == 1) {
        ContinueTry();
    } else {
        FireOnConnectFail(0);
    }
}

// ---- events to the host --------------------------------------------------

bool CHttpProxy::FireOnConnectSuccess()
{
    return m_Host.FireOnConnectSuccess(m_pSocket != nullptr);
}

bool CHttpProxy::FireOnConnectFail(int nError)
{
    return m_Host.FireOnConnectFail(m_pSocket != nullptr, nError);
}

bool CHttpProxy::FireOnClosed(int nReason)
{
    return m_Host.FireOnClosed(m_pSocket != nullptr, nReason);
}

bool CHttpProxy::FireOnReceived(const char* pData, int nLen)
{
    return m_Host.FireOnReceived(m_pSocket != nullptr, pData, nLen);
}

// ---- the CONNECT exchange ------------------------------------------------

int CHttpProxy::SendConferInfo()
{
    switch (m_iAuthMethod) {
    case AUTH_NONE:
        TraceLine("CHttpProxy::SendConferInfo(), m_iAuthMethod=AUTH_NONE, invoke AutoNoneSend()\n");
        return AutoNoneSend();
    case AUTH_BASE:
        TraceLine("CHttpProxy::SendConferInfo(), m_iAuthMethod=AUTH_BASE, invoke AutoBaseSend()\n");
        return AutoBaseSend();
    case AUTH_NTLM:
        TraceLine("CHttpProxy::SendConferInfo(), m_iAuthMethod=AUTH_NTLM,m_iNtlmStep=AUTH_NTLM_NOSTEP, invoke "
                  "AutoNtlmSend1()\n");
        return AutoNtlmSend1();
    case AUTH_NEGOTIATE:
        TraceLine("CHttpProxy::SendConferInfo(), m_iAuthMethod=AUTH_NEGOTIATE, invoke AutoNegotiateSend1()\n");
        return AutoNegotiateSend1();
    default:
        return 0;
    }
}

int CHttpProxy::SendRequest(const CSecretText& request)
{
    if (request.Empty()) {
        return 0;
    }
    return static_cast<INetSocket*>(this)->Send(request.Data(), static_cast<int>(request.Size()));
}

int CHttpProxy::AutoNoneSend()
{
    CSecretText request;
    int nResult = 0;
    if (BuildNoneRequest(m_szHost, m_ushConnectPort, request)) {
        nResult = SendRequest(request);
    }
    TraceLine("CHttpProxy::AutoNoneSend() %s, send buffer=[%s]\n", SuccessWord(nResult), request.Data());
    return nResult;
}

int CHttpProxy::AutoBaseSend()
{
    // Credentials go whole or not at all; both texts are wiped as they go.
    CSecretText credentials;
    CSecretText request;
    int nResult = 0;
    if (BuildBasicCredentials(m_ProxyInfo, credentials) &&
        BuildBasicRequest(m_szHost, m_ushConnectPort, credentials, request)) {
        nResult = SendRequest(request);
    }
    if (m_bShowTraceInfo) {
        CMaskedText masked(request);
        TraceLine("CHttpProxy::AutoBaseSend() %s, send buffer=[%s]\n", SuccessWord(nResult), masked.Text());
    }
    return nResult;
}

int CHttpProxy::AutoNtlmSend1()
{
    CSecretText token;
    CSecretText request;
    if (NtlmInit() == 0 || NtlmStep1(token) == 0) {
        // No token from the package: not the proxy's refusal.
        m_bNoToken = 1;
        m_Report.SecurityStatus(m_nNtlmStatus);
        m_Report.Detail("no NTLM token, status 0x%08lx", static_cast<unsigned long>(m_nNtlmStatus));
        NtlmRelease();
        TraceLine("CHttpProxy::AutoNtlmSend1() %s, no token, status 0x%08lx\n", SuccessWord(0),
                  static_cast<unsigned long>(m_nNtlmStatus));
        return 0;
    }
    if (!BuildNtlmRequest(m_szHost, m_ushConnectPort, token, request)) {
        NtlmRelease();
        TraceLine("CHttpProxy::AutoNtlmSend1() %s, send buffer=[%s]\n", SuccessWord(0), "");
        return 0;
    }
    int nResult = SendRequest(request);
    if (nResult == 0) {
        NtlmRelease();
    } else {
        m_iNtlmStep = AUTH_NTLM_STEP1;
    }
    if (m_bShowTraceInfo) {
        CMaskedText masked(request);
        TraceLine("CHttpProxy::AutoNtlmSend1() %s, send buffer=[%s]\n", SuccessWord(nResult), masked.Text());
    }
    return nResult;
}

int CHttpProxy::AutoNtlmSend2(const char* pReply, size_t nReply)
{
    CSecretText token;
    CSecretText request;
    int nResult = 0;
    if (NtlmStep2(pReply, nReply, token) != 0) {
        if (BuildNtlmRequest(m_szHost, m_ushConnectPort, token, request)) {
            nResult = SendRequest(request);
        }
    }
    m_iNtlmStep = AUTH_NTLM_STEP2;
    // The exchange needs nothing of the security package after this step.
    NtlmRelease();
    if (m_bShowTraceInfo) {
        CMaskedText masked(request);
        TraceLine("CHttpProxy::AutoNtlmSend2() %s, send buffer=[%s]\n", SuccessWord(nResult), masked.Text());
    }
    return nResult;
}

int CHttpProxy::IsValidOK(const char* pReply, size_t nReply)
{
    int nResult = ::IsValidOK(pReply, nReply);
    TraceLine("CHttpProxy::IsValidOK() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::CurrentStep() const
{
    return m_iAuthMethod == AUTH_NEGOTIATE ? m_iNegotiateStep : m_iNtlmStep;
}

ReplyVerdict CHttpProxy::JudgeCompleteReply()
{
    const char* pReply = m_Reader.HeaderData();
    size_t nReply = m_Reader.HeaderSize();
    bool bNtlmRequestSent = m_iNtlmStep == AUTH_NTLM_STEP1 || m_iNtlmStep == AUTH_NTLM_STEP2;
    if (m_iAuthMethod == AUTH_NONE || m_iAuthMethod == AUTH_BASE) {
        TraceLine("CHttpProxy::OnReceived(), m_iAuthMethod=[AUTH_NONE or AUTH_BASE], invoke IsValidOK()\n");
        IsValidOK(pReply, nReply);
    } else if (m_iAuthMethod == AUTH_NTLM && bNtlmRequestSent) {
        IsValidOK(pReply, nReply);
    } else if (m_iAuthMethod == AUTH_NEGOTIATE && m_iNegotiateStep == AUTH_NEGOTIATE_LEG) {
        IsValidOK(pReply, nReply);
    }
    // A 407 lets later attempts carry credentials; one that names the
    // proxy's schemes decides which.
    m_Report.ProxyStatus(m_Reader.StatusCode());
    if (m_Reader.StatusCode() == 407) {
        m_bHeard407 = 1;
        m_nOfferedSchemes |= OfferedAuthSchemes(pReply, nReply);
    }
    // Only the status code decides, and for Negotiate the proxy's proof.
    ReplyVerdict eVerdict = JudgeReply(m_iAuthMethod, CurrentStep(), m_Reader.StatusCode());
    if (eVerdict == REPLY_ACCEPTED && m_iAuthMethod == AUTH_NEGOTIATE && NegotiateVerify(pReply, nReply) == 0) {
        eVerdict = REPLY_REFUSED;
    }
    if (eVerdict == REPLY_ANSWER_CHALLENGE && m_iAuthMethod == AUTH_NTLM) {
        TraceLine("CHttpProxy::OnReceived(), m_iAuthMethod=[AUTH_NTLM], invoke AutoNtlmSend2()\n");
        if (AutoNtlmSend2(pReply, nReply) == 0) {
            eVerdict = REPLY_REFUSED;
        }
    } else if (eVerdict == REPLY_ANSWER_CHALLENGE && m_iAuthMethod == AUTH_NEGOTIATE) {
        TraceLine("CHttpProxy::OnReceived(), m_iAuthMethod=[AUTH_NEGOTIATE], invoke AutoNegotiateSendLeg()\n");
        if (AutoNegotiateSendLeg(pReply, nReply) == 0) {
            eVerdict = REPLY_REFUSED;
        }
    }
    return eVerdict;
}
