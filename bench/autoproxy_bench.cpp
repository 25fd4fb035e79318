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

// ms from Connect to OnConnectSuccess; negative on a failure.
double OpenOnce(bench::PFN_CREATE_OBJECT create, unsigned type, void* pRecord, USHORT echo)
{
    INetSocket* p = static_cast<INetSocket*>(create(type));
    Host host;
    if (p == nullptr || !p->Create(static_cast<PROXYINFO*>(pRecord), &host)) return -1;
    const double t0 = bench::Now();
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

    // The first of each warms the learned method and the script's cache.
    OpenOnce(create, OBJTYPE_HTTP_PROXY, &http, echo);
    OpenOnce(create, OBJTYPE_AUTO_PROXY, &autoInfo, echo);
    std::vector<double> explicitMs, autoMs;
    for (int i = 0; i < 40; ++i) {
        const double a = OpenOnce(create, OBJTYPE_HTTP_PROXY, &http, echo);
        const double b = OpenOnce(create, OBJTYPE_AUTO_PROXY, &autoInfo, echo);
        if (a < 0 || b < 0) {
            printf("autoproxy: a tunnel did not open (%g, %g)\n", a, b);
            return 1;
        }
        explicitMs.push_back(a);
        autoMs.push_back(b);
    }
    std::vector<double> runMs;
    char szList[512], szDetail[256];
    for (int i = 0; i < 20; ++i) {
        const double t0 = bench::Now();
        if (!RunPacScript(script.data(), static_cast<unsigned>(script.size()), "http://127.0.0.1:22/", "127.0.0.1",
                          szList, sizeof(szList), szDetail, sizeof(szDetail))) {
            printf("autoproxy: the script failed: %s\n", szDetail);
            return 1;
        }
        runMs.push_back((bench::Now() - t0) * 1000.0);
    }
    DeleteFileA(path.c_str());
    const double e = bench::Median(explicitMs), a = bench::Median(autoMs);
    printf("autoproxy: open, explicit HTTP tunnel     %8.2f ms (median of 40)\n", e);
    printf("autoproxy: open, auto through cached PAC  %8.2f ms (median of 40), %.2fx (bound 1.2x)\n", a, a / e);
    printf("autoproxy: one PAC run (engine, prelude, script, call) %.2f ms (median of 20)\n", bench::Median(runMs));
    return 0;
}
