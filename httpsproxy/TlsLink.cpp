#include "httpsproxy/TlsLink.h"

#include <schannel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "httpproxy/HttpProxy.h"
#include "httpsproxy/CertName.h"
#include "netclient/NetClient.h"
#include "tunnel/FieldText.h"

namespace {

// The largest piece the tunnel (and through it the host) gets in one call.
const size_t kPieceMax = 10240;

// What the stream asks of Schannel: the certificate is ours to check.
const ULONG kContextRequirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                   ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                   ISC_REQ_EXTENDED_ERROR;

// A handshake message that does not end is no proxy of ours.
const size_t kHandshakeMax = 256 * 1024;

char g_szPackage[] = UNISP_NAME_A;

}  // namespace

// ---- bytes -------------------------------------------------------------

bool CTlsLink::Bytes::Reserve(size_t nWant)
{
    if (nWant <= nCap) {
        return true;
    }
    size_t nNew = nCap < 16384 ? 16384 : nCap;
    while (nNew < nWant) {
        nNew *= 2;
    }
    char* pNew = static_cast<char*>(std::malloc(nNew));
    if (pNew == nullptr) {
        return false;
    }
    if (n > 0) {
        std::memcpy(pNew, p, n);
    }
    if (p != nullptr) {
        WipeBytes(p, nCap);
        std::free(p);
    }
    p = pNew;
    nCap = nNew;
    return true;
}

bool CTlsLink::Bytes::Append(const char* pData, size_t nData)
{
    if (!Reserve(n + nData)) {
        return false;
    }
    if (nData > 0) {
        std::memcpy(p + n, pData, nData);
    }
    n += nData;
    return true;
}

void CTlsLink::Bytes::Consume(size_t nUsed)
{
    if (nUsed >= n) {
        n = 0;
        return;
    }
    std::memmove(p, p + nUsed, n - nUsed);
    n -= nUsed;
}

void CTlsLink::Bytes::Free()
{
    if (p != nullptr) {
        WipeBytes(p, nCap);
        std::free(p);
    }
    p = nullptr;
    n = nCap = 0;
}

// ---- life --------------------------------------------------------------

// Counts an event call of the TCP client on the stack; the last one out
// deletes a link released inside it.
struct CTlsLinkScope {
    explicit CTlsLinkScope(int& rnDepth, bool& rbReleased, CTlsLink* pLink)
        : m_rnDepth(rnDepth), m_rbReleased(rbReleased), m_pLink(pLink)
    {
        ++m_rnDepth;
    }
    ~CTlsLinkScope()
    {
        if (--m_rnDepth == 0 && m_rbReleased) {
            m_pLink->Release();
        }
    }
    int& m_rnDepth;
    bool& m_rbReleased;
    CTlsLink* m_pLink;
};

CTlsLink* CTlsLink::Make()
{
    CNetClient* pClient = new (std::nothrow) CNetClient(CNetClient::MODE_TCP);
    if (pClient == nullptr) {
        return nullptr;
    }
    CTlsLink* pLink = new (std::nothrow) CTlsLink(pClient);
    if (pLink == nullptr) {
        pClient->Release();
    }
    return pLink;
}

CTlsLink::CTlsLink(CNetClient* pClient)
    : m_pClient(pClient), m_pHandler(nullptr), m_eState(STATE_IDLE), m_bSni(false), m_hSecurityDll(nullptr),
      m_pSspi(nullptr), m_bHaveCred(false), m_bHaveCtx(false), m_dwProtocol(0), m_nVerdict(CERT_PASSED),
      m_nDepth(0), m_bReleased(false)
{
    memset(m_szHost, 0, sizeof(m_szHost));
    memset(&m_hCred, 0, sizeof(m_hCred));
    memset(&m_hCtx, 0, sizeof(m_hCtx));
    memset(&m_Sizes, 0, sizeof(m_Sizes));
}

CTlsLink::~CTlsLink()
{
    if (m_pClient != nullptr) {
        m_pClient->Release();
        m_pClient = nullptr;
    }
    DropSecurity();
    m_In.Free();
    m_Out.Free();
}

void CTlsLink::Release()
{
    if (m_nDepth > 0) {
        // Inside one of the TCP client's events: nothing more reaches the
        // tunnel, and the last event out deletes the link.
        m_bReleased = true;
        m_pHandler = nullptr;
        m_eState = STATE_DONE;
        if (m_pClient != nullptr) {
            m_pClient->Release();  // the client copes with a Release inside its event
            m_pClient = nullptr;
        }
        return;
    }
    delete this;
}

