#include "tunnel/ProxyLink.h"

#include <new>

#include "netclient/NetClient.h"

CPlainLink* CPlainLink::Make()
{
    CNetClient* pClient = new (std::nothrow) CNetClient(CNetClient::MODE_TCP);
    if (pClient == nullptr) {
        return nullptr;
    }
    CPlainLink* pLink = new (std::nothrow) CPlainLink(pClient);
    if (pLink == nullptr) {
        // No link took over the client, so it is given back here, and the null pLink is returned
        // below.
        pClient->Release();
    }
    return pLink;
}

void CPlainLink::Release()
{
    // The client may be inside one of its events: its Release copes.
    m_pClient->Release();
    // The client holds no pointer to this link, as Create gave it the tunnel's handler directly,
    // so the link can go even while an event is still running.
    delete this;
}

int CPlainLink::Create(INetEventHandler* pHandler, CHandshakeTimer* /*pTimer*/)
{
    return m_pClient->Create(nullptr, pHandler);
}

int CPlainLink::Connect(LPCTSTR lpszProxyHost, USHORT ushProxyPort)
{
    return m_pClient->Connect(lpszProxyHost, ushProxyPort);
}

int CPlainLink::Disconnect()
{
    return m_pClient->Disconnect();
}

int CPlainLink::Send(const char* pData, int nLen)
{
    return m_pClient->Send(pData, nLen);
}

int CPlainLink::IsThreadQuit()
{
    return m_pClient->IsThreadQuit();
}

bool CPlainLink::LostReceivedBytes() const
{
    return m_pClient->LostReceivedBytes();
}
