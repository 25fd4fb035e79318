#include <new>

#include "module/NetInterfaces.h"
#include "module/NoThrow.h"
#include "httpproxy/HttpProxy.h"
#include "netclient/NetClient.h"
#include "sock5proxy/Sock5Proxy.h"
#include "udpclient/UDPClient.h"

namespace {

// Storage first, so that a failed allocation gives null without a line. The
// constructors throw nothing of their own; should anything be thrown all the
// same, the storage goes back and the host gets null: no exception may reach
// a host, which was likely built by another compiler and cannot catch ours.
template <typename T, typename... Args>
INetSocket* Construct(Args... args)
{
    void* pStorage = ::operator new(sizeof(T), std::nothrow);
    if (pStorage == nullptr) {
        return nullptr;
    }
    try {
        return new (pStorage) T(args...);
    } catch (...) {
        ::operator delete(pStorage);
        return nullptr;
    }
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
        return Construct<CHttpProxy>();
    case OBJTYPE_SOCK5_PROXY:
        return Construct<CSock5Proxy>();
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
