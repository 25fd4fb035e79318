#include "httpproxy/HttpProxy.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "diag/DebugLog.h"
#include "netclient/NetClient.h"

int g_iHttpAuthMethod = -1;
int g_bHttpUse443 = 0;

namespace {

// "TRACE:『  Strand.dll』 %s"
const char kTraceFrame[] = "TRACE:\xA1\xBA  Strand.dll\xA1\xBB %s";

const USHORT HTTPS_PORT = 443;
const size_t HOST_TEXT_SIZE = 260;
const size_t DOTTED_TEXT_SIZE = 20;

}  // namespace

CHttpProxy::CHttpProxy()
    : m_ushPort(0), m_ushConnectPort(0), m_pSocket(nullptr), m_pEventHandler(nullptr), m_bShowTraceInfo(0),
      m_bShowErrorInfo(0), m_iAuthMethod(AUTH_UNKNOWN), m_iNtlmStep(AUTH_NTLM_NOSTEP), m_hSecurityDll(nullptr),
      m_ulContextAttr(0), m_bUse443(0), m_bFirstTryDone(0), m_bTunnelOpen(0), m_pSecFuncTable(nullptr),
      m_bHaveCredential(0), m_bHaveContext(0), m_bDisconnected(0), m_pbDestroyed(nullptr)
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
    // the caller of that event must not touch the tunnel afterwards.
    if (m_pbDestroyed != nullptr) {
        *m_pbDestroyed = true;
    }
    DeleteSocket();
    NtlmRelease();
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
    delete this;
}

// ---- the host's side ----------------------------------------------------

