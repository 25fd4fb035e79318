// A host's translation unit: the public header alone, or with the Windows
// headers before or after it, must compile without a warning.
#if defined(WINDOWS_BEFORE)
#include <winsock2.h>
#include <windows.h>
#endif
#include "strand/Strand.h"
#if defined(WINDOWS_AFTER)
#include <winsock2.h>
#include <windows.h>
#endif

// Gives the callbacks of INetEventHandler bodies that use their arguments, so that none is left an
// unused parameter. The class must stay concrete, because UseEveryDeclaration puts one on the
// stack: a pure virtual function added to the interface stops the build here until it gets a body.
class Handler : public INetEventHandler {
public:
    Handler() : m_nEvents(0) {}
    int Initialize() { return 1; }
    int OnConnectSuccess() { return ++m_nEvents; }
    int OnConnectFail(int nError) { return nError == NETCLIENT_FAIL_CONNECT ? 1 : 0; }
    int OnReceived(const char* pData, int nLen) { return pData != 0 && nLen > 0; }
    int OnClosed(int nReason) { return nReason == NET_CLOSED_BY_PEER; }

private:
    int m_nEvents;
};

int UseEveryDeclaration(PFN_STRAND_CREATE_OBJECT pfnCreate)
{
    Handler handler;
    PROXYINFO info;
    char* p = reinterpret_cast<char*>(&info);
    // Cleared byte by byte through a char pointer, so no header for memset is needed besides the
    // public one.
    for (unsigned i = 0; i < sizeof(info); ++i) p[i] = 0;
    info.ushProxyPort = 1080;
    INetSocket* pSocket = pfnCreate != 0 ? pfnCreate(OBJTYPE_SOCK5_PROXY) : CreateObject(OBJTYPE_TCP_CLIENT);
    if (pSocket == 0 || CreateTestObject() != 0) return 0;
    char szHost[] = "127.0.0.1";
    int nResult = pSocket->Create(&info, &handler) + pSocket->Connect(0x0100007FUL, 7) + pSocket->Connect(szHost, 7) +
                  pSocket->Connect("localhost", 7) +  // a literal: the text is const
                  pSocket->Send("x", 1) + pSocket->Disconnect() + pSocket->IsThreadQuit();
    nResult += pSocket->GetObjectType() == OBJTYPE_HTTP_PROXY ? 1 : 0;
    pSocket->Release();
    IHostResolver* pResolver = 0;
    // Stays null, so the CreateInstance call below is type-checked but does not run.
    IObjectFactory* pFactory = 0;
    if (pFactory != 0) pResolver = static_cast<IHostResolver*>(pFactory->CreateInstance(0, "Sundry.dll", OBJTYPE_HOST_RESOLVER));
    PFN_GET_FACTORY pfnFactory = 0;
    PFN_GET_LOG pfnLog = 0;
    return nResult + (pResolver != 0) + (pfnFactory != 0) + (pfnLog != 0) + KIND_OBJECT_FACTORY + KIND_MEMORY_FACTORY;
}
