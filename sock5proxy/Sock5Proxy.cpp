#include "sock5proxy/Sock5Proxy.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "diag/DebugLog.h"
#include "tunnel/FieldText.h"
#include "module/NoThrow.h"
#include "netclient/NetClient.h"

int g_iSock5ProxyMode = SOCK5_MODE_CPROXY;
int g_bSock5Succeeded = 0;

namespace {

// "TRACE:『  Strand.dll』  %s" and "ERROR:『  Strand.dll』  %s" (GBK brackets).
const char kTraceFrame[] = "TRACE:\xA1\xBA  Strand.dll\xA1\xBB  %s";
const char kErrorFrame[] = "ERROR:\xA1\xBA  Strand.dll\xA1\xBB  %s";

}  // namespace

CSock5Proxy::CSock5Proxy()
    : m_ushPort(0), m_pSocket(nullptr), m_bShowTraceInfo(0), m_bShowErrorInfo(0), m_cAuthMethod(0),
      m_iStep(SOCK5_STEP0), m_iProxyMode(g_iSock5ProxyMode), m_Timer(&CSock5Proxy::OnHandshakeExpired, this),
      m_bLookupPending(0), m_bEnded(0), m_bContinuing(0), m_Report(this)
{
    memset(m_szHost, 0, sizeof(m_szHost));
    memset(&m_ProxyInfo, 0, sizeof(m_ProxyInfo));
    m_bShowTraceInfo = ReadDebugSwitch("SOCK5PROXY", "ShowTraceInfo");
    m_bShowErrorInfo = ReadDebugSwitch("SOCK5PROXY", "ShowErrorInfo");
}

CSock5Proxy::~CSock5Proxy()
{
    NoThrowVoid([&] {
        TraceLine("CSock5Proxy::~CSock5Proxy()\n");
        // The resolver goes first: a lookup answering on its thread must not
        // find the tunnel half destroyed.
        ReleaseResolver();
        DeleteSocket();
        WipeBytes(&m_ProxyInfo, sizeof(m_ProxyInfo));
    });
}

void CSock5Proxy::TraceLine(const char* pszFormat, ...)
{
    if (!m_bShowTraceInfo) {
        return;
    }
    // Buffers of this call: the resolver's thread writes lines too.
    va_list args;
    va_start(args, pszFormat);
    WriteFramedLineV(kTraceFrame, pszFormat, args);
    va_end(args);
}

void CSock5Proxy::ErrorLine(const char* pszFormat, ...)
{
    if (!m_bShowErrorInfo && !m_bShowTraceInfo) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    WriteFramedLineV(kErrorFrame, pszFormat, args);
    va_end(args);
}

// The credentials are needed only until the tunnel opens.
void CSock5Proxy::WipeSecrets()
{
    WipeBytes(m_ProxyInfo.szUserName, sizeof(m_ProxyInfo.szUserName));
    WipeBytes(m_ProxyInfo.szPassword, sizeof(m_ProxyInfo.szPassword));
    WipeBytes(m_ProxyInfo.szDomain, sizeof(m_ProxyInfo.szDomain));
}

// ---------------------------------------------------------------------------
// The host's side
// ---------------------------------------------------------------------------

unsigned int CSock5Proxy::GetObjectType()
{
    return OBJTYPE_SOCK5_PROXY;
}

void CSock5Proxy::Release()
{
    NoThrowVoid([&] { delete this; });
}

int CSock5Proxy::Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    return NoThrow(0, [&] { return DoCreate(pProxyInfo, pEventHandler); });
}