int CTlsLink::Create(INetEventHandler* pHandler)
{
    m_pHandler = pHandler;
    return m_pClient != nullptr ? m_pClient->Create(nullptr, this) : 0;
}

int CTlsLink::Connect(LPCTSTR lpszProxyHost, USHORT ushProxyPort)
{
    if (m_pClient == nullptr || !TextEndsInField(lpszProxyHost, sizeof(m_szHost))) {
        return 0;
    }
    strcpy(m_szHost, lpszProxyHost);
    uint8_t aAddress[4];
    // SNI carries host names only (RFC 6066): none for an address.
    m_bSni = !ParseDottedAddress(m_szHost, aAddress);
    m_eState = STATE_TCP;
    m_nVerdict = CERT_PASSED;
    m_In.n = 0;
    return m_pClient->Connect(lpszProxyHost, ushProxyPort);
}

int CTlsLink::Disconnect()
{
    if (m_pClient == nullptr) {
        return 0;
    }
    if (m_eState == STATE_OPEN && m_bHaveCtx) {
        // close_notify: the proxy hears the stream end in order.
        DWORD dwShutdown = SCHANNEL_SHUTDOWN;
        SecBuffer control = {sizeof(dwShutdown), SECBUFFER_TOKEN, &dwShutdown};
        SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, &control};
        if (m_pSspi->ApplyControlToken(&m_hCtx, &controlDesc) == SEC_E_OK) {
            SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
            ULONG ulAttr = 0;
            SECURITY_STATUS st = m_pSspi->InitializeSecurityContextA(
                &m_hCred, &m_hCtx, m_bSni ? m_szHost : nullptr, kContextRequirements, 0, 0, nullptr, 0, nullptr,
                &outDesc, &ulAttr, nullptr);
            if (st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED || st == SEC_I_CONTINUE_NEEDED) {
                SendToken(out);
            } else if (out.pvBuffer != nullptr) {
                m_pSspi->FreeContextBuffer(out.pvBuffer);
            }
        }
    }
    m_eState = STATE_DONE;
    m_In.n = 0;
    return m_pClient->Disconnect();
}

