#include "sock5proxy/Sock5Proxy.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "diag/DebugLog.h"
#include "netclient/NetClient.h"
#include "sock5proxy/Sock5Messages.h"

int g_iSock5ProxyMode = SOCK5_MODE_CPROXY;
int g_bSock5Succeeded = 0;

namespace {

// "TRACE:『  Strand.dll』  %s" and "ERROR:『  Strand.dll』  %s" (GBK brackets).
const char kTraceFrame[] = "TRACE:\xA1\xBA  Strand.dll\xA1\xBB  %s";
const char kErrorFrame[] = "ERROR:\xA1\xBA  Strand.dll\xA1\xBB  %s";

// Length of a text field, or its width when its NUL is missing.
size_t FieldTextLen(const char* pszField, size_t nWidth)
{
    const void* pNul = memchr(pszField, '\0', nWidth);
    return pNul != nullptr ? static_cast<size_t>(static_cast<const char*>(pNul) - pszField) : nWidth;
}

}  // namespace

CSock5Proxy::CSock5Proxy()
    : m_ushPort(0), m_pSocket(nullptr), m_pEventHandler(nullptr), m_bShowTraceInfo(0), m_bShowErrorInfo(0),
      m_cAuthMethod(0), m_iStep(SOCK5_STEP0), m_iProxyMode(g_iSock5ProxyMode), m_pbReleased(nullptr)
{
    memset(m_szHost, 0, sizeof(m_szHost));
    memset(&m_ProxyInfo, 0, sizeof(m_ProxyInfo));
    m_bShowTraceInfo = ReadDebugSwitch("SOCK5PROXY", "ShowTraceInfo");
    m_bShowErrorInfo = ReadDebugSwitch("SOCK5PROXY", "ShowErrorInfo");
}

CSock5Proxy::~CSock5Proxy()
{
    TraceLine("CSock5Proxy::~CSock5Proxy()\n");
    if (m_pbReleased != nullptr) {
        *m_pbReleased = true;
    }
    // The resolver goes first: a lookup answering on its thread must not
    // find the tunnel half destroyed.
    ReleaseResolver();
    DeleteSocket();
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

// ---------------------------------------------------------------------------
// The host's side
// ---------------------------------------------------------------------------

unsigned int CSock5Proxy::GetObjectType()
{
    return OBJTYPE_SOCK5_PROXY;
}

void CSock5Proxy::Release()
{
    delete this;
}

int CSock5Proxy::Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    // A second Create from the host: the earlier proxy connection ends here,
    // silently, rather than living on unreachable.
    if (m_pSocket != nullptr) {
        DeleteSocket();
    }
    m_pSocket = new (std::nothrow) CNetClient(CNetClient::MODE_TCP);
    if (m_pSocket == nullptr || pProxyInfo == nullptr || pEventHandler == nullptr) {
        TraceLine("CSock5Proxy::Create() %s\n", SuccessWord(0));
        m_iStep = SOCK5_STEP0;
        return 0;
    }
    // The retry passes m_ProxyInfo itself.
    memmove(&m_ProxyInfo, pProxyInfo, sizeof(m_ProxyInfo));
    m_pEventHandler = pEventHandler;
    const int nResult = m_pSocket->Create(nullptr, static_cast<INetEventHandler*>(this));
    TraceLine("CSock5Proxy::Create() %s\n", SuccessWord(nResult));
    m_iStep = SOCK5_STEP0;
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
    return FieldTextLen(m_ProxyInfo.szUserName, sizeof(m_ProxyInfo.szUserName)) <= SOCK5_CREDENTIAL_MAX_LEN &&
           FieldTextLen(m_ProxyInfo.szPassword, sizeof(m_ProxyInfo.szPassword)) <= SOCK5_CREDENTIAL_MAX_LEN;
}