int CSock5Proxy::DoCreate(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    // A second Create from the host: the earlier proxy connection ends here,
    // silently, rather than living on unreachable.
    CancelLookup();  // an answer for the earlier attempt moves nothing
    if (m_pSocket != nullptr) {
        DeleteSocket();
    }
    m_Timer.Stop();
    InterlockedExchange(&m_bEnded, 0);
    m_pSocket = new (std::nothrow) CNetClient(CNetClient::MODE_TCP);
    if (m_pSocket == nullptr || pProxyInfo == nullptr || pEventHandler == nullptr) {
        TraceLine("CSock5Proxy::Create() %s\n", SuccessWord(0));
        EnterStep(SOCK5_STEP0);
        return 0;
    }
    // The retry passes m_ProxyInfo itself.
    memmove(&m_ProxyInfo, pProxyInfo, sizeof(m_ProxyInfo));
    m_Host.SetHandler(pEventHandler);
    const int nResult = m_pSocket->Create(nullptr, static_cast<INetEventHandler*>(this));
    TraceLine("CSock5Proxy::Create() %s\n", SuccessWord(nResult));
    EnterStep(SOCK5_STEP0);
    return nResult;
}

// Credentials the username/password request would carry must fit its
// one-byte lengths; they are refused before anything goes to the proxy.
// Without a user name nothing is ever sent, whatever the password holds.
int CSock5Proxy::CredentialsCarried() const
{
    if (m_ProxyInfo.szUserName[0] == '\0') {
        return 1;
    }
    return FieldTextLength(m_ProxyInfo.szUserName, sizeof(m_ProxyInfo.szUserName)) <= SOCK5_CREDENTIAL_MAX_LEN &&
           FieldTextLength(m_ProxyInfo.szPassword, sizeof(m_ProxyInfo.szPassword)) <= SOCK5_CREDENTIAL_MAX_LEN;
}

int CSock5Proxy::Connect(LPCTSTR lpszHost, USHORT ushPort)
{
    return NoThrow(0, [&] { return DoConnect(lpszHost, ushPort); });
}

int CSock5Proxy::DoConnect(LPCTSTR lpszHost, USHORT ushPort)
{
    // An empty target names nothing to ask the proxy for.
    if (m_pSocket == nullptr || !TextEndsInField(lpszHost, sizeof(m_szHost)) || lpszHost[0] == '\0' || ushPort == 0 ||
        m_ProxyInfo.szProxyHost[0] == '\0' || m_ProxyInfo.ushProxyPort == 0 ||
        !TextEndsInField(m_ProxyInfo.szProxyHost, sizeof(m_ProxyInfo.szProxyHost)) || !CredentialsCarried()) {
        TraceLine("CSock5Proxy::Connect1() %s\n", SuccessWord(0));
        return 0;
    }
    if (m_LogSwitch.StringCheck(lpszHost, sizeof(m_szHost))) {
        // The retry hands m_szHost back to itself.
        char szHost[sizeof(m_szHost)];
        memset(szHost, 0, sizeof(szHost));
        memcpy(szHost, lpszHost, strlen(lpszHost));
        memcpy(m_szHost, szHost, sizeof(m_szHost));
    }
    m_ushPort = ushPort;
    CancelLookup();
    InterlockedExchange(&m_bEnded, 0);
    // Armed first: a proxy name that fails may end the attempt on the
    // resolver's thread before Connect has returned, and its Stop must find
    // the timer to stop. One overall bound for the host's Connect, the
    // retry included.
    if (m_bContinuing) {
        m_Timer.ArmAttempt();
    } else {
        m_Report.Begin();
        m_Timer.Arm();
    }
    // Only the proxy is contacted here; the target waits for the negotiation.
    const int nResult = m_pSocket->Connect(m_ProxyInfo.szProxyHost, m_ProxyInfo.ushProxyPort);
    TraceLine("CSock5Proxy::Connect1() %s\n", SuccessWord(nResult));
    if (nResult == 0) {
        m_Timer.Stop();
    }
    return nResult;
}

int CSock5Proxy::Connect(ULONG ulHostIP, USHORT ushPort)
{
    return NoThrow(0, [&] { return DoConnect2(ulHostIP, ushPort); });
}

