#include "httpsproxy/TlsLink.h"

#include <schannel.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "httpsproxy/CertName.h"
#include "netclient/NetClient.h"
#include "tunnel/FieldText.h"
#include "tunnel/SecurityLibrary.h"
#include "tunnel/TunnelHost.h"

namespace {

// The largest piece the tunnel (and through it the host) gets in one call.
const size_t kPieceMax = 10240;

// What the stream asks of Schannel: the certificate is ours to check.
const ULONG kContextRequirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                   ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                   ISC_REQ_EXTENDED_ERROR;

// A handshake message that does not end is no proxy of ours.
const size_t kHandshakeMax = 256 * 1024;

// SEC_I_INCOMPLETE_CREDENTIALS in a row on one input before the proxy is
// taken to demand a certificate (the second call goes on without one).
const int kIncompleteCredentialsMax = 1;

// A writable array, because the ANSI AcquireCredentialsHandleA takes the package name as a
// non-const pointer.
char g_szPackage[] = UNISP_NAME_A;

// The size of the whole record at the start of p (FrameTlsRecords said
// there is one).
size_t FirstRecordSize(const char* p)
{
    const unsigned char* h = reinterpret_cast<const unsigned char*>(p);
    return TLS_RECORD_HEADER + ((static_cast<size_t>(h[3]) << 8) | h[4]);
}

}  // namespace

// ---- bytes -------------------------------------------------------------

bool CTlsLink::Bytes::Reserve(size_t nWant)
{
    if (nWant <= nCap) {
        return true;
    }
    // Capacity starts at 16384 and doubles: a request for 40000 bytes on an empty buffer passes
    // 32768 and ends at 65536.
    size_t nNew = nCap < 16384 ? 16384 : nCap;
    while (nNew < nWant) {
        nNew *= 2;
    }
    // The new block is obtained before the old one is touched, so a failed allocation leaves p, n
    // and nCap valid.
    char* pNew = static_cast<char*>(std::malloc(nNew));
    if (pNew == nullptr) {
        return false;
    }
    if (n > 0) {
        std::memcpy(pNew, p, n);
    }
    // The old block may hold decrypted bytes or records, so it is wiped before it goes back to the
    // heap; realloc could leave such a copy behind.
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
    // Source and target overlap when less than half is used up, hence memmove. The remaining bytes
    // must start at p again, where the Schannel calls read them.
    std::memmove(p, p + nUsed, n - nUsed);
    n -= nUsed;
}

void CTlsLink::Bytes::Free()
{
    // The wipe covers nCap rather than n, since Consume and a plain n = 0 leave old bytes beyond
    // the current length.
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
        // With nested events the inner exit takes the depth from 2 to 1 and deletes nothing. At 0,
        // Release finds no event on the stack and deletes the link, and with it the two referenced
        // members, so nothing may be read after that call.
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
        // No link exists to own the client here, so it is released by hand; otherwise the link's
        // destructor does it.
        pClient->Release();
    }
    return pLink;
}

CTlsLink::CTlsLink(CNetClient* pClient)
    : m_pClient(pClient), m_pHandler(nullptr), m_pTimer(nullptr), m_eState(STATE_IDLE), m_bSni(false),
      m_hSecurityDll(nullptr), m_pSspi(nullptr), m_bHaveCred(false), m_bHaveCtx(false), m_dwProtocol(0),
      m_nVerdict(CERT_PASSED), m_nTlsFailure(0), m_lSecurityStatus(0), m_bHeardAny(false),
      m_bRenegotiateStarted(false), m_bRenegotiateTook(false), m_nIncompleteCredentials(0), m_nWatched(0),
      m_nDepth(0), m_bReleased(false)
{
    memset(m_szHost, 0, sizeof(m_szHost));
    memset(&m_hCred, 0, sizeof(m_hCred));
    memset(&m_hCtx, 0, sizeof(m_hCtx));
    memset(&m_Sizes, 0, sizeof(m_Sizes));
}

