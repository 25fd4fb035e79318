// The connection a tunnel speaks to its proxy over: plain TCP (CPlainLink,
// the threaded client itself) or a TLS stream inside it. The link reports
// to the tunnel through INetEventHandler: OnConnectSuccess once bytes can
// go to the proxy, OnReceived with the proxy's bytes (at most 10240 a call,
// in order), OnConnectFail and OnClosed as the threaded client does. Release
// may come from inside any of these calls.
//
// A link that reads the proxy's bytes itself before the tunnel sees them
// (TLS) tells the tunnel's handshake timer of every one it receives, so
// that a proxy that speaks slowly is never taken for a silent one.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "module/NetInterfaces.h"

class CHandshakeTimer;
class CNetClient;

class IProxyLink {
public:
    virtual void Release() = 0;
    // pTimer, when not null, hears every chunk the link receives.
    virtual int Create(INetEventHandler* pHandler, CHandshakeTimer* pTimer) = 0;
    // The proxy, as its record names it (a host name or a dotted address).
    virtual int Connect(LPCTSTR lpszProxyHost, USHORT ushProxyPort) = 0;
    virtual int Disconnect() = 0;
    virtual int Send(const char* pData, int nLen) = 0;
    virtual int IsThreadQuit() = 0;
    // The tunnel's bytes can go to the proxy: for TLS, the handshake is done
    // (the plain link is up as far as the tunnel can tell).
    virtual bool IsUp() const = 0;
    // The last connection ended with bytes of the proxy lost here.
    virtual bool LostReceivedBytes() const = 0;
    // The last connection's certificate was refused (TLS only): the verdict
    // (CERT_* of CertCheck.h), else 0.
    virtual int RefusedCertificate() const = 0;
    // The last connection's TLS handshake failed (TLS only): why, as a
    // STRAND_TLS_* reason of Strand.h, else 0.
    virtual int TlsFailure() const = 0;
    // The last SSPI status the link saw fail (Schannel), else 0.
    virtual long SecurityStatus() const = 0;

protected:
    ~IProxyLink() {}
};

// Plain TCP: every call goes straight to the threaded client, whose events
// reach the handler unchanged.
class CPlainLink final : public IProxyLink {
public:
    // Null when memory is short.
    static CPlainLink* Make();

    void Release() override;
    // The tunnel hears the plain link's bytes itself: pTimer is not needed.
    int Create(INetEventHandler* pHandler, CHandshakeTimer* pTimer) override;
    int Connect(LPCTSTR lpszProxyHost, USHORT ushProxyPort) override;
    int Disconnect() override;
    int Send(const char* pData, int nLen) override;
    int IsThreadQuit() override;
    bool LostReceivedBytes() const override;
    bool IsUp() const override { return true; }
    int RefusedCertificate() const override { return 0; }
    int TlsFailure() const override { return 0; }
    long SecurityStatus() const override { return 0; }

private:
    explicit CPlainLink(CNetClient* pClient) : m_pClient(pClient) {}
    ~CPlainLink() {}
    CNetClient* m_pClient;
};
