// What the HTTPS tunnel reads of the proxy's TLS records itself, before
// Schannel sees them: whether the bytes can be TLS at all, where whole
// records end, and, in the clear part of a handshake, the proxy's alert and
// whether it asked for a client certificate. No Windows header: the pure
// parts use it too.
//
// A record (RFC 5246 6.2.1; RFC 8446 5.1 keeps the same outer header):
//
//   +-------------+-------+-------+----------------+------------------+
//   | ContentType | major | minor | length (16 BE) | fragment         |
//   +-------------+-------+-------+----------------+------------------+
//     20..24        3       any     <= 2^14 + 2048
//
// A plaintext alert's fragment (RFC 5246 7.2):
//
//   +-------+-------------+
//   | level | description |     level 1 warning, 2 fatal
//   +-------+-------------+
//
// A handshake message (RFC 5246 7.4), which may span records:
//
//   +------+----------------+---------+
//   | type | length (24 BE) | body    |
//   +------+----------------+---------+
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    TLS_RECORD_HEADER = 5,
    TLS_RECORD_BODY_MAX = 16384 + 2048,

    TLS_CHANGE_CIPHER_SPEC = 20,
    TLS_ALERT = 21,
    TLS_HANDSHAKE = 22,
    TLS_APPLICATION_DATA = 23,
    TLS_HEARTBEAT = 24,

    TLS_ALERT_CLOSE_NOTIFY = 0,
    TLS_ALERT_HANDSHAKE_FAILURE = 40,
    TLS_ALERT_NO_CERTIFICATE = 41,
    TLS_ALERT_BAD_CERTIFICATE = 42,
    TLS_ALERT_PROTOCOL_VERSION = 70,
    TLS_ALERT_CERTIFICATE_REQUIRED = 116,

    TLS_HANDSHAKE_CERTIFICATE_REQUEST = 13,
};

enum TlsFrame {
    TLS_FRAME_PARTIAL,  // the record has not all come yet (nothing wrong so far)
    TLS_FRAME_WHOLE,    // whole records are there
    TLS_FRAME_NOT_TLS,  // a header that no TLS record has: the type, the major version or the length
};

// The whole records at the start of p[0..n): *pnWhole bytes of them.
// TLS_FRAME_NOT_TLS as soon as any header, or the part of one that has
// come, cannot be TLS; TLS_FRAME_PARTIAL when not one record is whole.
TlsFrame FrameTlsRecords(const unsigned char* p, size_t n, size_t* pnWhole);

// The proxy's side of a handshake as far as it is in the clear: the
// records are given to Record whole, in order, before Schannel sees them.
class CTlsHandshakeWatch {
public:
    CTlsHandshakeWatch() { Reset(); }
    void Reset();
    // One whole record (header included).
    void Record(const unsigned char* p, size_t n);

    // The proxy asked for a client certificate (a CertificateRequest).
    bool CertificateRequested() const { return m_bCertRequested; }
    // A plaintext alert came: its level and description, else -1.
    int AlertLevel() const { return m_nAlertLevel; }
    int AlertDescription() const { return m_nAlertDescription; }
    // The proxy's ChangeCipherSpec came: what follows is encrypted.
    bool Encrypted() const { return m_bEncrypted; }

private:
    void HandshakeBytes(const unsigned char* p, size_t n);

    bool m_bCertRequested;
    bool m_bEncrypted;
    int m_nAlertLevel;
    int m_nAlertDescription;
    // The handshake message being read: its header bytes so far, and the
    // body bytes still to skip once the header is whole.
    unsigned char m_aHeader[4];
    size_t m_nHeader;
    uint32_t m_nBodyLeft;
};

// Why a handshake failed, as STRAND_TLS_* of Strand.h says: from what the
// watch saw (the alert, a certificate asked for) and whether the framing
// failed; STRAND_TLS_OTHER when neither tells.
int TlsFailureReason(const CTlsHandshakeWatch& watch, bool bNotTls);

// The words for a STRAND_TLS_* reason: "not a TLS server", "protocol
// version not supported", "the proxy sent an alert", "the proxy demands a
// client certificate", "the handshake failed".
const char* TlsFailureText(int nReason);
