#include <new>

#include "module/NetInterfaces.h"
#include "module/NoThrow.h"
#include "autoproxy/AutoProxy.h"
#include "httpproxy/HttpProxy.h"
#include "netclient/NetClient.h"
#include "sock5proxy/Sock5Proxy.h"
#include "udpclient/UDPClient.h"

namespace {

// A failed allocation gives null without a line. The constructors cannot
// fail as a whole: a part they cannot get is missing afterwards, and the
// object's Create answers 0 for it.
template <typename T, typename... Args>
INetSocket* Construct(Args... args)
{
    return new (std::nothrow) T(args...);
}

INetSocket* MakeObject(unsigned int nType)
{
    switch (nType) {
    case OBJTYPE_TCP_CLIENT:
        return Construct<CNetClient>(CNetClient::MODE_TCP);
    case OBJTYPE_THREAD_UDP_CLIENT:
        return Construct<CNetClient>(CNetClient::MODE_UDP);
    case OBJTYPE_UDP_CLIENT:
        return Construct<CUDPClient>();
    case OBJTYPE_HTTP_PROXY:
        return Construct<CHttpProxy>(false);
    case OBJTYPE_HTTPS_PROXY:
        return Construct<CHttpProxy>(true);
    case OBJTYPE_SOCK5_PROXY:
        return Construct<CSock5Proxy>();
    case OBJTYPE_AUTO_PROXY:
        return Construct<CAutoProxy>();
    default:
        return nullptr;
    }
}

}  // namespace

extern "C" INetSocket* __cdecl CreateObject(unsigned int nType)
{
    return NoThrow<INetSocket*>(nullptr, [&] { return MakeObject(nType); });
}

extern "C" void* __cdecl CreateTestObject()
{
    return nullptr;
}