CTlsLink::~CTlsLink()
{
    // The client goes before the security context and the buffers, which its event handlers work
    // on.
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
        m_pTimer = nullptr;  // the tunnel that owns it may be going
        m_eState = STATE_DONE;
        if (m_pClient != nullptr) {
            m_pClient->Release();  // the client copes with a Release inside its event
            m_pClient = nullptr;
        }
        return;
    }
    delete this;
}

int CTlsLink::Create(INetEventHandler* pHandler, CHandshakeTimer* pTimer)
{
    m_pHandler = pHandler;
    m_pTimer = pTimer;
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
    m_nTlsFailure = 0;
    m_lSecurityStatus = 0;
    m_bHeardAny = false;
    m_Watch.Reset();
    m_nWatched = 0;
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
        m_eState = STATE_CLOSING;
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
    m_nWatched = 0;
    return m_pClient->Disconnect();
}

int CTlsLink::Send(const char* pData, int nLen)
{
    // Nothing but the handshake before the certificate has passed.
    bool bUp = m_eState == STATE_OPEN || m_eState == STATE_RENEGOTIATING;
    if (!bUp || m_pClient == nullptr || pData == nullptr || nLen < 1) {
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
    m_hSecurityDll = LoadSecurityLibrary(SECURITY_LIBRARY_SYSTEM, &m_pSspi);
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
    // No client certificate of the user's is ever picked for a proxy.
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
    if (st != SEC_E_OK) {
        m_lSecurityStatus = st;
    }
    m_bHaveCred = st == SEC_E_OK;
    return m_bHaveCred;
}

void CTlsLink::DropSecurity()
{
    // The order matters: the context goes before the credentials it was made with, and the library
    // last, because the function table points into it.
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
    // The buffer is freed whether or not the send worked. An empty token counts as success, as a
    // handshake step may have nothing to say.
    if (token.pvBuffer != nullptr) {
        if (token.cbBuffer > 0) {
            bSent = SendRaw(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
        }
        m_pSspi->FreeContextBuffer(token.pvBuffer);
        token.pvBuffer = nullptr;
    }
    return bSent;
}

void CTlsLink::ConsumeIn(size_t nUsed)
{
    m_In.Consume(nUsed);
    m_nWatched = m_nWatched > nUsed ? m_nWatched - nUsed : 0;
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
        m_lSecurityStatus = st;
        if (out.pvBuffer != nullptr) {
            m_pSspi->FreeContextBuffer(out.pvBuffer);
        }
        return false;
    }
    m_bHaveCtx = true;
    m_eState = STATE_HANDSHAKE;
    return SendToken(out);
}

SECURITY_STATUS CTlsLink::HandshakeCall(size_t nInput, bool* pbSent, size_t* pnConsumed)
{
    SecBuffer in[2] = {
        {static_cast<ULONG>(nInput), SECBUFFER_TOKEN, m_In.p},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG ulAttr = 0;
    TimeStamp tsExpiry;
    SECURITY_STATUS st = m_pSspi->InitializeSecurityContextA(&m_hCred, &m_hCtx, m_bSni ? m_szHost : nullptr,
                                                             kContextRequirements, 0, 0, nInput > 0 ? &inDesc : nullptr,
                                                             0, nullptr, &outDesc, &ulAttr, &tsExpiry);
    *pnConsumed = 0;
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (out.pvBuffer != nullptr) {
            m_pSspi->FreeContextBuffer(out.pvBuffer);
        }
        *pbSent = true;
        return st;
    }
    // On a failure too: Schannel's alert tells the proxy why.
    *pbSent = SendToken(out);
    bool bExtra = in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= nInput;
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
        // The input stays for the next call, but for what Schannel says it took.
        *pnConsumed = bExtra ? nInput - in[1].cbBuffer : 0;
    } else {
        *pnConsumed = bExtra ? nInput - in[1].cbBuffer : nInput;
    }
    ConsumeIn(*pnConsumed);
    return st;
}