int CSock5Proxy::DoConnect2(ULONG ulHostIP, USHORT ushPort)
{
    // The number travels as text and becomes a number again at CONNECT time.
    char szHost[20];
    memset(szHost, 0, sizeof(szHost));
    in_addr addr;
    addr.s_addr = ulHostIP;
    const char* pszDotted = inet_ntoa(addr);
    if (pszDotted != nullptr && m_LogSwitch.StringCheck(pszDotted, sizeof(szHost))) {
        memcpy(szHost, pszDotted, strlen(pszDotted));
    }
    if (m_pSocket == nullptr || ulHostIP == 0 || ushPort == 0) {
        TraceLine("CSock5Proxy::Connect2() %s\n", SuccessWord(0));
        return 0;
    }
    INetSocket* pSelf = this;
    const int nResult = pSelf->Connect(szHost, ushPort);
    TraceLine("CSock5Proxy::Connect2() %s\n", SuccessWord(nResult));
    return nResult;
}

int CSock5Proxy::Disconnect()
{
    return NoThrow(0, [&] {
        // No bound runs, and no lookup answers, on a connection the tunnel
        // (or its host) has ended.
        m_Timer.Stop();
        CancelLookup();
        if (m_pSocket == nullptr) {
            TraceLine("CSock5Proxy::Disconnect() %s\n", SuccessWord(0));
            return 0;
        }
        // The inner client reports nothing more once disconnected.
        const int nResult = m_pSocket->Disconnect();
        TraceLine("CSock5Proxy::Disconnect() %s\n", SuccessWord(nResult));
        return nResult;
    });
}

int CSock5Proxy::Send(const char* pData, int nLen)
{
    return NoThrow(0, [&] {
        // The step is not looked at: before the tunnel is open the bytes go
        // to the proxy, inside the negotiation.
        if (m_pSocket == nullptr || pData == nullptr || nLen < 1) {
            return 0;
        }
        return m_pSocket->Send(pData, nLen);
    });
}

int CSock5Proxy::IsThreadQuit()
{
    return NoThrow(1, [&] {
        const int nResult = m_pSocket != nullptr ? m_pSocket->IsThreadQuit() : 1;
        m_Host.Forget();
        m_Timer.Stop();
        CancelLookup();  // nor from the resolver's thread
        return nResult;
    });
}

// ---------------------------------------------------------------------------
// The senders
// ---------------------------------------------------------------------------

int CSock5Proxy::SendConferInfo()
{
    const int nResult = m_iProxyMode == SOCK5_MODE_CPROXY ? SendCProxyConferInfo() : SendSuperProxyConferInfo();
    TraceLine("CSock5Proxy::SendConferInfo() %s\n", SuccessWord(nResult));
    return nResult;
}

int CSock5Proxy::SendCProxyConferInfo()
{
    m_cAuthMethod = CProxyAuthMethod(m_ProxyInfo);
    EnterStep(SOCK5_STEP1);
    Sock5Request request;
    BuildCProxyConferInfo(m_cAuthMethod, &request);
    const int nResult = Send(request.achData, request.nLen);
    TraceLine("CSock5Proxy::SendCProxyConferInfo() %s\n", SuccessWord(nResult));
    return nResult;
}

int CSock5Proxy::SendSuperProxyConferInfo()
{
    Sock5Request request;
    BuildSuperProxyConferInfo(&request);
    const int nResult = Send(request.achData, request.nLen);
    TraceLine("CSock5Proxy::SendSuperProxyConferInfo() %s\n", SuccessWord(nResult));
    return nResult;
}

int CSock5Proxy::SendProxyUsernamePassword()
{
    Sock5Request request;  // wiped when it goes: it holds the password
    int nResult = 0;
    if (m_pSocket != nullptr && BuildProxyUsernamePassword(m_ProxyInfo, &request)) {
        nResult = m_pSocket->Send(request.achData, request.nLen);
    }
    TraceLine("CSock5Proxy::SendProxyUsernamePassword() %s\n", SuccessWord(nResult));
    return nResult;
}

int CSock5Proxy::SendSubConferInfo(ULONG ulHostIP)
{
    Sock5Request request;
    int nResult = 0;
    if (m_pSocket != nullptr && BuildSubConferInfo(m_szHost, m_ushPort, ulHostIP, &request)) {
        nResult = m_pSocket->Send(request.achData, request.nLen);
    }
    TraceLine("CSock5Proxy::SendSubConferInfo() %s\n", SuccessWord(nResult));
    return nResult;
}

