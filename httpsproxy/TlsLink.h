// A TLS stream to the proxy over the threaded TCP client, through Schannel
// (the system directory's secur32.dll, loaded at run time): TLS 1.2 and 1.3
// as the platform offers them, SNI with the proxy's host name (none for a
// dotted address), the certificate checked by CheckProxyCertificate before
// OnConnectSuccess. Nothing goes to the proxy but the handshake until then.
//
// The link is one machine; every chunk from the proxy enters it through
// OnReceived, counts as heard for the tunnel's handshake timer, and is
// framed here before Schannel sees it: only whole records go to Schannel,
// and a header that cannot be TLS ends the connection at once.
//
//   state          whole records go to            next
//   STATE_TCP      -                              HANDSHAKE when TCP is up
//   HANDSHAKE      InitializeSecurityContext      OPEN (certificate passed)
//   OPEN           DecryptMessage, one at a time  RENEGOTIATING (the proxy asks
//                                                 for a handshake), CLOSING
//   RENEGOTIATING  InitializeSecurityContext      OPEN (done, or declined: TLS 1.2
//                                                 data came before any handshake)
//   CLOSING        nothing: the stream has ended  DONE
//
// Endings, to the tunnel:
//   the TCP connection fails                       OnConnectFail(its code)
//   closed before the proxy sent a byte            OnConnectFail(HTTPPROXY_FAIL_NO_PROXY)
//   the handshake fails (not TLS, an alert, close_notify, no common version,
//   a client certificate demanded, cut short)      OnConnectFail(HTTPSPROXY_FAIL_TLS),
//                                                  TlsFailure() says why
//   the certificate is refused                     OnConnectFail(HTTPSPROXY_FAIL_CERTIFICATE),
//                                                  not a byte more sent
//   open: the proxy's close_notify                 OnClosed(0)
//   open: TCP ends without close_notify            OnClosed(HTTPSPROXY_CLOSED_TRUNCATED),
//                                                  or the TCP client's own non-zero code
//   open: a record that is not TLS or does not
//   decrypt                                        OnClosed(WSAECONNABORTED)
//
// What the tunnel sends is cut into records of at most the stream's largest
// message; it gets the plain bytes in pieces of at most 10240, in order, on
// the tunnel's thread. Disconnect sends close_notify when the stream is up.
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include "httpsproxy/CertCheck.h"
#include "httpsproxy/TlsRecords.h"
#include "tunnel/ProxyLink.h"

class CNetClient;
class CHandshakeTimer;

class CTlsLink final : public IProxyLink, public INetEventHandler {
public:
    // Null when memory is short.
    static CTlsLink* Make();

    // IProxyLink
    void Release() override;
    int Create(INetEventHandler* pHandler, CHandshakeTimer* pTimer) override;
    int Connect(LPCTSTR lpszProxyHost, USHORT ushProxyPort) override;
    int Disconnect() override;
    int Send(const char* pData, int nLen) override;
    int IsThreadQuit() override;
    bool LostReceivedBytes() const override;
    bool IsUp() const override
    {
        return m_eState == STATE_OPEN || m_eState == STATE_RENEGOTIATING || m_eState == STATE_CLOSING;
    }
    // The verdict on the last handshake's certificate (CERT_*); CERT_PASSED
    // until one was refused.
    int RefusedCertificate() const override { return m_nVerdict; }
    int TlsFailure() const override { return m_nTlsFailure; }
    long SecurityStatus() const override { return m_lSecurityStatus; }
    // The protocol the stream runs (SP_PROT_*), 0 before it is up.
    DWORD Protocol() const { return m_dwProtocol; }