int CTlsLink::Send(const char* pData, int nLen)
{
    // Nothing but the handshake before the certificate has passed.
    if (m_eState != STATE_OPEN || m_pClient == nullptr || pData == nullptr || nLen < 1) {
        return 0;
    }
    size_t nLeft = static_cast<size_t>(nLen);
    size_t nMax = m_Sizes.cbMaximumMessage > 0 ? m_Sizes.cbMaximumMessage : 16384;
    while (nLeft > 0) {
        size_t nChunk = nLeft < nMax ? nLeft : nMax;
        size_t nRecord = m_Sizes.cbHeader + nChunk + m_Sizes.cbTrailer;
        if (!m_Out.Reserve(nRecord)) {
            return 0;
        }
        char* pRecord = m_Out.p;
        std::memcpy(pRecord + m_Sizes.cbHeader, pData, nChunk);
        SecBuffer bufs[4] = {
            {m_Sizes.cbHeader, SECBUFFER_STREAM_HEADER, pRecord},
            {static_cast<ULONG>(nChunk), SECBUFFER_DATA, pRecord + m_Sizes.cbHeader},
            {m_Sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, pRecord + m_Sizes.cbHeader + nChunk},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS st = m_pSspi->EncryptMessage(&m_hCtx, 0, &desc, 0);
        // The plain bytes (perhaps credentials) do not stay behind.
        if (st != SEC_E_OK) {
            WipeBytes(pRecord, nRecord);
            return 0;
        }
        size_t nWire = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
        bool bSent = SendRaw(pRecord, nWire);
        WipeBytes(pRecord, nRecord);
        if (!bSent) {
            return 0;
        }
        pData += nChunk;
        nLeft -= nChunk;
    }
    return 1;
}

int CTlsLink::IsThreadQuit()
{
    m_pHandler = nullptr;
    return m_pClient != nullptr ? m_pClient->IsThreadQuit() : 1;
}

bool CTlsLink::LostReceivedBytes() const
{
    return m_pClient != nullptr && m_pClient->LostReceivedBytes();
}

// ---- security ----------------------------------------------------------

bool CTlsLink::LoadSecurity()
{
    DropSecurity();
    // The executable's directory first, then the system directory.
    char szPath[MAX_PATH];
    int nPath = snprintf(szPath, sizeof(szPath), "%s\\secur32.dll", GetExeDirectory());
    if (nPath > 0 && static_cast<size_t>(nPath) < sizeof(szPath)) {
        m_hSecurityDll = LoadLibraryA(szPath);
    }
    if (m_hSecurityDll == nullptr) {
        char szSystem[512];
        UINT nSystem = GetSystemDirectoryA(szSystem, sizeof(szSystem));
        if (nSystem > 0 && nSystem + sizeof("\\secur32.dll") <= sizeof(szSystem)) {
            strcat(szSystem, "\\secur32.dll");
            m_hSecurityDll = LoadLibraryA(szSystem);
        }
    }
    if (m_hSecurityDll == nullptr) {
        return false;
    }
    auto pInit = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
        reinterpret_cast<void*>(GetProcAddress(m_hSecurityDll, "InitSecurityInterfaceA")));
    m_pSspi = pInit != nullptr ? pInit() : nullptr;
    if (m_pSspi == nullptr || m_pSspi->AcquireCredentialsHandleA == nullptr ||
        m_pSspi->InitializeSecurityContextA == nullptr || m_pSspi->EncryptMessage == nullptr ||
        m_pSspi->DecryptMessage == nullptr || m_pSspi->QueryContextAttributesA == nullptr ||
        m_pSspi->ApplyControlToken == nullptr || m_pSspi->FreeContextBuffer == nullptr ||
        m_pSspi->DeleteSecurityContext == nullptr || m_pSspi->FreeCredentialsHandle == nullptr) {
        return false;
    }
    SCHANNEL_CRED cred;
    memset(&cred, 0, sizeof(cred));
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp tsExpiry;
    SECURITY_STATUS st = m_pSspi->AcquireCredentialsHandleA(nullptr, g_szPackage, SECPKG_CRED_OUTBOUND, nullptr,
                                                            &cred, nullptr, nullptr, &m_hCred, &tsExpiry);
    if (st != SEC_E_OK) {
        // A platform without TLS 1.3 in Schannel refuses the pair: 1.2 alone.
        cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        st = m_pSspi->AcquireCredentialsHandleA(nullptr, g_szPackage, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                               nullptr, &m_hCred, &tsExpiry);
    }
    m_bHaveCred = st == SEC_E_OK;
    return m_bHaveCred;
}

void CTlsLink::DropSecurity()
{
    if (m_pSspi != nullptr) {
        if (m_bHaveCtx) {
            m_pSspi->DeleteSecurityContext(&m_hCtx);
        }
        if (m_bHaveCred) {
            m_pSspi->FreeCredentialsHandle(&m_hCred);
        }
    }
    m_bHaveCtx = false;
    m_bHaveCred = false;
    m_pSspi = nullptr;
    if (m_hSecurityDll != nullptr) {
        FreeLibrary(m_hSecurityDll);
        m_hSecurityDll = nullptr;
    }
}

bool CTlsLink::SendRaw(const char* pData, size_t nData)
{
    return m_pClient != nullptr && m_pClient->Send(pData, static_cast<int>(nData)) != 0;
}