CSock5Proxy::TargetRequest CSock5Proxy::RequestTarget()
{
    if (m_bNamesAtProxy) {
        Sock5Request request;
        const int nBuilt = BuildConnectByName(m_szHost, m_ushPort, &request);
        const int nSent = nBuilt != 0 && m_pSocket != nullptr && m_pSocket->Send(request.achData, request.nLen);
        TraceLine("CSock5Proxy::SendSubConferInfo() by name %s\n", SuccessWord(nSent));
        return nSent ? TARGET_SENT : TARGET_SEND_FAILED;
    }
    // 255.255.255.255 reads as INADDR_NONE too, and is looked up like a name.
    const ULONG ulHostIP = inet_addr(m_szHost);
    if (ulHostIP == INADDR_NONE) {
        // The CONNECT goes out from OnHostLookupSuccess.
        InterlockedExchange(&m_bLookupPending, 1);
        if (LookupHost(m_szHost) == 0) {
            InterlockedExchange(&m_bLookupPending, 0);
            return TARGET_SEND_FAILED;  // no resolver: no CONNECT can follow
        }
        return TARGET_LOOKUP;
    }
    return SendSubConferInfo(ulHostIP) ? TARGET_SENT : TARGET_SEND_FAILED;
}

void CSock5Proxy::EnterStep(int iStep)
{
    m_iStep = iStep;
    switch (iStep) {
    case SOCK5_STEP1:
        m_Reader.Start(CSock5ReplyReader::REPLY_METHOD);
        break;
    case SOCK5_STEP2:
        m_Reader.Start(CSock5ReplyReader::REPLY_STATUS);
        break;
    case SOCK5_STEP3:
        m_Reader.Start(CSock5ReplyReader::REPLY_CONNECT);
        break;
    default:
        m_Reader.Start(CSock5ReplyReader::REPLY_NONE);
        break;
    }
}

// ---------------------------------------------------------------------------
// The inner client's side
// ---------------------------------------------------------------------------

int CSock5Proxy::OnConnectSuccess()
{
    return NoThrow(1, [&] {
        TraceLine("CSock5Proxy::OnConnectSuccess(), connect proxy server success, send confer request\n");
        if (m_bEnded) {
            return 1;  // the attempt has had its final event
        }
        EnterStep(SOCK5_STEP1);
        m_Timer.ArmAttempt();
        m_Report.Attempt("SOCKS5");
        if (SendConferInfo() == 0) {
            // The proxy would wait for a greeting that never comes.
            EndAttemptAsClosed();
        }
        return 1;
    });
}

int CSock5Proxy::OnConnectFail(int nError)
{
    return NoThrow(1, [&] {
        // The proxy is unreachable: the inner client's code is not passed on,
        // and no handling retries.
        m_Timer.Stop();  // on the resolver's thread too, when the proxy's name failed
        FireOnConnectFail(SOCK5PROXY_FAIL_NO_PROXY);
        return 1;
    });
}

int CSock5Proxy::OnClosed(int nReason)
{
    return NoThrow(1, [&] {
        TraceLine("CSock5Proxy::OnClosed() \n");
        m_Timer.Stop();
        if (m_bEnded) {
            return 1;  // the attempt has had its final event
        }
        ClosedRule(nReason);
        return 1;
    });
}

void CSock5Proxy::ClosedRule(int nReason)
{
    if (g_bSock5Succeeded == 0 && m_iProxyMode == SOCK5_MODE_CPROXY) {
        // A proxy that drops the lenient negotiation may want the strict one.
        m_iProxyMode = SOCK5_MODE_SUPERPROXY;
        ContinueTry();  // deletes the inner client inside its own OnClosed
        return;
    }
    FireOnClosed(nReason);
}

void CSock5Proxy::EndAttemptAsClosed()
{
    Disconnect();
    ClosedRule(0);
}

