// A host written against the unpacked package alone, as a newcomer would:
// the name of its echo server set through the host kit's override (so it
// links Sundry.dll's exports too), one connection by name, an 8 KB local
// buffer (a frame that needs the stack probe in Microsoft's ABI) sent and
// checked when it comes back. Exit 0 when exact, else the reason.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "strand/HostKit.h"
#include "strand/Strand.h"

namespace {

const int kBytes = 8192;

class Echo : public INetEventHandler {
public:
    Echo() : pSocket(0), nBack(0), bExact(true), nExit(-1) {}
    int Initialize() { return 1; }
    int OnConnectSuccess()
    {
        char block[kBytes];  // on the stack: larger than a page
        for (int i = 0; i < kBytes; ++i) block[i] = static_cast<char>(i * 7 + 3);
        if (!pSocket->Send(block, kBytes)) End(3, "Send failed");
        return 1;
    }
    int OnConnectFail(int nError)
    {
        printf("connect failed: code %d\n", nError);
        End(2, 0);
        return 1;
    }
    int OnReceived(const char* pData, int nLen)
    {
        for (int i = 0; i < nLen; ++i) {
            if (pData[i] != static_cast<char>((nBack + i) * 7 + 3)) bExact = false;
        }
        nBack += nLen;
        if (nBack >= kBytes) End(bExact && nBack == kBytes ? 0 : 4, bExact ? "exact" : "NOT the bytes sent");
        return 1;
    }
    int OnClosed(int nReason)
    {
        printf("closed after %d bytes (reason %d)\n", nBack, nReason);
        End(5, 0);
        return 1;
    }
    void End(int nCode, const char* pszWhat)
    {
        if (pszWhat != 0) printf("%d bytes back, %s\n", nBack, pszWhat);
        if (nExit < 0) nExit = nCode;
        PostQuitMessage(nCode);
    }
    INetSocket* pSocket;
    int nBack;
    bool bExact;
    int nExit;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        printf("usage: newcomer ECHO_PORT\n");
        return 64;
    }
    printf("Strand %d.%d.%d\n", STRAND_VERSION_MAJOR, STRAND_VERSION_MINOR, STRAND_VERSION_PATCH);
    if (LoadLibraryA("Objhost.dll") == 0 || LoadLibraryA("Sundry.dll") == 0) {
        printf("no host kit\n");
        return 6;
    }
    SundrySetHostsOverride("127.0.0.1 echo.newcomer.test\n");
    Echo echo;
    echo.pSocket = CreateObject(OBJTYPE_TCP_CLIENT);
    if (echo.pSocket == 0 || !echo.pSocket->Create(0, &echo)) {
        printf("no object: is the prefix set up for hidden windows (Graphics=null)?\n");
        return 7;
    }
    if (!echo.pSocket->Connect("echo.newcomer.test", static_cast<unsigned short>(atoi(argv[1])))) {
        printf("Connect refused\n");
        return 8;
    }
    UINT_PTR nTimer = SetTimer(0, 0, 20000, 0);
    MSG msg;
    while (GetMessageA(&msg, 0, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == 0 && msg.wParam == nTimer) {
            printf("no answer in time\n");
            echo.nExit = 9;
            break;
        }
        DispatchMessageA(&msg);
    }
    KillTimer(0, nTimer);
    echo.pSocket->Disconnect();
    while (!echo.pSocket->IsThreadQuit()) Sleep(1);
    echo.pSocket->Release();
    return echo.nExit;
}