bool CTlsLink::SendToken(SecBuffer& token)
{
    bool bSent = true;
    if (token.pvBuffer != nullptr) {
        if (token.cbBuffer > 0) {
            bSent = SendRaw(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
        }
        m_pSspi->FreeContextBuffer(token.pvBuffer);
        token.pvBuffer = nullptr;
    }
    return bSent;
}

bool CTlsLink::StartHandshake()
{
    if (!LoadSecurity()) {
        return false;
    }
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG ulAttr = 0;
    TimeStamp tsExpiry;
    SECURITY_STATUS st = m_pSspi->InitializeSecurityContextA(&m_hCred, nullptr, m_bSni ? m_szHost : nullptr,
                                                             kContextRequirements, 0, 0, nullptr, 0, &m_hCtx,
                                                             &outDesc, &ulAttr, &tsExpiry);
    if (st != SEC_I_CONTINUE_NEEDED) {
        if (out.pvBuffer != nullptr) {
            m_pSspi->FreeContextBuffer(out.pvBuffer);
        }
        return false;
    }
    m_bHaveCtx = true;
    m_eState = STATE_HANDSHAKE;
    return SendToken(out);
}

// One handshake call over what the proxy has sent. What Schannel has to
// say goes out (an alert on a failure too; *pbSent says whether it could),
// and the input it took is consumed, its extra bytes kept for the next step
// or the stream. An incomplete record is left whole.
SECURITY_STATUS CTlsLink::HandshakeCall(bool* pbSent)
{
    SecBuffer in[2] = {
        {static_cast<ULONG>(m_In.n), SECBUFFER_TOKEN, m_In.p},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG ulAttr = 0;
    TimeStamp tsExpiry;
    SECURITY_STATUS st = m_pSspi->InitializeSecurityContextA(&m_hCred, &m_hCtx, m_bSni ? m_szHost : nullptr,
                                                             kContextRequirements, 0, 0, m_In.n > 0 ? &inDesc : nullptr,
                                                             0, nullptr, &outDesc, &ulAttr, &tsExpiry);
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (out.pvBuffer != nullptr) {
            m_pSspi->FreeContextBuffer(out.pvBuffer);
        }
        *pbSent = true;
        return st;
    }
    *pbSent = SendToken(out);
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= m_In.n) {
        m_In.Consume(m_In.n - in[1].cbBuffer);
    } else {
        m_In.n = 0;
    }
    return st;
}

void CTlsLink::StepHandshake()
{
    while (m_eState == STATE_HANDSHAKE && m_In.n > 0) {
        bool bSent = true;
        SECURITY_STATUS st = HandshakeCall(&bSent);
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            if (m_In.n > kHandshakeMax) {
                FailOpen(HTTPPROXY_FAIL_NO_PROXY);
            }
            return;  // the rest of the record is still on its way
        }
        if (FAILED(st) || !bSent) {
            FailOpen(HTTPPROXY_FAIL_NO_PROXY);
            return;
        }
        if (st == SEC_E_OK) {
            HandshakeDone();
            return;
        }
        // SEC_I_CONTINUE_NEEDED, SEC_I_INCOMPLETE_CREDENTIALS (the proxy
        // asked for a client certificate: none is given): on with what is left.
    }
}

void CTlsLink::HandshakeDone()
{
    if (m_pSspi->QueryContextAttributesA(&m_hCtx, SECPKG_ATTR_STREAM_SIZES, &m_Sizes) != SEC_E_OK ||
        m_Sizes.cbMaximumMessage == 0) {
        FailOpen(HTTPPROXY_FAIL_NO_PROXY);
        return;
    }
    SecPkgContext_ConnectionInfo info;
    memset(&info, 0, sizeof(info));
    if (m_pSspi->QueryContextAttributesA(&m_hCtx, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
        m_dwProtocol = info.dwProtocol;
    }
    PCCERT_CONTEXT pCert = nullptr;
    CertVerdict eVerdict = CERT_UNTRUSTED;
    if (m_pSspi->QueryContextAttributesA(&m_hCtx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pCert) == SEC_E_OK &&
        pCert != nullptr) {
        eVerdict = CheckProxyCertificate(pCert, m_szHost);
        CertFreeCertificateContext(pCert);
    }
    if (eVerdict != CERT_PASSED) {
        // Not a byte more to this proxy: no close_notify, no request.
        m_nVerdict = eVerdict;
        FailOpen(HTTPSPROXY_FAIL_CERTIFICATE);
        return;
    }
    m_eState = STATE_OPEN;
    if (m_pHandler == nullptr) {
        return;
    }
    m_pHandler->OnConnectSuccess();
    if (m_bReleased || m_eState != STATE_OPEN) {
        return;
    }
    DecryptRecords();  // records that came with the handshake's last flight
}

void CTlsLink::DecryptRecords()
{
    while (m_eState == STATE_OPEN && m_In.n > 0) {
        SecBuffer bufs[4] = {
            {static_cast<ULONG>(m_In.n), SECBUFFER_DATA, m_In.p},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, bufs};
        size_t nInput = m_In.n;
        SECURITY_STATUS st = m_pSspi->DecryptMessage(&m_hCtx, &desc, 0, nullptr);
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            return;
        }
        if (st == SEC_I_CONTEXT_EXPIRED) {
            // The proxy's close_notify.
            m_pClient->Disconnect();
            EndOpen(0);
            return;
        }
        if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) {
            m_pClient->Disconnect();
            EndOpen(WSAECONNABORTED);
            return;
        }
        const SecBuffer* pData = nullptr;
        size_t nExtra = 0;
        for (const SecBuffer& b : bufs) {
            if (b.BufferType == SECBUFFER_DATA && pData == nullptr) {
                pData = &b;
            } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer <= nInput) {
                nExtra = b.cbBuffer;
            }
        }
        if (pData != nullptr && pData->cbBuffer > 0) {
            if (!Deliver(static_cast<const char*>(pData->pvBuffer), pData->cbBuffer)) {
                return;
            }
        }
        if (m_eState != STATE_OPEN) {
            return;  // disconnected inside the delivery
        }
        // The extra bytes are the input's last ones.
        m_In.Consume(nInput - nExtra);
        if (st == SEC_I_RENEGOTIATE) {
            // A handshake message after the handshake (a TLS 1.3 ticket or
            // key update): Schannel takes it through the handshake call.
            bool bSent = true;
            SECURITY_STATUS stR = HandshakeCall(&bSent);
            if (FAILED(stR) || !bSent) {
                m_pClient->Disconnect();
                EndOpen(WSAECONNABORTED);
                return;
            }
        }
    }
}