void CSock5Proxy::OnHandshakeExpired(void* pSelf, int nExpiry)
{
    CSock5Proxy* pTunnel = static_cast<CSock5Proxy*>(pSelf);
    if (pTunnel->m_iStep == SOCK5_STEP4 || pTunnel->m_bEnded) {
        return;
    }
    // Whichever bound: the other handling would only wait again.
    if (nExpiry == CHandshakeTimer::EXPIRED_TOTAL) {
        pTunnel->ErrorLine("CSock5Proxy: the handshake took more than %u ms\n",
                           static_cast<unsigned>(CHandshakeTimer::TotalMs()));
        pTunnel->m_Report.Detail("the handshake took more than %u s",
                                 static_cast<unsigned>(CHandshakeTimer::TotalMs() / 1000));
    } else {
        pTunnel->ErrorLine("CSock5Proxy: the proxy sent nothing for %u ms\n",
                           static_cast<unsigned>(CHandshakeTimer::SilenceMs()));
        pTunnel->m_Report.Detail(nExpiry == CHandshakeTimer::EXPIRED_NO_BYTE
                                     ? "the proxy said nothing for %u s"
                                     : "the proxy said nothing for %u s in the middle of the handshake",
                                 static_cast<unsigned>(CHandshakeTimer::SilenceMs() / 1000));
    }
    pTunnel->Disconnect();
    pTunnel->FireOnConnectFail(SOCK5PROXY_FAIL_TIMEOUT);
}

void CSock5Proxy::CancelLookup()
{
    InterlockedExchange(&m_bLookupPending, 0);
    ReleaseResolver();
}

int CSock5Proxy::OnReceived(const char* pData, int nLen)
{
    return NoThrow(1, [&] {
        DoReceived(pData, nLen);
        return 1;
    });
}

void CSock5Proxy::DoReceived(const char* pData, int nLen)
{
    const bool bCProxy = m_iProxyMode == SOCK5_MODE_CPROXY;
    if (m_bEnded) {
        return;  // the attempt has had its final event
    }
    if (m_iStep == SOCK5_STEP4) {
        FireOnReceived(pData, nLen);
        return;
    }
    if (m_iStep < SOCK5_STEP1 || m_iStep > SOCK5_STEP3) {
        // No reply is awaited.
        if (bCProxy) {
            ErrorLine("CSock5Proxy::OnCProxyReceived() Default, error \n");
            CProxyFail();
        } else {
            ErrorLine("CSock5Proxy::OnReceived() unknow error");
            SuperProxyFail(1);
        }
        return;
    }
    m_Timer.Heard();  // the proxy spoke: the silence bound starts over
    const int nTaken = m_Reader.Feed(pData, nLen);
    if (!m_Reader.Whole()) {
        return;  // the reply is not whole yet
    }
    // The reply's bytes are copied: the judges may end the inner client.
    char achReply[SOCK5_REPLY_MAX_LEN];
    const int nReply = m_Reader.Length();
    memcpy(achReply, m_Reader.Data(), static_cast<size_t>(nReply));
    const char* pRest = pData + nTaken;
    const int nRest = nLen - nTaken;
    switch (m_iStep) {
    case SOCK5_STEP1:
        bCProxy ? OnCProxyMethodReply(achReply, nReply, nRest) : OnSuperProxyMethodReply(achReply, nReply, nRest);
        break;
    case SOCK5_STEP2:
        bCProxy ? OnCProxyStatusReply(achReply, nReply, nRest) : OnSuperProxyStatusReply(achReply, nReply, nRest);
        break;
    default:
        bCProxy ? OnCProxyConnectReply(achReply, nReply, pRest, nRest)
                : OnSuperProxyConnectReply(achReply, nReply, pRest, nRest);
        break;
    }
}

/* SOCK5_STEP1, exactly, and nothing behind it:
   +----+--------+
   |0x05| METHOD |   0x02: username/password next, 0x00: CONNECT next,
   +----+--------+   anything else: wait in SOCK5_STEP2 */
