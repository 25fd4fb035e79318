// A host built in Microsoft's ABI against a proxy that drips its reply: one
// byte every 5 s, well inside the silence bound of a handshake, never the
// end of its header block. The tunnel must end by itself at the overall
// bound of its Connect (60 s from the call): the host hears
// OnConnectFail(HTTPPROXY_FAIL_TIMEOUT), once, and nothing else, after one
// attempt. Exit code 0 when it did.
#include <winsock2.h>
#include <windows.h>

#include "HostKit.h"
#include "strand/Strand.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pump.h"
#include "HostChecks.h"

using namespace strandtest;

namespace {

// The proxy: each connection reads the CONNECT request to its blank line,
// then drips "HTTP/1.1 200 Connection established\r\nX-Drip: xxx..."
struct DripProxy {
    SOCKET listen;
    volatile LONG connections;
    volatile LONG stop;
};

DWORD WINAPI Drip(LPVOID pArg)
{
    void** ppArgs = static_cast<void**>(pArg);
    DripProxy* pProxy = static_cast<DripProxy*>(ppArgs[0]);
    SOCKET s = static_cast<SOCKET>(reinterpret_cast<UINT_PTR>(ppArgs[1]));
    HeapFree(GetProcessHeap(), 0, ppArgs);
    char achTail[4] = {0, 0, 0, 0};
    char c;
    while (recv(s, &c, 1, 0) == 1) {
        achTail[0] = achTail[1];
        achTail[1] = achTail[2];
        achTail[2] = achTail[3];
        achTail[3] = c;
        if (achTail[0] == '\r' && achTail[1] == '\n' && achTail[2] == '\r' && achTail[3] == '\n') {
            break;
        }
    }
    BOOL bOn = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn), sizeof(bOn));
    static const char kHead[] = "HTTP/1.1 200 Connection established\r\nX-Drip: ";
    for (size_t i = 0; pProxy->stop == 0; ++i) {
        char b = i < sizeof(kHead) - 1 ? kHead[i] : 'x';
        if (send(s, &b, 1, 0) != 1) {
            break;
        }
        for (int k = 0; k < 50 && pProxy->stop == 0; ++k) {
            Sleep(100);
        }
    }
    closesocket(s);
    return 0;
}

DWORD WINAPI Accept(LPVOID pArg)
{
    DripProxy* pProxy = static_cast<DripProxy*>(pArg);
    for (;;) {
        SOCKET s = accept(pProxy->listen, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            return 0;
        }
        InterlockedIncrement(&pProxy->connections);
        void** ppArgs = static_cast<void**>(HeapAlloc(GetProcessHeap(), 0, 2 * sizeof(void*)));
        ppArgs[0] = pProxy;
        ppArgs[1] = reinterpret_cast<void*>(static_cast<UINT_PTR>(s));
        HANDLE h = CreateThread(nullptr, 0, Drip, ppArgs, 0, nullptr);
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
}

class Handler : public INetEventHandler {
public:
    Handler() : successes(0), fails(0), closes(0), received(0), lastClosed(-1), lastFail(-1) {}
    int Initialize() { return 1; }
    int OnConnectSuccess() { ++successes; return 1; }
    int OnConnectFail(int nError) { ++fails; lastFail = nError; return 1; }
    int OnReceived(const char*, int) { ++received; return 1; }
    int OnClosed(int nReason) { ++closes; lastClosed = nReason; return 1; }
    int successes, fails, closes, received, lastClosed, lastFail;
};

bool Ended(void* pArg)
{
    Handler* pHandler = static_cast<Handler*>(pArg);
    return pHandler->successes + pHandler->fails + pHandler->closes > 0;
}

}  // namespace

int main()
{
    if (LoadLibraryA("Objhost.dll") == nullptr || LoadLibraryA("Sundry.dll") == nullptr) {
        Say("FAIL the host kit did not load\n");
        return 1;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    DripProxy proxy;
    USHORT ushPort = 0;
    proxy.listen = ListenLoopback(SOCK_STREAM, &ushPort);
    proxy.connections = 0;
    proxy.stop = 0;
    HANDLE hAccept = CreateThread(nullptr, 0, Accept, &proxy, 0, nullptr);

    int nWrong = 0;
    Handler handler;
    INetSocket* pTunnel = CreateObject(OBJTYPE_HTTP_PROXY);
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    lstrcpyA(info.szProxyHost, "127.0.0.1");
    info.ushProxyPort = ushPort;
    if (pTunnel == nullptr || pTunnel->Create(&info, &handler) != 1 ||
        pTunnel->Connect(const_cast<char*>("example"), 443) != 1) {
        Say("FAIL the tunnel did not start\n");
        return 1;
    }
    DWORD dwStart = GetTickCount();
    bool bEnded = PumpWhileNot(Ended, &handler, 60000 + 10000);
    DWORD dwElapsed = GetTickCount() - dwStart;
    PumpWhileNot(nullptr, nullptr, 500);
    Say("ended %s after %lu ms: success %d, fail %d, closed %d (%d), received %d, connections %ld\n",
        bEnded ? "by itself" : "not at all", dwElapsed, handler.successes, handler.fails, handler.closes,
        handler.lastClosed, handler.received, proxy.connections);
    if (!bEnded || dwElapsed < 59000) {
        Say("FAIL the attempt did not end at its overall bound\n");
        ++nWrong;
    }
    if (handler.successes != 0 || handler.fails != 1 || handler.lastFail != HTTPPROXY_FAIL_TIMEOUT ||
        handler.closes != 0 || handler.received != 0 || proxy.connections != 1) {
        Say("FAIL expected OnConnectFail(HTTPPROXY_FAIL_TIMEOUT) alone, after one attempt\n");
        ++nWrong;
    }
    pTunnel->Disconnect();
    while (pTunnel->IsThreadQuit() != 1) {
        PumpWhileNot(nullptr, nullptr, 10);
    }
    pTunnel->Release();

    proxy.stop = 1;
    closesocket(proxy.listen);
    WaitForSingleObject(hAccept, 5000);
    CloseHandle(hAccept);
    if (!HostKitClean()) {
        ++nWrong;
    }
    Say("%s\n", nWrong == 0 ? "PASS" : "FAIL");
    return nWrong == 0 ? 0 : 1;
}
