#include <new>

#include "module/NetInterfaces.h"
#include "netclient/NetClient.h"
#if __has_include("udpclient/UDPClient.h")
#include "udpclient/UDPClient.h"
#define STRAND_HAS_UDPCLIENT 1
#endif
#if __has_include("httpproxy/HttpProxy.h")
#include "httpproxy/HttpProxy.h"
#define STRAND_HAS_HTTPPROXY 1
#endif
#if __has_include("sock5proxy/Sock5Proxy.h")
#include "sock5proxy/Sock5Proxy.h"
#define STRAND_HAS_SOCK5PROXY 1
#endif

namespace {

// Storage first, so that a failed allocation gives null without a line and
// an exception from the constructor frees the storage before it passes on.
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
        throw;
    }
}

}  // namespace

extern "C" INetSocket* __cdecl CreateObject(unsigned int nType)
{
    switch (nType) {
    case OBJTYPE_TCP_CLIENT:
        return Construct<CNetClient>(CNetClient::MODE_TCP);
    case OBJTYPE_THREAD_UDP_CLIENT:
        return Construct<CNetClient>(CNetClient::MODE_UDP);
#ifdef STRAND_HAS_UDPCLIENT
    case OBJTYPE_UDP_CLIENT:
        return Construct<CUDPClient>();
#endif
#ifdef STRAND_HAS_HTTPPROXY
    case OBJTYPE_HTTP_PROXY:
        return Construct<CHttpProxy>();
#endif
#ifdef STRAND_HAS_SOCK5PROXY
    case OBJTYPE_SOCK5_PROXY:
        return Construct<CSock5Proxy>();
#endif
    default:
        return nullptr;
    }
}

extern "C" void* __cdecl CreateTestObject()
{
    return nullptr;
}