void CSock5Proxy::OnSuperProxyMethodReply(const char* pReply, int nReply, int nRest)
{
    unsigned char cMethod = 0;
    if (nRest != 0 || !SuperProxyMethodAccepted(pReply, nReply, &cMethod)) {
        ErrorLine("CSock5Proxy::OnReceived() confer error");
        SuperProxyFail(4);
        return;
    }
    EnterStep(SOCK5_STEP2);
    if (cMethod == SOCK5_AUTH_USERPASS) {
        const int nSent = SendProxyUsernamePassword();
        TraceLine("CSock5Proxy::OnReceived() Confer success, send user/password");
        if (nSent == 0) {
            // No credentials to give (or they did not go out): the proxy
            // would wait for them for ever.
            ErrorLine("CSock5Proxy::OnReceived() confer ok, but user/password wrong");
            SuperProxyFail(3);
        }
    } else if (cMethod == SOCK5_AUTH_NONE) {
        EnterStep(SOCK5_STEP3);
        TraceLine("CSock5Proxy::OnReceived() Confer success, proxy server not need user/password, send subconfer");
        if (RequestTarget() == TARGET_SEND_FAILED) {
            EndAttemptAsClosed();
        }
    } else {
        // 0xFF, no acceptable method (or one never offered): the proxy will
        // not go on, and waiting for it would only cost the bound.
        ErrorLine("CSock5Proxy::OnReceived() confer error");
        SuperProxyFail(SOCK5PROXY_FAIL_REFUSED);
    }
}

/* SOCK5_STEP2, exactly 05 00 (not the 01 00 of RFC 1929), nothing behind. */
void CSock5Proxy::OnSuperProxyStatusReply(const char* pReply, int nReply, int nRest)
{
    if (nRest != 0 || !SuperProxyStatusAccepted(pReply, nReply)) {
        ErrorLine("CSock5Proxy::OnReceived() confer ok, but user/password wrong");
        SuperProxyFail(3);
        return;
    }
    EnterStep(SOCK5_STEP3);
    const TargetRequest eRequest = RequestTarget();
    TraceLine("CSock5Proxy::OnReceived() Confer success, user/password ok, send subconfer");
    if (eRequest == TARGET_SEND_FAILED) {
        EndAttemptAsClosed();
    }
}

/* SOCK5_STEP3: 05 00 00, ATYP 01, 03 or 04, then its address and port. */
void CSock5Proxy::OnSuperProxyConnectReply(const char* pReply, int nReply, const char* pRest, int nRest)
{
    if (!SuperProxyConnectAccepted(pReply, nReply)) {
        ErrorLine("CSock5Proxy::OnReceived() subconfer error");
        const int nRep = Sock5ConnectRefusal(pReply, nReply);
        if (nRep != 0) {
            ConnectRefused(nRep);
        } else {
            SuperProxyFail(SOCK5PROXY_FAIL_REFUSED);
        }
        return;
    }
    TraceLine("CSock5Proxy::OnReceived() subconfer ok, begin to transmit data");
    OpenTunnel(pRest, nRest);
}

void CSock5Proxy::SuperProxyFail(int nCode)
{
    Disconnect();
    FireOnConnectFail(nCode);
}

void CSock5Proxy::ConnectRefused(int nRep)
{
    m_Report.ProxyStatus(nRep);
    Disconnect();
    FireOnConnectFail(SOCK5PROXY_FAIL_CONNECT_REPLY + nRep);
}

/* SOCK5_STEP1: VER 0x05 and the one METHOD offered, nothing behind it. */
void CSock5Proxy::OnCProxyMethodReply(const char* pReply, int nReply, int nRest)
{
    TraceLine("CSock5Proxy::OnCProxyReceived() SOCK5_STEP1 \n");
    if (nRest != 0 || !CProxyMethodAccepted(pReply, nReply, m_cAuthMethod)) {
        CProxyFail();
        return;
    }
    if (m_cAuthMethod == SOCK5_AUTH_USERPASS) {
        Sock5Request request;  // wiped when it goes: it holds the password
        EnterStep(SOCK5_STEP2);
        const int bSent = BuildCProxyUsernamePassword(m_ProxyInfo, &request) && Send(request.achData, request.nLen);
        TraceLine("CSock5Proxy::OnCProxyReceived() Confer success, send user/password");
        if (!bSent) {
            CProxyFail();
        }
        return;
    }
    EnterStep(SOCK5_STEP3);
    TraceLine("CSock5Proxy::OnCProxyReceived() Confer success, proxy server not need user/password, send subconfer");
    if (RequestTarget() == TARGET_SEND_FAILED) {
        EndAttemptAsClosed();
    }
}