CTlsLink::Step CTlsLink::OnIncompleteCredentials(SECURITY_STATUS st)
{
    // Once: a proxy that asks again will not do without one.
    if (++m_nIncompleteCredentials > kIncompleteCredentialsMax) {
        if (m_eState == STATE_HANDSHAKE) {
            FailHandshake(STRAND_TLS_CLIENT_CERT, st);
        } else {
            m_lSecurityStatus = st;
            EndOpen(WSAECONNABORTED);
        }
        return STEP_ENDED;
    }
    return STEP_GO_ON;
}

// ---- the machine -------------------------------------------------------

void CTlsLink::Advance()
{
    for (;;) {
        if (m_bReleased) {
            return;
        }
        size_t nWhole = 0;
        TlsFrame eFrame = FrameTlsRecords(reinterpret_cast<const unsigned char*>(m_In.p), m_In.n, &nWhole);
        bool bNotTls = nWhole == 0 && eFrame == TLS_FRAME_NOT_TLS;
        Step eStep = STEP_WAIT;
        switch (m_eState) {
        case STATE_HANDSHAKE:
            if (bNotTls) {
                FailHandshake(STRAND_TLS_NOT_TLS, 0);
                return;
            }
            if (nWhole > 0) {
                eStep = StepHandshake(nWhole);
            } else if (m_In.n > kHandshakeMax) {
                FailHandshake(STRAND_TLS_OTHER, 0);
                return;
            }
            break;
        case STATE_OPEN:
            if (bNotTls) {
                EndOpen(WSAECONNABORTED);
                return;
            }
            if (nWhole > 0) {
                eStep = StepOpen(nWhole);
            }
            break;
        case STATE_RENEGOTIATING:
            if (bNotTls) {
                EndOpen(WSAECONNABORTED);
                return;
            }
            // Its first call goes out with what has come, records or none;
            // after that, only whole records.
            if (nWhole > 0 || !m_bRenegotiateStarted) {
                eStep = StepRenegotiate(nWhole);
            }
            break;
        default:
            // TCP, CLOSING, DONE: nothing here reads the proxy's bytes.
            m_In.n = 0;
            return;
        }
        if (eStep != STEP_GO_ON) {
            return;
        }
    }
}

void CTlsLink::WatchRecords(size_t nWhole)
{
    while (m_nWatched < nWhole) {
        size_t nRecord = FirstRecordSize(m_In.p + m_nWatched);
        m_Watch.Record(reinterpret_cast<const unsigned char*>(m_In.p + m_nWatched), nRecord);
        m_nWatched += nRecord;
    }
}

CTlsLink::Step CTlsLink::StepHandshake(size_t nWhole)
{
    WatchRecords(nWhole);
    // A fatal alert or close_notify in the clear ends the handshake, once
    // Schannel has said what it makes of it (its status goes in the trace);
    // a warning is Schannel's to let pass.
    bool bAlertEnds = m_Watch.AlertDescription() >= 0 &&
                      (m_Watch.AlertLevel() == 2 || m_Watch.AlertDescription() == TLS_ALERT_CLOSE_NOTIFY);
    bool bSent = true;
    size_t nConsumed = 0;
    SECURITY_STATUS st = HandshakeCall(nWhole, &bSent, &nConsumed);
    if (bAlertEnds) {
        FailHandshake(TlsFailureReason(m_Watch, false), FAILED(st) ? st : 0);
        return STEP_ENDED;
    }
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
        return OnIncompleteCredentials(st);
    }
    m_nIncompleteCredentials = 0;
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
        return STEP_WAIT;  // a message that spans records still to come
    }
    if (FAILED(st)) {
        FailHandshake(TlsFailureReason(m_Watch, false), st);
        return STEP_ENDED;
    }
    if (!bSent) {
        FailOpen(HTTPPROXY_FAIL_NO_PROXY);
        return STEP_ENDED;
    }
    if (st == SEC_E_OK) {
        return HandshakeDone();
    }
    // SEC_I_CONTINUE_NEEDED: on with what is left, once Schannel took some.
    return nConsumed > 0 ? STEP_GO_ON : STEP_WAIT;
}