int CSock5Proxy::Connect(LPTSTR lpszHost, USHORT ushPort)
{
    const bool bProxyHostTerminated = memchr(m_ProxyInfo.szProxyHost, '\0', sizeof(m_ProxyInfo.szProxyHost)) != nullptr;
    if (m_pSocket == nullptr || lpszHost == nullptr || strnlen(lpszHost, sizeof(m_szHost)) >= sizeof(m_szHost) ||
        ushPort == 0 || m_ProxyInfo.szProxyHost[0] == '\0' || m_ProxyInfo.ushProxyPort == 0 ||
        !bProxyHostTerminated || !CredentialsCarried()) {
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
    // Only the proxy is contacted here; the target waits for the negotiation.
    const int nResult = m_pSocket->Connect(m_ProxyInfo.szProxyHost, m_ProxyInfo.ushProxyPort);
    TraceLine("CSock5Proxy::Connect1() %s\n", SuccessWord(nResult));
    return nResult;
}

int CSock5Proxy::Connect(ULONG ulHostIP, USHORT ushPort)
{
    // The number travels as text and becomes a number again at CONNECT time.
    char szHost[20];
    memset(szHost, 0, sizeof(szHost));
    in_addr addr;
    addr.s_addr = ulHostIP;
    const char* pszDotted = inet_ntoa(addr);
    if (m_LogSwitch.StringCheck(pszDotted, sizeof(szHost))) {
        memcpy(szHost, pszDotted, strlen(pszDotted));
    }
    if (m_pSocket == nullptr || ulHostIP == 0 || ushPort == 0) {
        TraceLine("CSock5Proxy::Connect2() %s\n", SuccessWord(0));
        return 0;
    }
    INetSocket* pSelf = this;
    const int nResult = pSelf->Connect(static_cast<LPTSTR>(szHost), ushPort);
    TraceLine("CSock5Proxy::Connect2() %s\n", SuccessWord(nResult));
    return nResult;
}

int CSock5Proxy::Disconnect()
{
    if (m_pSocket == nullptr) {
        TraceLine("CSock5Proxy::Disconnect() %s\n", SuccessWord(0));
        return 0;
    }
    // The inner client reports nothing more once disconnected.
    const int nResult = m_pSocket->Disconnect();
    TraceLine("CSock5Proxy::Disconnect() %s\n", SuccessWord(nResult));
    return nResult;
}

int CSock5Proxy::Send(const char* pData, int nLen)
{
    // The step is not looked at: before the tunnel is open the bytes go to
    // the proxy, inside the negotiation.
    if (m_pSocket == nullptr || pData == nullptr || nLen < 1) {
        return 0;
    }
    return m_pSocket->Send(pData, nLen);
}

int CSock5Proxy::IsThreadQuit()
{
    const int nResult = m_pSocket != nullptr ? m_pSocket->IsThreadQuit() : 1;
    m_pEventHandler = nullptr;
    return nResult;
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
    m_iStep = SOCK5_STEP1;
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
    Sock5Request request;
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
    // 255.255.255.255 reads as INADDR_NONE too, and is looked up like a name.
    const ULONG ulHostIP = inet_addr(m_szHost);
    if (ulHostIP == INADDR_NONE) {
        LookupHost(m_szHost);  // the CONNECT goes out from OnHostLookupSuccess
        return TARGET_LOOKUP;
    }
    return SendSubConferInfo(ulHostIP) ? TARGET_SENT : TARGET_SEND_FAILED;
}

// ---------------------------------------------------------------------------
// The inner client's side
// ---------------------------------------------------------------------------

int CSock5Proxy::OnConnectSuccess()
{
    TraceLine("CSock5Proxy::OnConnectSuccess(), connect proxy server success, send confer request\n");
    m_iStep = SOCK5_STEP1;
    SendConferInfo();  // a greeting that fails to go out leaves the tunnel waiting
    return 1;
}

int CSock5Proxy::OnConnectFail(int nError)
{
    // The proxy is unreachable: the inner client's code is not passed on,
    // and no handling retries.
    FireOnConnectFail(5);
    return 1;
}

int CSock5Proxy::OnClosed(int nReason)
{
    TraceLine("CSock5Proxy::OnClosed() \n");
    if (g_bSock5Succeeded == 0 && m_iProxyMode == SOCK5_MODE_CPROXY) {
        // A proxy that drops the lenient negotiation may want the strict one.
        m_iProxyMode = SOCK5_MODE_SUPERPROXY;
        ContinueTry();  // deletes the inner client inside its own OnClosed
        return 1;
    }
    FireOnClosed(nReason);
    return 1;
}

/* The SuperProxy receive handler; the CProxy one is OnCProxyReceived. */
int CSock5Proxy::OnReceived(const char* pData, int nLen)
{
    if (m_iProxyMode == SOCK5_MODE_CPROXY) {
        return OnCProxyReceived(pData, nLen);
    }
    switch (m_iStep) {
    case SOCK5_STEP1:
        OnSuperProxyMethodReply(pData, nLen);
        break;
    case SOCK5_STEP2:
        OnSuperProxyStatusReply(pData, nLen);
        break;
    case SOCK5_STEP3:
        OnSuperProxyConnectReply(pData, nLen);
        break;
    case SOCK5_STEP4:
        FireOnReceived(pData, nLen);
        break;
    default:
        ErrorLine("CSock5Proxy::OnReceived() unknow error");
        SuperProxyFail(1);
        break;
    }
    return 1;
}

/* SOCK5_STEP1, exactly:
   +----+--------+
   |0x05| METHOD |   0x02: username/password next, 0x00: CONNECT next,
   +----+--------+   anything else: wait in SOCK5_STEP2 */
void CSock5Proxy::OnSuperProxyMethodReply(const char* pData, int nLen)
{
    unsigned char cMethod = 0;
    if (!SuperProxyMethodAccepted(pData, nLen, &cMethod)) {
        ErrorLine("CSock5Proxy::OnReceived() confer error");
        SuperProxyFail(4);
        return;
    }
    m_iStep = SOCK5_STEP2;
    if (cMethod == SOCK5_AUTH_USERPASS) {
        SendProxyUsernamePassword();  // unsendable credentials leave the tunnel waiting
        TraceLine("CSock5Proxy::OnReceived() Confer success, send user/password");
    } else if (cMethod == SOCK5_AUTH_NONE) {
        m_iStep = SOCK5_STEP3;
        TraceLine("CSock5Proxy::OnReceived() Confer success, proxy server not need user/password, send subconfer");
        RequestTarget();
    }
}

/* SOCK5_STEP2, exactly 05 00 (not the 01 00 of RFC 1929). */
void CSock5Proxy::OnSuperProxyStatusReply(const char* pData, int nLen)
{
    if (!SuperProxyStatusAccepted(pData, nLen)) {
        ErrorLine("CSock5Proxy::OnReceived() confer ok, but user/password wrong");
        SuperProxyFail(3);
        return;
    }
    m_iStep = SOCK5_STEP3;
    RequestTarget();
    TraceLine("CSock5Proxy::OnReceived() Confer success, user/password ok, send subconfer");
}

/* SOCK5_STEP3, exactly 10 bytes: 05 00 00, ATYP 01, 03 or 04, then 6 bytes. */
void CSock5Proxy::OnSuperProxyConnectReply(const char* pData, int nLen)
{
    if (!SuperProxyConnectAccepted(pData, nLen)) {
        ErrorLine("CSock5Proxy::OnReceived() subconfer error");
        SuperProxyFail(4);
        return;
    }
    TraceLine("CSock5Proxy::OnReceived() subconfer ok, begin to transmit data");
    m_iStep = SOCK5_STEP4;
    FireOnConnectSuccess();
}

void CSock5Proxy::SuperProxyFail(int nCode)
{
    Disconnect();
    FireOnConnectFail(nCode);
}

int CSock5Proxy::OnCProxyReceived(const char* pData, int nLen)
{
    switch (m_iStep) {
    case SOCK5_STEP1:
        OnCProxyMethodReply(pData, nLen);
        break;
    case SOCK5_STEP2:
        OnCProxyStatusReply(pData, nLen);
        break;
    case SOCK5_STEP3:
        OnCProxyConnectReply(pData, nLen);
        break;
    case SOCK5_STEP4:
        FireOnReceived(pData, nLen);
        break;
    default:
        ErrorLine("CSock5Proxy::OnCProxyReceived() Default, error \n");
        CProxyFail();
        break;
    }
    return 1;
}

/* SOCK5_STEP1: VER 0x05 and the one METHOD offered; a shorter chunk fails. */
void CSock5Proxy::OnCProxyMethodReply(const char* pData, int nLen)
{
    TraceLine("CSock5Proxy::OnCProxyReceived() SOCK5_STEP1 \n");
    if (!CProxyMethodAccepted(pData, nLen, m_cAuthMethod)) {
        CProxyFail();
        return;
    }
    if (m_cAuthMethod == SOCK5_AUTH_USERPASS) {
        Sock5Request request;
        const int bSent = BuildCProxyUsernamePassword(m_ProxyInfo, &request) && Send(request.achData, request.nLen);
        if (bSent) {
            m_iStep = SOCK5_STEP2;
        }
        TraceLine("CSock5Proxy::OnCProxyReceived() Confer success, send user/password");
        if (!bSent) {
            CProxyFail();
        }
        return;
    }
    m_iStep = SOCK5_STEP3;
    TraceLine("CSock5Proxy::OnCProxyReceived() Confer success, proxy server not need user/password, send subconfer");
    RequestTarget();
}

/* SOCK5_STEP2: STATUS 0x00, whatever the version byte says. */
void CSock5Proxy::OnCProxyStatusReply(const char* pData, int nLen)
{
    TraceLine("CSock5Proxy::OnCProxyReceived() SOCK5_STEP2 \n");
    if (!CProxyStatusAccepted(pData, nLen)) {
        CProxyFail();
        return;
    }
    // A lookup keeps SOCK5_STEP2 until its answer sends the CONNECT.
    if (RequestTarget() == TARGET_SENT) {
        m_iStep = SOCK5_STEP3;
    }
}

/* SOCK5_STEP3: the reply is the chunk's first 10 bytes (05 00 00 01, then
   BND.ADDR and BND.PORT); a target that speaks first may already stand
   behind them in the same chunk, and those bytes are the host's. */
void CSock5Proxy::OnCProxyConnectReply(const char* pData, int nLen)
{
    TraceLine("CSock5Proxy::OnCProxyReceived() SOCK5_STEP3, ready to FireOnConnectSuccess() \n");
    Sock5ConnectReply reply;
    if (!ExtractRequestReply(pData, nLen, &reply)) {
        ErrorLine("%s", reply.pszError);
        CProxyFail();
        return;
    }
    m_iStep = SOCK5_STEP4;
    if (nLen == reply.nReplyLen) {
        FireOnConnectSuccess();
        return;
    }
    // The host may release the tunnel, disconnect it or quit listening
    // inside OnConnectSuccess: then the target's bytes go nowhere and
    // nothing of the tunnel is touched.
    bool bReleased = false;
    bool* pbOuter = m_pbReleased;
    m_pbReleased = &bReleased;
    CNetClient* pSocket = m_pSocket;
    FireOnConnectSuccess();
    if (bReleased) {
        if (pbOuter != nullptr) {
            *pbOuter = true;
        }
        return;
    }
    m_pbReleased = pbOuter;
    if (m_pSocket == pSocket && m_iStep == SOCK5_STEP4 && pSocket->GetStatus() == STATUS_CONNECTED) {
        FireOnReceived(pData + reply.nReplyLen, nLen - reply.nReplyLen);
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
    // Runs inside the inner client's OnReceived or OnClosed: the client is
    // deleted from its own callback, which touches nothing of it afterwards.
    DeleteSocket();
    INetSocket* pSelf = this;
    pSelf->Create(&m_ProxyInfo, m_pEventHandler);
    pSelf->Connect(static_cast<LPTSTR>(m_szHost), m_ushPort);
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
    TraceLine("CSock5Proxy::OnHostLookupSuccess() \n");
    if (nIPNum <= 0) {
        ErrorLine("OnHostLookupSuccess nIPNum=%d, error\n", nIPNum);
        return 0;
    }
    const ULONG ulHostIP = pIPs[GetTickCount() % static_cast<unsigned>(nIPNum)];
    TraceLine("OnHostLookupSuccess ulhostIP=[%u]\n", static_cast<unsigned>(ulHostIP));
    // The step moves before the CONNECT leaves: its reply is judged on the
    // host's thread and may come back before this thread runs on.
    m_iStep = SOCK5_STEP3;
    SendSubConferInfo(ulHostIP);
    return 1;
}

int CSock5Proxy::OnHostLookupFail(int nError)
{
    TraceLine("CSock5Proxy::OnHostLookupFail()\n");
    // The proxy connection stays open; the host ends it.
    FireOnConnectFail(nError);
    return 1;
}

// ---------------------------------------------------------------------------
// Events to the host
// ---------------------------------------------------------------------------

void CSock5Proxy::FireOnConnectSuccess()
{
    TraceLine("CSock5Proxy::FireOnConnectSuccess()");
    g_iSock5ProxyMode = m_iProxyMode;
    g_bSock5Succeeded = 1;
    if (m_pSocket != nullptr && m_pEventHandler != nullptr) {
        m_pEventHandler->OnConnectSuccess();
    }
}

void CSock5Proxy::FireOnConnectFail(int nError)
{
    TraceLine("CSock5Proxy::FireOnConnectFail()");
    if (m_pSocket != nullptr && m_pEventHandler != nullptr) {
        m_pEventHandler->OnConnectFail(nError);
    }
}

void CSock5Proxy::FireOnClosed(int nReason)
{
    TraceLine("CSock5Proxy::FireOnClosed()");
    if (m_pSocket != nullptr && m_pEventHandler != nullptr) {
        m_pEventHandler->OnClosed(nReason);
    }
}

void CSock5Proxy::FireOnReceived(const char* pData, int nLen)
{
    // The inner client's chunk, uncopied: valid only during the call.
    if (m_pSocket != nullptr && m_pEventHandler != nullptr && pData != nullptr) {
        m_pEventHandler->OnReceived(pData, nLen);
    }
}
