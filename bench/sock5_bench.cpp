// Relay throughput of an open SOCKS5 tunnel through microsocks, against a
// plain blocking Winsock client (64 KB reads, no select) that does its own
// SOCKS5 handshake through the same server, both echoed by the same target,
// rounds alternating; with the ceiling of a native Linux client through the
// same microsocks (bench/native_relay.py, measured by bench/run.sh). A
// third column, the tunnel's inner TCP client alone doing the handshake by
// hand, shows which part of the cost is the tunnel's own.
// Both keep the same window of bytes in flight, no more than socat's echo
// pipe holds: socat blocks writing into a full pipe it alone drains, and
// microsocks writes each way blocking.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"

namespace {

const size_t kTotal = 16 * 1024 * 1024;
const size_t kChunk = 16384;
const size_t kWindow = 256 * 1024;
const int kRounds = 9;

USHORT PortOf(const char* pszVar)
{
    const char* psz = getenv(pszVar);
    return static_cast<USHORT>(psz != nullptr ? atoi(psz) : 0);
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to)
{
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(freq.QuadPart);
}

std::string Payload()
{
    std::string s(kTotal, '\0');
    unsigned x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

bool SendAll(SOCKET s, const char* p, size_t n)
{
    while (n > 0) {
        int k = send(s, p, static_cast<int>(n), 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool RecvExactly(SOCKET s, char* p, size_t n)
{
    while (n > 0) {
        int k = recv(s, p, static_cast<int>(n), 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The plain client: greeting, method, CONNECT and reply by hand, then the
// same windowed echo as the tunnel. Seconds of the relay, or -1.
double PlainRound(USHORT ushProxy, USHORT ushTarget, const std::string& data)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(ushProxy);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        closesocket(s);
        return -1;
    }
    const char greeting[3] = {0x05, 0x01, 0x00};
    char method[2];
    // microsocks loses a CONNECT sent with the greeting: one step at a time.
    if (!SendAll(s, greeting, 3) || !RecvExactly(s, method, 2) || method[1] != 0x00) {
        closesocket(s);
        return -1;
    }
    char request[10] = {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<char>(ushTarget >> 8),
                        static_cast<char>(ushTarget & 0xFF)};
    char reply[10];
    if (!SendAll(s, request, 10) || !RecvExactly(s, reply, 10) || reply[1] != 0x00) {
        closesocket(s);
        return -1;
    }
    std::vector<char> buf(65536);
    size_t nSent = 0, nReceived = 0;
    bool bSame = true;
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    // Blocking calls only, 64 KB reads, no select: send a chunk while the
    // window allows, else read what has come back.
    while (nReceived < data.size()) {
        if (nSent < data.size() && nSent - nReceived < kWindow) {
            size_t n = std::min(kChunk, data.size() - nSent);
            if (!SendAll(s, data.data() + nSent, n)) break;
            nSent += n;
            continue;
        }
        int k = recv(s, buf.data(), static_cast<int>(buf.size()), 0);
        if (k <= 0) break;
        bSame = bSame && memcmp(buf.data(), data.data() + nReceived, static_cast<size_t>(k)) == 0;
        nReceived += static_cast<size_t>(k);
    }
    QueryPerformanceCounter(&t1);
    closesocket(s);
    return nReceived == data.size() && bSame ? Seconds(t0, t1) : -1;
}

class BenchHandler : public INetEventHandler {
public:
    explicit BenchHandler(const std::string& data) : m_data(data) {}
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { bOpen = true; return 1; }
    int OnConnectFail(int) override { bEnded = true; return 1; }
    int OnReceived(const char* pData, int nLen) override
    {
        size_t n = static_cast<size_t>(nLen);
        bSame = bSame && nReceived + n <= m_data.size() && memcmp(pData, m_data.data() + nReceived, n) == 0;
        nReceived += n;
        return 1;
    }
    int OnClosed(int) override { bEnded = true; return 1; }

    bool bOpen = false;
    bool bEnded = false;
    bool bSame = true;
    size_t nReceived = 0;

private:
    const std::string& m_data;
};

// One batch of the thread's messages; waits for the next when told to.
void Pump(bool bWait)
{
    if (bWait) MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

typedef INetSocket*(__cdecl* PFN_CREATE_OBJECT)(unsigned int);

bool PumpUntilReceived(BenchHandler& handler, size_t nBytes)
{
    DWORD dwStart = GetTickCount();
    while (handler.nReceived < nBytes && !handler.bEnded && GetTickCount() - dwStart < 10000) Pump(true);
    return handler.nReceived >= nBytes;
}

// The tunnel (nType OBJTYPE_SOCK5_PROXY), or its inner TCP client alone
// doing the handshake by hand (OBJTYPE_TCP_CLIENT): what the tunnel adds
// is the difference between the two.
double ObjectRound(PFN_CREATE_OBJECT pfnCreate, unsigned nType, USHORT ushProxy, USHORT ushTarget,
                   const std::string& data)
{
    INetSocket* pTunnel = pfnCreate(nType);
    if (pTunnel == nullptr) return -1;
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    strcpy(info.szProxyHost, "127.0.0.1");
    info.ushProxyPort = ushProxy;
    BenchHandler handler(data);
    double dSeconds = -1;
    char szTarget[] = "127.0.0.1";
    const bool bByHand = nType == OBJTYPE_TCP_CLIENT;
    const int bStarted = bByHand ? pTunnel->Create(nullptr, &handler) == 1 && pTunnel->Connect(szTarget, ushProxy) == 1
                                 : pTunnel->Create(&info, &handler) == 1 && pTunnel->Connect(szTarget, ushTarget) == 1;
    if (bStarted) {
        DWORD dwStart = GetTickCount();
        while (!handler.bOpen && !handler.bEnded && GetTickCount() - dwStart < 10000) Pump(true);
        if (handler.bOpen && bByHand) {
            const char greeting[3] = {0x05, 0x01, 0x00};
            const char request[10] = {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<char>(ushTarget >> 8),
                                      static_cast<char>(ushTarget & 0xFF)};
            handler.bSame = false;  // the replies are not the payload
            handler.bOpen = pTunnel->Send(greeting, 3) == 1 && PumpUntilReceived(handler, 2) &&
                            pTunnel->Send(request, 10) == 1 && PumpUntilReceived(handler, 12) && handler.nReceived == 12;
            handler.nReceived = 0;
            handler.bSame = true;
        }
        if (handler.bOpen) {
            size_t nSent = 0;
            LARGE_INTEGER t0, t1;
            QueryPerformanceCounter(&t0);
            while (handler.nReceived < data.size() && !handler.bEnded) {
                if (nSent < data.size() && nSent - handler.nReceived < kWindow) {
                    size_t n = std::min(kChunk, data.size() - nSent);
                    if (pTunnel->Send(data.data() + nSent, static_cast<int>(n)) != 1) break;
                    nSent += n;
                    Pump(false);
                    continue;
                }
                Pump(true);
            }
            QueryPerformanceCounter(&t1);
            if (handler.nReceived == data.size() && handler.bSame) dSeconds = Seconds(t0, t1);
        }
    }
    pTunnel->Disconnect();
    DWORD dwStart = GetTickCount();
    while (pTunnel->IsThreadQuit() != 1 && GetTickCount() - dwStart < 5000) Pump(true);
    pTunnel->Release();
    return dSeconds;
}

}  // namespace

int main()
{
    const USHORT ushProxy = PortOf("STRAND_PORT_MICROSOCKS");
    const USHORT ushTarget = PortOf("STRAND_PORT_ECHO_TCP");
    if (ushProxy == 0 || ushTarget == 0) {
        printf("sock5_bench: STRAND_PORT_MICROSOCKS and STRAND_PORT_ECHO_TCP are needed\n");
        return 1;
    }
    LoadLibraryA("Objhost.dll");
    LoadLibraryA("Sundry.dll");
    HMODULE hStrand = LoadLibraryA("Strand.dll");
    auto pfnCreate = reinterpret_cast<PFN_CREATE_OBJECT>(
        reinterpret_cast<void*>(GetProcAddress(hStrand, "CreateObject")));
    if (pfnCreate == nullptr) {
        printf("sock5_bench: Strand.dll not loaded\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string data = Payload();
    const double dMegabytes = static_cast<double>(kTotal) / (1024.0 * 1024.0);

    printf("SOCKS5 relay through microsocks to an echo target: %.0f MB each way per round, %u KB window\n",
           dMegabytes, static_cast<unsigned>(kWindow / 1024));
    printf("%-6s %12s %12s %12s %8s %8s\n", "round", "plain MB/s", "client MB/s", "tunnel MB/s", "tun/pl", "tun/cl");
    std::vector<double> ratios, innerRatios;
    for (int i = 0; i < kRounds; ++i) {
        // Rotate which goes first, so none always finds warm buffers.
        double d[3] = {-1, -1, -1};  // plain, inner client, tunnel
        for (int k = 0; k < 3; ++k) {
            const int nWhich = (i + k) % 3;
            if (nWhich == 0) d[0] = PlainRound(ushProxy, ushTarget, data);
            if (nWhich == 1) d[1] = ObjectRound(pfnCreate, OBJTYPE_TCP_CLIENT, ushProxy, ushTarget, data);
            if (nWhich == 2) d[2] = ObjectRound(pfnCreate, OBJTYPE_SOCK5_PROXY, ushProxy, ushTarget, data);
        }
        if (d[0] <= 0 || d[1] <= 0 || d[2] <= 0) {
            printf("%-6d %12s %12s %12s\n", i + 1, d[0] > 0 ? "ok" : "FAILED", d[1] > 0 ? "ok" : "FAILED",
                   d[2] > 0 ? "ok" : "FAILED");
            continue;
        }
        // Throughput ratios: the same bytes, so the inverse of the times.
        ratios.push_back(d[0] / d[2]);
        innerRatios.push_back(d[1] / d[2]);
        printf("%-6d %12.1f %12.1f %12.1f %8.2f %8.2f\n", i + 1, dMegabytes / d[0], dMegabytes / d[1],
               dMegabytes / d[2], ratios.back(), innerRatios.back());
    }
    WSACleanup();
    if (ratios.empty()) {
        printf("no round completed\n");
        return 1;
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(innerRatios.begin(), innerRatios.end());
    const double dRatio = ratios[ratios.size() / 2];
    printf("median ratio tunnel/plain: %.2f (target at least 0.70: %s)\n", dRatio, dRatio >= 0.7 ? "met" : "NOT met");
    const char* pszNative = getenv("STRAND_NATIVE_MICROSOCKS_MBS");
    printf("native ceiling, a Linux client through the same microsocks: %s MB/s\n", pszNative != nullptr ? pszNative : "not measured");
    printf("median ratio tunnel/inner TCP client: %.2f\n", innerRatios[innerRatios.size() / 2]);
    return 0;
}