bool CTlsLink::Deliver(const char* pData, size_t nData)
{
    while (nData > 0) {
        size_t nPiece = nData < kPieceMax ? nData : kPieceMax;
        if (m_pHandler == nullptr) {
            return false;
        }
        m_pHandler->OnReceived(pData, static_cast<int>(nPiece));
        if (m_bReleased || m_eState != STATE_OPEN) {
            return false;
        }
        pData += nPiece;
        nData -= nPiece;
    }
    return true;
}

void CTlsLink::FailOpen(int nError)
{
    m_eState = STATE_DONE;
    m_In.n = 0;
    if (m_pClient != nullptr) {
        m_pClient->Disconnect();
    }
    if (m_pHandler != nullptr) {
        m_pHandler->OnConnectFail(nError);
    }
}

void CTlsLink::EndOpen(int nReason)
{
    m_eState = STATE_DONE;
    m_In.n = 0;
    if (m_pHandler != nullptr) {
        m_pHandler->OnClosed(nReason);
    }
}

// ---- the TCP client's events --------------------------------------------

int CTlsLink::OnConnectSuccess()
{
    CTlsLinkScope scope(m_nDepth, m_bReleased, this);
    if (m_eState != STATE_TCP) {
        return 1;
    }
    if (!StartHandshake()) {
        FailOpen(HTTPPROXY_FAIL_NO_PROXY);
    }
    return 1;
}

int CTlsLink::OnConnectFail(int nError)
{
    CTlsLinkScope scope(m_nDepth, m_bReleased, this);
    m_eState = STATE_DONE;
    if (m_pHandler != nullptr) {
        m_pHandler->OnConnectFail(nError);
    }
    return 1;
}

int CTlsLink::OnReceived(const char* pData, int nLen)
{
    CTlsLinkScope scope(m_nDepth, m_bReleased, this);
    if ((m_eState != STATE_HANDSHAKE && m_eState != STATE_OPEN) || pData == nullptr || nLen < 1) {
        return 1;
    }
    if (!m_In.Append(pData, static_cast<size_t>(nLen))) {
        if (m_eState == STATE_HANDSHAKE) {
            FailOpen(HTTPPROXY_FAIL_NO_PROXY);
        } else {
            m_pClient->Disconnect();
            EndOpen(WSAENOBUFS);
        }
        return 1;
    }
    if (m_eState == STATE_HANDSHAKE) {
        StepHandshake();
    } else {
        DecryptRecords();
    }
    return 1;
}

int CTlsLink::OnClosed(int nReason)
{
    CTlsLinkScope scope(m_nDepth, m_bReleased, this);
    State eState = m_eState;
    m_eState = STATE_DONE;
    m_In.n = 0;
    if (m_pHandler == nullptr) {
        return 1;
    }
    if (eState == STATE_OPEN) {
        m_pHandler->OnClosed(nReason);
    } else if (eState == STATE_TCP || eState == STATE_HANDSHAKE) {
        // Cut short before the stream was up: no proxy of ours spoke.
        m_pHandler->OnConnectFail(HTTPPROXY_FAIL_NO_PROXY);
    }
    return 1;
}