int CHttpProxy::Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler)
{
    // A second Create from the host replaces the inner client: the earlier
    // one is released, so that its connection does not run on unowned.
    DeleteSocket();
    m_pSocket = new (std::nothrow) CNetClient(CNetClient::MODE_TCP);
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
    m_pEventHandler = pEventHandler;
    int nResult = m_pSocket->Create(nullptr, static_cast<INetEventHandler*>(this));
    TraceLine("CHttpProxy::Create() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::Connect(LPTSTR lpszHost, USHORT ushPort)
{
    // The proxy's host must end inside its field: the inner client reads
    // it as a text.
    bool bProxyHostText = memchr(m_ProxyInfo.szProxyHost, '\0', sizeof(m_ProxyInfo.szProxyHost)) != nullptr;
    if (m_pSocket == nullptr || lpszHost == nullptr || strnlen(lpszHost, HOST_TEXT_SIZE) >= HOST_TEXT_SIZE ||
        ushPort == 0 || m_ProxyInfo.szProxyHost[0] == '\0' || !bProxyHostText || m_ProxyInfo.ushProxyPort == 0) {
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
    int nResult = m_pSocket->Connect(m_ProxyInfo.szProxyHost, m_ProxyInfo.ushProxyPort);
    TraceLine("CHttpProxy::Connect() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::Connect(ULONG ulHostIP, USHORT ushPort)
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
    int nResult = static_cast<INetSocket*>(this)->Connect(static_cast<LPTSTR>(szHost), ushPort);
    TraceLine("CHttpProxy::Connect2() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::Disconnect()
{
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
}

int CHttpProxy::Send(const char* pData, int nLen)
{
    // Bytes sent before the tunnel is open go to the proxy mid-negotiation.
    if (m_pSocket == nullptr || pData == nullptr || nLen < 1) {
        return 0;
    }
    return m_pSocket->Send(pData, nLen);
}

int CHttpProxy::IsThreadQuit()
{
    int nResult = m_pSocket != nullptr ? m_pSocket->IsThreadQuit() : 1;
    m_pEventHandler = nullptr;
    return nResult;
}

// ---- the attempt ladder ------------------------------------------------

int CHttpProxy::SetAutoMethodAndPort()
{
    if (g_iHttpAuthMethod != -1) {
        // Learned mode: the learned method, the target port once, then 443.
        m_iAuthMethod = g_iHttpAuthMethod;
        m_iNtlmStep = AUTH_NTLM_NOSTEP;
        if (m_bFirstTryDone == 1 || g_bHttpUse443 == 1) {
            m_bUse443 = 1;
            m_ushConnectPort = HTTPS_PORT;
        } else {
            m_bFirstTryDone = 1;
            m_ushConnectPort = m_ushPort;
        }
        TraceLine("CHttpProxy::SetAutoMethodAndPort() %s\n", SuccessWord(1));
        return 1;
    }

    // Probing mode: none, Basic, NTLM, each on the target port and then 443.
    int nResult = 1;
    bool b443Tried = m_bUse443 == 1 || m_ushPort == HTTPS_PORT;
    switch (m_iAuthMethod) {
    case AUTH_UNKNOWN:
        m_iAuthMethod = AUTH_NONE;
        m_bUse443 = 0;
        break;
    case AUTH_NONE:
        if (b443Tried) {
            m_bUse443 = 0;
            m_iAuthMethod = AUTH_BASE;
        } else {
            m_bUse443 = 1;
        }
        break;
    case AUTH_BASE:
        if (b443Tried) {
            m_bUse443 = 0;
            m_iAuthMethod = AUTH_NTLM;
        } else {
            m_bUse443 = 1;
        }
        break;
    case AUTH_NTLM:
        m_iNtlmStep = AUTH_NTLM_NOSTEP;
        if (b443Tried) {
            m_bUse443 = 0;
            nResult = 0;  // no attempt left
        } else {
            m_bUse443 = 1;
        }
        break;
    default:
        nResult = 0;
        break;
    }
    m_ushConnectPort = m_bUse443 == 1 ? HTTPS_PORT : m_ushPort;
    TraceLine("CHttpProxy::SetAutoMethodAndPort() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::IsNeedContinueTry()
{
    int nResult;
    if (g_iHttpAuthMethod != -1) {
        nResult = m_ushConnectPort != HTTPS_PORT ? 1 : 0;
    } else {
        nResult = (m_iAuthMethod == AUTH_NTLM && m_ushConnectPort == HTTPS_PORT) ? 0 : 1;
    }
    TraceLine("CHttpProxy::IsNeedContinueTry() %s\n", SuccessWord(nResult));
    return nResult;
}

int CHttpProxy::ContinueTry()
{
    // Runs inside a callback of the inner client it deletes; that client
    // touches nothing of itself once the callback returns.
    DeleteSocket();
    static_cast<INetSocket*>(this)->Create(&m_ProxyInfo, m_pEventHandler);
    static_cast<INetSocket*>(this)->Connect(static_cast<LPTSTR>(m_szHost), m_ushPort);
    TraceLine("CHttpProxy::ContinueTry(), DeleteSocket(), Create(), Connect()\n");
    return 1;
}

void CHttpProxy::DeleteSocket()
{
    if (m_pSocket != nullptr) {
        m_pSocket->Release();
        m_pSocket = nullptr;
    }
}

// ---- the inner client's side -------------------------------------------

int CHttpProxy::OnConnectSuccess()
{
    TraceLine("CHttpProxy::OnConnectSuccess(), connect proxy server success, send confer request\n");
    m_Reader.Reset();  // a new proxy connection: no reply read on it yet
    if (SetAutoMethodAndPort() == 1) {
        SendConferInfo();
    } else {
        static_cast<INetSocket*>(this)->Disconnect();
    }
    return 1;
}

int CHttpProxy::OnConnectFail(int nError)
{
    TraceLine("CHttpProxy::OnConnectFail()\n");
    FireOnConnectFail(5);
    return 1;
}

int CHttpProxy::OnReceived(const char* pData, int nLen)
{
    if (m_bTunnelOpen == 1) {
        FireOnReceived(pData, nLen);
        return 1;
    }
    if (pData == nullptr || nLen < 0) {
        nLen = 0;
    }

    // A reply is judged once its status line and header block are whole,
    // whatever chunks they came in; the body of a reply answered on the
    // same connection is skipped before the next reply.
    const char* pChunk = pData;
    size_t nChunk = static_cast<size_t>(nLen);
    CProxyReplyReader::Result eRead = m_Reader.Feed(pChunk, nChunk);
    TraceLine("CHttpProxy::OnReceived() [%s]\n", m_Reader.TraceText().c_str());
    for (;;) {
        switch (eRead) {
        case CProxyReplyReader::READ_NEED_MORE:
            return 1;
        case CProxyReplyReader::READ_REFUSED:
            OnReplyRefused();  // deletes the inner client: touch nothing after
            return 1;
        case CProxyReplyReader::READ_COMPLETE:
            break;
        }
        ReplyVerdict eVerdict = JudgeCompleteReply();
        if (eVerdict == REPLY_ACCEPTED) {
            // What follows the header block in this chunk is the target's.
            OnReplyAccepted(pChunk + m_Reader.LeftoverOffset(), m_Reader.LeftoverLength());
            return 1;
        }
        if (eVerdict == REPLY_REFUSED) {
            OnReplyRefused();
            return 1;
        }
        // Answered: the rest of this chunk begins the challenge's body,
        // then the reply to the authenticate request.
        const char* pRest = pChunk + m_Reader.LeftoverOffset();
        size_t nRest = m_Reader.LeftoverLength();
        if (!m_Reader.NextReply()) {
            OnReplyRefused();
            return 1;
        }
        pChunk = pRest;
        nChunk = nRest;
        eRead = m_Reader.Feed(pChunk, nChunk);
    }
}

int CHttpProxy::OnClosed(int nReason)
{
    if (m_bTunnelOpen == 1) {
        TraceLine("CHttpProxy::OnClosed(), not need to ContinueTry(), FireOnClosed() \n");
        FireOnClosed(nReason);
        return 1;
    }
    NtlmRelease();
    if (IsNeedContinueTry() == 1) {
        TraceLine("CHttpProxy::OnClosed(), need to ContinueTry() \n");
        ContinueTry();
        return 1;
    }
    TraceLine("CHttpProxy::OnClosed(), not need to ContinueTry(), FireOnClosed() \n");
    FireOnClosed(nReason);
    return 1;
}

void CHttpProxy::OnReplyAccepted(const char* pLeftover, size_t nLeftover)
{
    if (g_iHttpAuthMethod == -1) {
        g_iHttpAuthMethod = m_iAuthMethod;
    }
    if (m_bUse443 == 1) {
        g_bHttpUse443 = 1;
    }
    m_bTunnelOpen = 1;
    NtlmRelease();
    TraceLine("CHttpProxy::OnReceived(), everything is ok, invoke FireOnConnectSuccess() \n");

    bool bDestroyed = false;
    m_pbDestroyed = &bDestroyed;
    FireOnConnectSuccess();
    if (bDestroyed) {
        return;  // released inside OnConnectSuccess
    }
    m_pbDestroyed = nullptr;
    // The target's first bytes, when they came with the reply; not after
    // the host's own Disconnect.
    if (nLeftover > 0 && m_bDisconnected == 0) {
        FireOnReceived(pLeftover, static_cast<int>(nLeftover));
    }
}

void CHttpProxy::OnReplyRefused()
{
    TraceLine("CHttpProxy::OnReceived(), something is wrong,invoke ContinueTry()\n");
    NtlmRelease();
    static_cast<INetSocket*>(this)->Disconnect();
    if (IsNeedContinueTry() == 1) {
        ContinueTry();
    } else {
        FireOnConnectFail(0);
    }
}

// ---- events to the host --------------------------------------------------

void CHttpProxy::FireOnConnectSuccess()
{
    if (m_pSocket != nullptr && m_pEventHandler != nullptr) {
        m_pEventHandler->OnConnectSuccess();
    }
}

void CHttpProxy::FireOnConnectFail(int nError)
{
    if (m_pSocket != nullptr && m_pEventHandler != nullptr) {
        m_pEventHandler->OnConnectFail(nError);
    }
}

void CHttpProxy::FireOnClosed(int nReason)
{
    if (m_pSocket != nullptr && m_pEventHandler != nullptr) {
        m_pEventHandler->OnClosed(nReason);
    }
}

void CHttpProxy::FireOnReceived(const char* pData, int nLen)
{
    // The inner client's chunk, uncopied: valid only during the call.
    if (m_pSocket != nullptr && m_pEventHandler != nullptr && pData != nullptr) {
        m_pEventHandler->OnReceived(pData, nLen);
    }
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
    default:
        return 0;
    }
}

int CHttpProxy::SendRequest(const std::string& strRequest)
{
    if (strRequest.empty()) {
        return 0;
    }
    return static_cast<INetSocket*>(this)->Send(strRequest.data(), static_cast<int>(strRequest.size()));
}

int CHttpProxy::AutoNoneSend()
{
    std::string strRequest;
    int nResult = 0;
    if (BuildNoneRequest(m_szHost, m_ushConnectPort, strRequest)) {
        nResult = SendRequest(strRequest);
    }
    TraceLine("CHttpProxy::AutoNoneSend() %s, send buffer=[%s]\n", SuccessWord(nResult), strRequest.c_str());
    return nResult;
}

int CHttpProxy::AutoBaseSend()
{
    // Credentials go whole or not at all: the texts are sized to fit.
    std::string strCredentials;
    std::string strRequest;
    int nResult = 0;
    if (BuildBasicCredentials(m_ProxyInfo, strCredentials) &&
        BuildBasicRequest(m_szHost, m_ushConnectPort, strCredentials, strRequest)) {
        nResult = SendRequest(strRequest);
    }
    TraceLine("CHttpProxy::AutoBaseSend() %s, send buffer=[%s]\n", SuccessWord(nResult),
              MaskAuthValues(strRequest).c_str());
    return nResult;
}

int CHttpProxy::AutoNtlmSend1()
{
    std::string strToken;
    std::string strRequest;
    if (NtlmInit() == 0 || NtlmStep1(strToken) == 0 ||
        !BuildNtlmRequest(m_szHost, m_ushConnectPort, strToken, strRequest)) {
        NtlmRelease();
        TraceLine("CHttpProxy::AutoNtlmSend1() %s, send buffer=[%s]\n", SuccessWord(0), "");
        return 0;
    }
    int nResult = SendRequest(strRequest);
    if (nResult == 0) {
        NtlmRelease();
        TraceLine("CHttpProxy::AutoNtlmSend1() %s, send buffer=[%s]\n", SuccessWord(0),
                  MaskAuthValues(strRequest).c_str());
        return 0;
    }
    m_iNtlmStep = AUTH_NTLM_STEP1;
    TraceLine("CHttpProxy::AutoNtlmSend1() %s, send buffer=[%s]\n", SuccessWord(nResult),
              MaskAuthValues(strRequest).c_str());
    return nResult;
}

int CHttpProxy::AutoNtlmSend2(const std::string& strReply)
{
    std::string strToken;
    std::string strRequest;
    int nResult = 0;
    if (NtlmStep2(strReply, strToken) != 0) {
        if (BuildNtlmRequest(m_szHost, m_ushConnectPort, strToken, strRequest)) {
            nResult = SendRequest(strRequest);
        }
    }
    m_iNtlmStep = AUTH_NTLM_STEP2;
    // The exchange needs nothing of the security package after this step.
    NtlmRelease();
    TraceLine("CHttpProxy::AutoNtlmSend2() %s, send buffer=[%s]\n", SuccessWord(nResult),
              MaskAuthValues(strRequest).c_str());
    return nResult;
}

int CHttpProxy::IsValidOK(const std::string& strReply)
{
    int nResult = ::IsValidOK(strReply.data(), strReply.size());
    TraceLine("CHttpProxy::IsValidOK() %s\n", SuccessWord(nResult));
    return nResult;
}

ReplyVerdict CHttpProxy::JudgeCompleteReply()
{
    const std::string& strReply = m_Reader.HeaderBlock();
    bool bNtlmRequestSent = m_iNtlmStep == AUTH_NTLM_STEP1 || m_iNtlmStep == AUTH_NTLM_STEP2;
    if (m_iAuthMethod == AUTH_NONE || m_iAuthMethod == AUTH_BASE) {
        TraceLine("CHttpProxy::OnReceived(), m_iAuthMethod=[AUTH_NONE or AUTH_BASE], invoke IsValidOK()\n");
        IsValidOK(strReply);
    } else if (m_iAuthMethod == AUTH_NTLM && bNtlmRequestSent) {
        IsValidOK(strReply);
    }
    // Only the status code decides.
    ReplyVerdict eVerdict = JudgeReply(m_iAuthMethod, m_iNtlmStep, m_Reader.StatusCode());
    if (eVerdict == REPLY_ANSWER_CHALLENGE) {
        TraceLine("CHttpProxy::OnReceived(), m_iAuthMethod=[AUTH_NTLM], invoke AutoNtlmSend2()\n");
        if (AutoNtlmSend2(strReply) == 0) {
            eVerdict = REPLY_REFUSED;
        }
    }
    return eVerdict;
}