CTlsLink::Step CTlsLink::HandshakeDone()
{
    SECURITY_STATUS st = m_pSspi->QueryContextAttributesA(&m_hCtx, SECPKG_ATTR_STREAM_SIZES, &m_Sizes);
    if (st != SEC_E_OK || m_Sizes.cbMaximumMessage == 0) {
        if (m_eState == STATE_RENEGOTIATING) {
            m_lSecurityStatus = st;
            EndOpen(WSAECONNABORTED);
        } else {
            FailHandshake(STRAND_TLS_OTHER, st);
        }
        return STEP_ENDED;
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
        if (m_eState == STATE_RENEGOTIATING) {
            EndOpen(WSAECONNABORTED);
        } else {
            FailOpen(HTTPSPROXY_FAIL_CERTIFICATE);
        }
        return STEP_ENDED;
    }
    if (m_eState == STATE_RENEGOTIATING) {
        m_eState = STATE_OPEN;
        return STEP_GO_ON;
    }
    m_eState = STATE_OPEN;
    if (m_pHandler == nullptr) {
        return STEP_ENDED;
    }
    m_pHandler->OnConnectSuccess();
    if (m_bReleased || m_eState != STATE_OPEN) {
        return STEP_ENDED;
    }
    return STEP_GO_ON;  // records that came with the handshake's last flight
}

CTlsLink::Step CTlsLink::StepOpen(size_t nWhole)
{
    // One record a call: its outer type tells an alert from data (TLS 1.2),
    // and a close_notify is seen where it stands.
    size_t nRecord = FirstRecordSize(m_In.p);
    unsigned char uType = static_cast<unsigned char>(m_In.p[0]);
    SecBuffer bufs[4] = {
        {static_cast<ULONG>(nRecord), SECBUFFER_DATA, m_In.p},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS st = m_pSspi->DecryptMessage(&m_hCtx, &desc, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE || FAILED(st)) {
        // A whole record that does not decrypt: the stream is broken.
        m_lSecurityStatus = st;
        EndOpen(WSAECONNABORTED);
        return STEP_ENDED;
    }
    const SecBuffer* pData = nullptr;
    size_t nExtra = 0;
    for (const SecBuffer& b : bufs) {
        if (b.BufferType == SECBUFFER_DATA && pData == nullptr) {
            pData = &b;
        } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer <= nRecord) {
            nExtra = b.cbBuffer;
        }
    }
    size_t nData = pData != nullptr ? pData->cbBuffer : 0;
    // The proxy's close_notify: Schannel says so (Windows), or an alert
    // record decrypts to nothing (Wine's Schannel reads it as the end).
    if (st == SEC_I_CONTEXT_EXPIRED || (uType == TLS_ALERT && nData == 0 && st == SEC_E_OK)) {
        m_eState = STATE_CLOSING;
        EndOpen(0);
        return STEP_ENDED;
    }
    if (nData > 0 && !Deliver(static_cast<const char*>(pData->pvBuffer), nData)) {
        return STEP_ENDED;
    }
    ConsumeIn(nRecord - nExtra);
    if (st == SEC_I_RENEGOTIATE) {
        // The proxy asks for a handshake (or sent a message after it): its
        // records go to the handshake call until it is done.
        m_eState = STATE_RENEGOTIATING;
        m_bRenegotiateStarted = false;
        m_bRenegotiateTook = false;
    }
    (void)nWhole;
    return STEP_GO_ON;
}

CTlsLink::Step CTlsLink::StepRenegotiate(size_t nWhole)
{
    // TLS 1.2 lets a client decline the proxy's request, and Wine's Schannel
    // always does (it starts no handshake without the proxy's records): the
    // proxy's data going on before any of its handshake records means the
    // stream is open as it was.
    if (nWhole > 0 && !m_bRenegotiateTook && m_dwProtocol != SP_PROT_TLS1_3_CLIENT &&
        static_cast<unsigned char>(m_In.p[0]) == TLS_APPLICATION_DATA) {
        m_eState = STATE_OPEN;
        return STEP_GO_ON;
    }
    m_bRenegotiateStarted = true;
    bool bSent = true;
    size_t nConsumed = 0;
    SECURITY_STATUS st = HandshakeCall(nWhole, &bSent, &nConsumed);
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
        return OnIncompleteCredentials(st);
    }
    m_nIncompleteCredentials = 0;
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
        return STEP_WAIT;
    }
    if (FAILED(st) || !bSent) {
        m_lSecurityStatus = st;
        EndOpen(WSAECONNABORTED);
        return STEP_ENDED;
    }
    if (nConsumed > 0) {
        m_bRenegotiateTook = true;
    }
    if (st == SEC_E_OK) {
        // A renegotiated stream may bring other sizes, and another
        // certificate, which must pass as the first did.
        return HandshakeDone();
    }
    return nConsumed > 0 ? STEP_GO_ON : STEP_WAIT;
}