/* SOCK5_STEP2: STATUS 0x00, whatever the version byte says; nothing behind. */
void CSock5Proxy::OnCProxyStatusReply(const char* pReply, int nReply, int nRest)
{
    TraceLine("CSock5Proxy::OnCProxyReceived() SOCK5_STEP2 \n");
    if (nRest != 0 || !CProxyStatusAccepted(pReply, nReply)) {
        CProxyFail();
        return;
    }
    // A lookup keeps SOCK5_STEP2 until its answer sends the CONNECT: a
    // byte the proxy sends meanwhile stands behind the whole status.
    switch (RequestTarget()) {
    case TARGET_SENT:
        EnterStep(SOCK5_STEP3);
        break;
    case TARGET_SEND_FAILED:
        EndAttemptAsClosed();
        break;
    case TARGET_LOOKUP:
        break;
    }
}

/* SOCK5_STEP3: 05 00 00 01, then BND.ADDR and BND.PORT; a target that speaks
   first may already stand behind them in the same chunk, and those bytes
   are the host's. */
void CSock5Proxy::OnCProxyConnectReply(const char* pReply, int nReply, const char* pRest, int nRest)
{
    TraceLine("CSock5Proxy::OnCProxyReceived() SOCK5_STEP3, ready to FireOnConnectSuccess() \n");
    Sock5ConnectReply reply;
    if (!ExtractRequestReply(pReply, nReply, &reply)) {
        ErrorLine("%s", reply.pszError);
        // A refusal the proxy put in plain SOCKS5 is its answer, whatever
        // the handling: the strict one would only ask again (and could fail
        // on its own strictness, hiding what the proxy said).
        const int nRep = Sock5ConnectRefusal(pReply, nReply);
        if (nRep != 0) {
            ConnectRefused(nRep);
        } else {
            CProxyFail();
        }
        return;
    }
    OpenTunnel(pRest, nRest);
}

void CSock5Proxy::OpenTunnel(const char* pRest, int nRest)
{
    m_Timer.Stop();
    m_Report.ProxyStatus(SOCK5_REP_SUCCEEDED);
    m_Report.Opened("SOCKS5", m_ushPort);
    EnterStep(SOCK5_STEP4);
    WipeSecrets();
    // The host may release the tunnel, disconnect it or quit listening
    // inside OnConnectSuccess: then the target's bytes go nowhere and
    // nothing of the tunnel is touched.
    CNetClient* pSocket = m_pSocket;
    if (!FireOnConnectSuccess() || nRest <= 0) {
        return;
    }
    if (m_pSocket == pSocket && m_iStep == SOCK5_STEP4 && pSocket->GetStatus() == STATUS_CONNECTED) {
        FireOnReceived(pRest, nRest);
    }
}

void CSock5Proxy::CProxyFail()
{
    // The host is not told: the strict handling gets its one try first.
    m_iProxyMode = SOCK5_MODE_SUPERPROXY;
    Disconnect();
    ContinueTry();
}

void CSock5Proxy::ContinueTry()
{
    TraceLine("CSock5Proxy::ContinueTry() \n");
    // A lookup of the earlier connection answers no more: its resolver goes
    // (waiting for an answer under way) before the client it would write to.
    CancelLookup();
    if (m_bEnded) {
        return;  // that answer was the attempt's final event
    }
    // Runs inside the inner client's OnReceived or OnClosed: the client is
    // deleted from its own callback, which touches nothing of it afterwards.
    DeleteSocket();
    INetSocket* pSelf = this;
    m_bContinuing = 1;
    const bool bStarted = pSelf->Create(&m_ProxyInfo, m_Host.Handler()) != 0 && pSelf->Connect(m_szHost, m_ushPort) != 0;
    m_bContinuing = 0;
    if (!bStarted) {
        // No new proxy connection: the host hears it now, not never.
        m_Timer.Stop();
        if (InterlockedExchange(&m_bEnded, 1) == 0) {
            m_Host.FireOnConnectFail(true, SOCK5PROXY_FAIL_NO_PROXY);
        }
    }
}