    // INetEventHandler: the TCP client's events.
    int Initialize() override { return 1; }
    int OnConnectSuccess() override;
    int OnConnectFail(int nError) override;
    int OnReceived(const char* pData, int nLen) override;
    int OnClosed(int nReason) override;

private:
    // Bytes kept without exceptions; a failed growth leaves them as they were.
    struct Bytes {
        char* p = nullptr;
        size_t n = 0;
        size_t nCap = 0;
        bool Reserve(size_t nWant);
        bool Append(const char* pData, size_t nData);
        void Consume(size_t nUsed);
        void Free();
    };
    enum State { STATE_IDLE, STATE_TCP, STATE_HANDSHAKE, STATE_OPEN, STATE_RENEGOTIATING, STATE_CLOSING, STATE_DONE };
    // What a step did: the machine goes on with what is left, waits for
    // more bytes, or has ended (the link may be released).
    enum Step { STEP_GO_ON, STEP_WAIT, STEP_ENDED };

    CTlsLink(CNetClient* pClient);
    ~CTlsLink();

    bool LoadSecurity();
    void DropSecurity();
    bool StartHandshake();

    // The one entry for received bytes: runs the state's step over the
    // whole records until it waits or the link ends.
    void Advance();
    Step StepHandshake(size_t nWhole);
    Step StepOpen(size_t nWhole);
    Step StepRenegotiate(size_t nWhole);
    // Shows the watch the records of m_In[0..nWhole) it has not seen yet.
    void WatchRecords(size_t nWhole);

    // One handshake call over m_In[0..nInput), for the first handshake and
    // for a renegotiation. What Schannel has to say goes out (*pbSent says
    // whether it could); the input it took is consumed (*pnConsumed bytes),
    // and after SEC_I_INCOMPLETE_CREDENTIALS only what it says it took.
    SECURITY_STATUS HandshakeCall(size_t nInput, bool* pbSent, size_t* pnConsumed);
    // SEC_I_INCOMPLETE_CREDENTIALS: the proxy asked for a client
    // certificate; the handshake goes on without one, on the same input.
    Step OnIncompleteCredentials(SECURITY_STATUS st);
    void ConsumeIn(size_t nUsed);
    Step HandshakeDone();
    bool SendToken(SecBuffer& token);
    bool SendRaw(const char* pData, size_t nData);

    // Ends the stream before it was up: the TCP connection dropped, the
    // tunnel told with OnConnectFail(nError).
    void FailOpen(int nError, bool bDropTcp = true);
    // The handshake failed: OnConnectFail(HTTPSPROXY_FAIL_TLS) with the
    // reason (STRAND_TLS_*) and the status kept for TlsFailure().
    void FailHandshake(int nReason, SECURITY_STATUS st, bool bDropTcp = true);
    // Ends an open stream: the TCP connection dropped (unless it has gone
    // already), OnClosed(nReason).
    void EndOpen(int nReason, bool bDropTcp = true);
    // Returns false when the link was released or ended inside the call.
    bool Deliver(const char* pData, size_t nData);

    CNetClient* m_pClient;
    INetEventHandler* m_pHandler;
    CHandshakeTimer* m_pTimer;
    State m_eState;
    char m_szHost[260];
    bool m_bSni;
    HMODULE m_hSecurityDll;
    PSecurityFunctionTableA m_pSspi;
    CredHandle m_hCred;
    CtxtHandle m_hCtx;
    bool m_bHaveCred;
    bool m_bHaveCtx;
    SecPkgContext_StreamSizes m_Sizes;
    DWORD m_dwProtocol;
    int m_nVerdict;
    int m_nTlsFailure;
    long m_lSecurityStatus;
    // The proxy has sent a byte on this connection.
    bool m_bHeardAny;
    // The renegotiation's first handshake call has been made, and a call
    // has taken some of the proxy's handshake records.
    bool m_bRenegotiateStarted;
    bool m_bRenegotiateTook;
    // SEC_I_INCOMPLETE_CREDENTIALS in a row.
    int m_nIncompleteCredentials;
    // The clear part of the first handshake, and how much of m_In it saw.
    CTlsHandshakeWatch m_Watch;
    size_t m_nWatched;
    Bytes m_In;
    Bytes m_Out;
    // Event calls of the TCP client on the stack, and a Release inside one.
    int m_nDepth;
    bool m_bReleased;
};
