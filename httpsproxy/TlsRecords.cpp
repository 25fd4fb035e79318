#include "httpsproxy/TlsRecords.h"

#include "strand/Strand.h"

TlsFrame FrameTlsRecords(const unsigned char* p, size_t n, size_t* pnWhole)
{
    size_t nAt = 0;
    for (;;) {
        size_t nLeft = n - nAt;
        const unsigned char* h = p + nAt;
        // Each part of the header is judged as soon as it has come.
        if (nLeft >= 1 && (h[0] < TLS_CHANGE_CIPHER_SPEC || h[0] > TLS_HEARTBEAT)) {
            break;
        }
        if (nLeft >= 2 && h[1] != 3) {
            break;
        }
        if (nLeft < TLS_RECORD_HEADER) {
            *pnWhole = nAt;
            return nAt > 0 ? TLS_FRAME_WHOLE : TLS_FRAME_PARTIAL;
        }
        size_t nBody = (static_cast<size_t>(h[3]) << 8) | h[4];
        if (nBody > TLS_RECORD_BODY_MAX) {
            break;
        }
        if (nLeft < TLS_RECORD_HEADER + nBody) {
            *pnWhole = nAt;
            return nAt > 0 ? TLS_FRAME_WHOLE : TLS_FRAME_PARTIAL;
        }
        nAt += TLS_RECORD_HEADER + nBody;
    }
    *pnWhole = nAt;
    return TLS_FRAME_NOT_TLS;
}

void CTlsHandshakeWatch::Reset()
{
    m_bCertRequested = false;
    m_bEncrypted = false;
    m_nAlertLevel = -1;
    m_nAlertDescription = -1;
    m_nHeader = 0;
    m_nBodyLeft = 0;
}

void CTlsHandshakeWatch::Record(const unsigned char* p, size_t n)
{
    if (n < TLS_RECORD_HEADER || m_bEncrypted) {
        return;
    }
    const unsigned char* pBody = p + TLS_RECORD_HEADER;
    size_t nBody = n - TLS_RECORD_HEADER;
    switch (p[0]) {
    case TLS_CHANGE_CIPHER_SPEC:
        m_bEncrypted = true;
        break;
    case TLS_ALERT:
        if (nBody >= 2) {
            m_nAlertLevel = pBody[0];
            m_nAlertDescription = pBody[1];
        }
        break;
    case TLS_HANDSHAKE:
        HandshakeBytes(pBody, nBody);
        break;
    default:
        break;
    }
}

void CTlsHandshakeWatch::HandshakeBytes(const unsigned char* p, size_t n)
{
    while (n > 0) {
        if (m_nBodyLeft > 0) {
            size_t nSkip = n < m_nBodyLeft ? n : m_nBodyLeft;
            m_nBodyLeft -= static_cast<uint32_t>(nSkip);
            p += nSkip;
            n -= nSkip;
            continue;
        }
        m_aHeader[m_nHeader++] = *p++;
        --n;
        if (m_nHeader < sizeof(m_aHeader)) {
            continue;
        }
        m_nHeader = 0;
        if (m_aHeader[0] == TLS_HANDSHAKE_CERTIFICATE_REQUEST) {
            m_bCertRequested = true;
        }
        m_nBodyLeft = (static_cast<uint32_t>(m_aHeader[1]) << 16) | (static_cast<uint32_t>(m_aHeader[2]) << 8) |
                      m_aHeader[3];
    }
}

int TlsFailureReason(const CTlsHandshakeWatch& watch, bool bNotTls)
{
    if (bNotTls) {
        return STRAND_TLS_NOT_TLS;
    }
    switch (watch.AlertDescription()) {
    case -1:
        break;
    case TLS_ALERT_PROTOCOL_VERSION:
        return STRAND_TLS_VERSION;
    case TLS_ALERT_CERTIFICATE_REQUIRED:
        return STRAND_TLS_CLIENT_CERT;
    case TLS_ALERT_HANDSHAKE_FAILURE:
    case TLS_ALERT_NO_CERTIFICATE:
    case TLS_ALERT_BAD_CERTIFICATE:
        // Refused after it asked for a certificate and got none.
        return watch.CertificateRequested() ? STRAND_TLS_CLIENT_CERT : STRAND_TLS_ALERT;
    default:
        return STRAND_TLS_ALERT;
    }
    // No alert: a proxy that asked for a certificate and then ended the
    // handshake wanted one.
    return watch.CertificateRequested() ? STRAND_TLS_CLIENT_CERT : STRAND_TLS_OTHER;
}

const char* TlsFailureText(int nReason)
{
    switch (nReason) {
    case STRAND_TLS_NOT_TLS:
        return "not a TLS server";
    case STRAND_TLS_VERSION:
        return "protocol version not supported";
    case STRAND_TLS_ALERT:
        return "the proxy sent an alert";
    case STRAND_TLS_CLIENT_CERT:
        return "the proxy demands a client certificate";
    }
    return "the handshake failed";
}