void CSock5Proxy::DeleteSocket()
{
    TraceLine("CSock5Proxy::DeleteSocket()\n");
    if (m_pSocket != nullptr) {
        delete m_pSocket;
        m_pSocket = nullptr;
    }
}

// ---------------------------------------------------------------------------
// The resolver's side, on its thread
// ---------------------------------------------------------------------------

int CSock5Proxy::OnHostLookupSuccess(const ULONG* pIPs, int nIPNum)
{
    return NoThrow(0, [&] {
        DoHostLookupSuccess(pIPs, nIPNum);
        return 1;
    });
}

void CSock5Proxy::DoHostLookupSuccess(const ULONG* pIPs, int nIPNum)
{
    TraceLine("CSock5Proxy::OnHostLookupSuccess() \n");
    // An answer for an attempt that has been given up is not acted on.
    if (InterlockedExchange(&m_bLookupPending, 0) == 0) {
        return;
    }
    if (nIPNum <= 0 || pIPs == nullptr) {
        // A name with no IPv4 address leaves nothing to ask for: the attempt
        // ends now, as a failed lookup does.
        ErrorLine("OnHostLookupSuccess nIPNum=%d, error\n", nIPNum);
        FireOnConnectFail(WSAHOST_NOT_FOUND);
        return;
    }
    const ULONG ulHostIP = pIPs[GetTickCount() % static_cast<unsigned>(nIPNum)];
    TraceLine("OnHostLookupSuccess ulhostIP=[%u]\n", static_cast<unsigned>(ulHostIP));
    // The step moves before the CONNECT leaves: its reply is judged on the
    // host's thread and may come back before this thread runs on.
    EnterStep(SOCK5_STEP3);
    SendSubConferInfo(ulHostIP);
}

int CSock5Proxy::OnHostLookupFail(int nError)
{
    return NoThrow(0, [&] {
        TraceLine("CSock5Proxy::OnHostLookupFail()\n");
        if (InterlockedExchange(&m_bLookupPending, 0) == 0) {
            return 1;
        }
        // The proxy connection stays open until the host ends it, but the
        // attempt is over: its timer and its connection say nothing more.
        FireOnConnectFail(nError);
        return 1;
    });
}

// ---------------------------------------------------------------------------
// Events to the host
// ---------------------------------------------------------------------------

bool CSock5Proxy::FireOnConnectSuccess()
{
    TraceLine("CSock5Proxy::FireOnConnectSuccess()");
    g_iSock5ProxyMode = m_iProxyMode;
    g_bSock5Succeeded = 1;
    return m_Host.FireOnConnectSuccess(m_pSocket != nullptr);
}

// The final events: one per host attempt, from whichever thread ends it
// first, and no bound of the attempt runs on after it.
bool CSock5Proxy::FireOnConnectFail(int nError)
{
    TraceLine("CSock5Proxy::FireOnConnectFail()");
    m_Timer.Stop();
    if (InterlockedExchange(&m_bEnded, 1) != 0) {
        return true;
    }
    return m_Host.FireOnConnectFail(m_pSocket != nullptr, nError);
}

bool CSock5Proxy::FireOnClosed(int nReason)
{
    TraceLine("CSock5Proxy::FireOnClosed()");
    m_Timer.Stop();
    if (InterlockedExchange(&m_bEnded, 1) != 0) {
        return true;
    }
    return m_Host.FireOnClosed(m_pSocket != nullptr, nReason);
}

bool CSock5Proxy::FireOnReceived(const char* pData, int nLen)
{
    return m_Host.FireOnReceived(m_pSocket != nullptr, pData, nLen);
}