bool CTlsLink::Deliver(const char* pData, size_t nData)
{
    State eState = m_eState;
    while (nData > 0) {
        size_t nPiece = nData < kPieceMax ? nData : kPieceMax;
        if (m_pHandler == nullptr) {
            return false;
        }
        m_pHandler->OnReceived(pData, static_cast<int>(nPiece));
        if (m_bReleased || m_eState != eState) {
            return false;  // released, or disconnected inside the delivery
        }
        pData += nPiece;
        nData -= nPiece;
    }
    return true;
}

// ---- endings -----------------------------------------------------------

void CTlsLink::FailOpen(int nError, bool bDropTcp)
{
    m_eState = STATE_DONE;
    m_In.n = 0;
    m_nWatched = 0;
    if (bDropTcp && m_pClient != nullptr) {
        m_pClient->Disconnect();
    }
    if (m_pHandler != nullptr) {
        m_pHandler->OnConnectFail(nError);
    }
}

void CTlsLink::FailHandshake(int nReason, SECURITY_STATUS st, bool bDropTcp)
{
    m_nTlsFailure = nReason;
    if (st != 0) {
        m_lSecurityStatus = st;
    }
    FailOpen(HTTPSPROXY_FAIL_TLS, bDropTcp);
}

void CTlsLink::EndOpen(int nReason, bool bDropTcp)
{
    m_eState = STATE_DONE;
    m_In.n = 0;
    if (bDropTcp && m_pClient != nullptr) {
        m_pClient->Disconnect();
    }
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
        FailHandshake(STRAND_TLS_OTHER, 0);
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
    if (pData == nullptr || nLen < 1) {
        return 1;
    }
    // Every byte is the proxy speaking, whole record or not.
    if (m_pTimer != nullptr) {
        m_pTimer->Heard();
    }
    m_bHeardAny = true;
    if (m_eState != STATE_HANDSHAKE && m_eState != STATE_OPEN && m_eState != STATE_RENEGOTIATING) {
        return 1;
    }
    if (!m_In.Append(pData, static_cast<size_t>(nLen))) {
        if (m_eState == STATE_HANDSHAKE) {
            FailOpen(HTTPPROXY_FAIL_NO_PROXY);
        } else {
            EndOpen(WSAENOBUFS);
        }
        return 1;
    }
    Advance();
    return 1;
}

int CTlsLink::OnClosed(int nReason)
{
    CTlsLinkScope scope(m_nDepth, m_bReleased, this);
    switch (m_eState) {
    case STATE_TCP:
        FailOpen(HTTPPROXY_FAIL_NO_PROXY, false);
        break;
    case STATE_HANDSHAKE:
        if (!m_bHeardAny) {
            // Not a word from it: no proxy of ours is there.
            FailOpen(HTTPPROXY_FAIL_NO_PROXY, false);
        } else {
            // Cut short: by what the clear part of the handshake shows.
            FailHandshake(TlsFailureReason(m_Watch, false), 0, false);
        }
        break;
    case STATE_OPEN:
    case STATE_RENEGOTIATING:
        // No close_notify came: the stream may have been cut anywhere.
        EndOpen(nReason != 0 ? nReason : HTTPSPROXY_CLOSED_TRUNCATED, false);
        break;
    default:
        m_eState = STATE_DONE;
        m_In.n = 0;
        break;
    }
    return 1;
}
