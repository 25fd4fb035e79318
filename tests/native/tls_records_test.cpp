// The HTTPS tunnel's own reading of the proxy's TLS records: where whole
// records end, what cannot be TLS (judged as soon as the bytes have come),
// and the clear part of a handshake (the alert, a certificate asked for).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpsproxy/TlsRecords.h"
#include "strand/Strand.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A record: type, version 3.3, the body's length, the body.
Bytes Record(unsigned char uType, const Bytes& body)
{
    Bytes r = {uType, 0x03, 0x03, static_cast<unsigned char>(body.size() >> 8),
               static_cast<unsigned char>(body.size() & 0xFF)};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A handshake message: type, 24-bit length, body.
Bytes Message(unsigned char uType, size_t nBody)
{
    Bytes m = {uType, static_cast<unsigned char>(nBody >> 16), static_cast<unsigned char>(nBody >> 8),
               static_cast<unsigned char>(nBody)};
    m.resize(4 + nBody, 0xAB);
    return m;
}

}  // namespace

TEST(TlsRecords, Framing)
{
    const Bytes hello = Record(TLS_HANDSHAKE, Bytes(40, 1));
    const Bytes alert = Record(TLS_ALERT, {2, 40});
    struct {
        const char* what;
        Bytes bytes;
        TlsFrame eFrame;
        size_t nWhole;
    } cases[] = {
        {"nothing yet", {}, TLS_FRAME_PARTIAL, 0},
        {"a type byte alone", {0x16}, TLS_FRAME_PARTIAL, 0},
        {"a header alone", {0x16, 3, 3, 0, 40}, TLS_FRAME_PARTIAL, 0},
        {"a record but its last byte", Bytes(hello.begin(), hello.end() - 1), TLS_FRAME_PARTIAL, 0},
        {"one whole record", hello, TLS_FRAME_WHOLE, hello.size()},
        {"two, and a third begun", Cat(Cat(hello, alert), {0x17, 3}), TLS_FRAME_WHOLE, hello.size() + alert.size()},
        {"the largest body, 2^14 + 2048", Record(TLS_APPLICATION_DATA, Bytes(18432, 0)), TLS_FRAME_WHOLE,
         5 + 18432},
        // Judged as soon as each part of the header has come.
        {"'H' of an HTTP reply", {'H'}, TLS_FRAME_NOT_TLS, 0},
        {"type 19", {19, 3, 3, 0, 1, 0}, TLS_FRAME_NOT_TLS, 0},
        {"type 25", {25}, TLS_FRAME_NOT_TLS, 0},
        {"major version 2", {0x16, 2}, TLS_FRAME_NOT_TLS, 0},
        {"a length of 0xFFFF", {0x16, 3, 3, 0xFF, 0xFF}, TLS_FRAME_NOT_TLS, 0},
        {"a length one over the largest", {0x17, 3, 3, 0x48, 0x01}, TLS_FRAME_NOT_TLS, 0},
        // Whole records before a bad header are still whole.
        {"a record, then garbage", Cat(hello, {'x'}), TLS_FRAME_NOT_TLS, hello.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t nWhole = 99;
        EXPECT_EQ(FrameTlsRecords(c.bytes.data(), c.bytes.size(), &nWhole), c.eFrame);
        EXPECT_EQ(nWhole, c.nWhole);
    }
}

// A CertificateRequest is found wherever the record boundaries cut the
// flight: inside one record, or with its header split across two.
TEST(TlsRecords, WatchFindsTheCertificateRequestAcrossRecords)
{
    const Bytes flight = Cat(Cat(Message(2, 70), Message(11, 900)), Cat(Message(13, 30), Message(14, 0)));
    for (size_t cut = 1; cut < flight.size(); cut += 7) {
        SCOPED_TRACE(cut);
        CTlsHandshakeWatch watch;
        Bytes a = Record(TLS_HANDSHAKE, Bytes(flight.begin(), flight.begin() + cut));
        Bytes b = Record(TLS_HANDSHAKE, Bytes(flight.begin() + cut, flight.end()));
        watch.Record(a.data(), a.size());
        watch.Record(b.data(), b.size());
        EXPECT_TRUE(watch.CertificateRequested());
    }
    // A body byte of 13 is no message type.
    CTlsHandshakeWatch watch;
    Bytes noRequest = Record(TLS_HANDSHAKE, Cat(Message(2, 3), Message(11, 20)));
    noRequest[9] = 13;
    watch.Record(noRequest.data(), noRequest.size());
    EXPECT_FALSE(watch.CertificateRequested());
}

TEST(TlsRecords, WatchStopsAtTheProxysChangeCipherSpec)
{
    CTlsHandshakeWatch watch;
    Bytes ccs = Record(TLS_CHANGE_CIPHER_SPEC, {1});
    Bytes encrypted = Record(TLS_ALERT, {2, 40});  // after CCS: ciphertext, not an alert we can read
    watch.Record(ccs.data(), ccs.size());
    watch.Record(encrypted.data(), encrypted.size());
    EXPECT_TRUE(watch.Encrypted());
    EXPECT_EQ(watch.AlertDescription(), -1);
}

TEST(TlsRecords, FailureReasons)
{
    struct {
        const char* what;
        bool bNotTls;
        int nLevel;  // -1: no alert
        int nDescription;
        bool bCertRequested;
        int nReason;
    } cases[] = {
        {"not TLS", true, -1, -1, false, STRAND_TLS_NOT_TLS},
        {"protocol_version", false, 2, TLS_ALERT_PROTOCOL_VERSION, false, STRAND_TLS_VERSION},
        {"certificate_required (1.3)", false, 2, TLS_ALERT_CERTIFICATE_REQUIRED, false, STRAND_TLS_CLIENT_CERT},
        {"handshake_failure after a request", false, 2, TLS_ALERT_HANDSHAKE_FAILURE, true, STRAND_TLS_CLIENT_CERT},
        {"handshake_failure, nothing asked", false, 2, TLS_ALERT_HANDSHAKE_FAILURE, false, STRAND_TLS_ALERT},
        {"close_notify", false, 1, TLS_ALERT_CLOSE_NOTIFY, false, STRAND_TLS_ALERT},
        {"an internal_error", false, 2, 80, false, STRAND_TLS_ALERT},
        {"cut short after a request", false, -1, -1, true, STRAND_TLS_CLIENT_CERT},
        {"cut short", false, -1, -1, false, STRAND_TLS_OTHER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTlsHandshakeWatch watch;
        if (c.bCertRequested) {
            Bytes r = Record(TLS_HANDSHAKE, Message(TLS_HANDSHAKE_CERTIFICATE_REQUEST, 5));
            watch.Record(r.data(), r.size());
        }
        if (c.nLevel >= 0) {
            Bytes r = Record(TLS_ALERT,
                             {static_cast<unsigned char>(c.nLevel), static_cast<unsigned char>(c.nDescription)});
            watch.Record(r.data(), r.size());
        }
        EXPECT_EQ(TlsFailureReason(watch, c.bNotTls), c.nReason);
    }
    EXPECT_STREQ(TlsFailureText(STRAND_TLS_CLIENT_CERT), "the proxy demands a client certificate");
}
