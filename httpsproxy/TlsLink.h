// A TLS stream to the proxy over the threaded TCP client, through Schannel
// (SSPI of "secur32.dll", loaded at run time like NTLM's library): TLS 1.2
// and 1.3 as the platform offers them, SNI with the proxy's host name (none
// for a dotted address), the certificate checked by CheckProxyCertificate
// before OnConnectSuccess. Nothing goes to the proxy but the handshake until
// then.
//
// Records are gathered across the TCP client's chunks and decrypted as each
// one is whole; what the tunnel sends is cut into records of at most the
// stream's largest message. The tunnel gets the plain bytes in pieces of at
// most 10240, in order, on the tunnel's thread. Disconnect sends
// close_notify when the stream is up.
//
// Endings: a TCP connection that fails, or a handshake that fails or is cut
// short, is OnConnectFail(HTTPPROXY_FAIL_NO_PROXY); a refused certificate is
// OnConnectFail(HTTPSPROXY_FAIL_CERTIFICATE) with the connection dropped
// and not a byte more sent; once up, the proxy's close_notify or the end of
// the connection is OnClosed, and a record that does not decrypt ends it as
// OnClosed(WSAECONNABORTED).
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include "httpsproxy/CertCheck.h"
#include "tunnel/ProxyLink.h"

class CNetClient;

class CTlsLink final : public IProxyLink, public INetEventHandler {
public:
    // Null when memory is short.
    static CTlsLink* Make();

    // IProxyLink
    void Release() override;
    int Create(INetEventHandler* pHandler) override;
    int Connect(LPCTSTR lpszProxyHost, USHORT ushProxyPort) override;
    int Disconnect() override;
    int Send(const char* pData, int nLen) override;
    int IsThreadQuit() override;
    bool LostReceivedBytes() const override;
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
    enum State { STATE_IDLE, STATE_TCP, STATE_HANDSHAKE, STATE_OPEN, STATE_DONE };

    CTlsLink(CNetClient* pClient);
    ~CTlsLink();

    bool LoadSecurity();
    void DropSecurity();
    bool StartHandshake();
    SECURITY_STATUS HandshakeCall(bool* pbSent);
    void StepHandshake();
    void HandshakeDone();
    void DecryptRecords();
    bool SendToken(SecBuffer& token);
    bool SendRaw(const char* pData, size_t nData);
    // Ends the stream before it was up: the TCP connection dropped, the
    // tunnel told with OnConnectFail(nError).
    void FailOpen(int nError);
    // Ends an open stream: OnClosed(nReason).
    void EndOpen(int nReason);
    // Each returns false when the link was released inside the call.
    bool Deliver(const char* pData, size_t nData);

    CNetClient* m_pClient;
    INetEventHandler* m_pHandler;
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
    int m_nTlsFailure = 0;
    long m_lSecurityStatus = 0;
    Bytes m_In;
    Bytes m_Out;
    // Event calls of the TCP client on the stack, and a Release inside one.
    int m_nDepth;
    bool m_bReleased;
};
