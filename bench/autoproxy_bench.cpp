// The auto tunnel's cost: opening through a cached PAC script against the
// explicit HTTP tunnel to the same squid (alternating rounds, medians), and
// one PAC run on its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "autoproxy/PacScript.h"
#include "bench/BenchCommon.h"
#include "strand/Strand.h"

namespace {

struct Host : INetEventHandler {
    int nOutcome = 0;
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { nOutcome = 1; return 1; }
    int OnConnectFail(int) override { nOutcome = -1; return 1; }
    int OnReceived(const char*, int) override { return 1; }
    int OnClosed(int) override { return 1; }
};

USHORT EnvPort(const char* name)
{
    const char* p = getenv(name);
    return p != nullptr ? static_cast<USHORT>(atoi(p)) : 0;
}

// ms from CreateObject to OnConnectSuccess, what a host waits for an open
// tunnel (the auto kind makes its entry's tunnel inside Connect); negative
// on a failure.
double OpenOnce(bench::PFN_CREATE_OBJECT create, unsigned type, void* pRecord, USHORT echo)
{
    const double t0 = bench::Now();
    INetSocket* p = static_cast<INetSocket*>(create(type));
    Host host;
    if (p == nullptr || !p->Create(static_cast<PROXYINFO*>(pRecord), &host)) return -1;
    double ms = -1;
    if (p->Connect("127.0.0.1", echo) && bench::PumpUntil([&] { return host.nOutcome != 0; }, 20000) &&
        host.nOutcome == 1)
        ms = (bench::Now() - t0) * 1000.0;
    p->Disconnect();
    bench::PumpUntil([&] { return p->IsThreadQuit() == 1; }, 5000);
    p->Release();
    return ms;
}

}  // namespace

int main()
{
    bench::PFN_CREATE_OBJECT create = bench::LoadStrand();
    const USHORT squid = EnvPort("STRAND_PORT_SQUID_NONE");
    const USHORT echo = EnvPort("STRAND_PORT_ECHO_TCP");
    if (create == nullptr || squid == 0 || echo == 0) {
        printf("autoproxy: needs Strand.dll, squid_none and echo_tcp\n");
        return 1;
    }
    const std::string script = "function FindProxyForURL(url, host) {\n"
                               "  if (isPlainHostName(host) || dnsDomainIs(host, '.intranet.example')) return 'DIRECT';\n"
                               "  if (isInNet(host, '127.0.0.0', '255.0.0.0')) return 'PROXY 127.0.0.1:" +
                               std::to_string(squid) + "; DIRECT';\n  return 'DIRECT';\n}\n";
    char szTemp[MAX_PATH];
    GetTempPathA(sizeof(szTemp), szTemp);
    const std::string path = std::string(szTemp) + "strand-autoproxy-bench.pac";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);

    PROXYINFO http;
    memset(&http, 0, sizeof(http));
    strcpy(http.szProxyHost, "127.0.0.1");
    http.ushProxyPort = squid;
    AUTOPROXYINFO autoInfo;
    memset(&autoInfo, 0, sizeof(autoInfo));
    snprintf(autoInfo.szSource, sizeof(autoInfo.szSource), "file:///%s", path.c_str());

    AUTOPROXYINFO listInfo;
    memset(&listInfo, 0, sizeof(listInfo));
    snprintf(listInfo.szSource, sizeof(listInfo.szSource), "PROXY 127.0.0.1:%u; DIRECT", static_cast<unsigned>(squid));

    // The first of each warms the learned method and the script's cache.
    OpenOnce(create, OBJTYPE_HTTP_PROXY, &http, echo);
    OpenOnce(create, OBJTYPE_AUTO_PROXY, &autoInfo, echo);
    // Two rounds: a thread with no other tunnel (each open makes the
    // thread's windows afresh), then one that holds an open tunnel of each
    // kind, as a host with connections has (the windows stay).
    for (int warm = 0; warm < 2; ++warm) {
        INetSocket* apKeep[2] = {nullptr, nullptr};
        Host keepHost[2];
        if (warm) {
            void* apRecord[2] = {&http, &listInfo};
            const unsigned aType[2] = {OBJTYPE_HTTP_PROXY, OBJTYPE_AUTO_PROXY};
            for (int k = 0; k < 2; ++k) {
                apKeep[k] = static_cast<INetSocket*>(create(aType[k]));
                apKeep[k]->Create(static_cast<PROXYINFO*>(apRecord[k]), &keepHost[k]);
                apKeep[k]->Connect("127.0.0.1", echo);
                bench::PumpUntil([&] { return keepHost[k].nOutcome != 0; }, 20000);
            }
        }
        std::vector<double> explicitMs, autoMs, listMs;
        for (int i = 0; i < 40; ++i) {
            const double a = OpenOnce(create, OBJTYPE_HTTP_PROXY, &http, echo);
            const double b = OpenOnce(create, OBJTYPE_AUTO_PROXY, &autoInfo, echo);
            const double c = OpenOnce(create, OBJTYPE_AUTO_PROXY, &listInfo, echo);
            if (a < 0 || b < 0 || c < 0) {
                printf("autoproxy: a tunnel did not open (%g, %g, %g)\n", a, b, c);
                return 1;
            }
            explicitMs.push_back(a);
            autoMs.push_back(b);
            listMs.push_back(c);
        }
        const double e = bench::Median(explicitMs), a = bench::Median(autoMs), l = bench::Median(listMs);
        const char* pszRound = warm ? "thread holding tunnels" : "thread with no other tunnel";
        printf("autoproxy: %s: open, explicit HTTP tunnel    %6.2f ms (median of 40)\n", pszRound, e);
        printf("autoproxy: %s: open, auto, the host's list   %6.2f ms, %.2fx\n", pszRound, l, l / e);
        printf("autoproxy: %s: open, auto, cached PAC        %6.2f ms, %.2fx (bound 1.2x)\n", pszRound, a, a / e);
        for (INetSocket* p : apKeep) {
            if (p == nullptr) continue;
            p->Disconnect();
            bench::PumpUntil([&] { return p->IsThreadQuit() == 1; }, 5000);
            p->Release();
        }
    }
    std::vector<double> runMs;
    char szList[512], szDetail[256];
    for (int i = 0; i < 20; ++i) {
        const double t0 = bench::Now();
        if (!RunPacScript("bench", script.data(), static_cast<unsigned>(script.size()), "http://127.0.0.1:22/", "127.0.0.1",
                          szList, sizeof(szList), szDetail, sizeof(szDetail))) {
            printf("autoproxy: the script failed: %s\n", szDetail);
            return 1;
        }
        runMs.push_back((bench::Now() - t0) * 1000.0);
    }
    DeleteFileA(path.c_str());
    // The first run opens the engine; the rest call the kept script.
    printf("autoproxy: one PAC run, first (engine, functions, script) %.2f ms\n", runMs[0]);
    runMs.erase(runMs.begin());
    printf("autoproxy: one PAC run, kept script %.3f ms (median of 19)\n", bench::Median(runMs));
    return 0;
}
