// What the benchmarks share: the clock, CPU time of this process and of the
// wineserver of our prefix, resident memory, medians.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline std::string ProgramDir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

// The host kit and Strand.dll beside the bench, loaded as a host loads
// them: Strand's CreateObject, or null.
typedef void*(__cdecl* PFN_CREATE_OBJECT)(unsigned int);
inline PFN_CREATE_OBJECT LoadStrand()
{
    const std::string dir = ProgramDir();
    LoadLibraryA((dir + "Objhost.dll").c_str());
    LoadLibraryA((dir + "Sundry.dll").c_str());
    HMODULE strand = LoadLibraryA((dir + "Strand.dll").c_str());
    if (strand == nullptr) return nullptr;
    return reinterpret_cast<PFN_CREATE_OBJECT>(reinterpret_cast<void*>(GetProcAddress(strand, "CreateObject")));
}

inline double Now()
{
    static LARGE_INTEGER freq;
    if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

// Delivers what the thread's queue holds now.
inline void Pump()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Pumps until done() or ms milliseconds passed; false on the time-out.
template <typename F>
bool PumpUntil(F done, double ms)
{
    double end = Now() * 1000.0 + ms;
    while (!done()) {
        if (Now() * 1000.0 > end) return false;
        Pump();
        if (done()) break;  // no wait once the pump has done it
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

inline double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double ProcessCpuSeconds()
{
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto s = [](const FILETIME& f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 1e7; };
    return s(k) + s(u);
}

inline bool ReadUnixFile(const std::string& path, std::string* pText)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[8192];
    size_t n;
    pText->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) pText->append(buf, n);
    fclose(f);
    return true;
}

// The wineserver whose environment names our WINEPREFIX, through Z:\proc.
inline int FindWineserver()
{
    const char* prefix = getenv("WINEPREFIX");
    if (prefix == nullptr) return 0;
    const std::string want = std::string("WINEPREFIX=") + prefix;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("Z:\\proc\\*", &fd);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int found = 0;
    do {
        int pid = atoi(fd.cFileName);
        if (pid <= 0) continue;
        std::string comm, env;
        if (!ReadUnixFile("Z:\\proc\\" + std::to_string(pid) + "\\comm", &comm) || comm.find("wineserver") != 0) continue;
        if (!ReadUnixFile("Z:\\proc\\" + std::to_string(pid) + "\\environ", &env)) continue;
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, want) == 0) found = pid;
            at = end + 1;
        }
    } while (found == 0 && FindNextFileA(h, &fd));
    FindClose(h);
    return found;
}

// User and system seconds of a Unix process ("self": this one) from its
// /proc stat, through Z:.
inline double UnixCpuSeconds(const std::string& pid)
{
    std::string stat;
    if (!ReadUnixFile("Z:\\proc\\" + pid + "\\stat", &stat)) return 0;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name: state is 3rd; utime and stime are 14th and 15th.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size() && fields.size() < 13) {
        size_t sp = stat.find(' ', at);
        if (sp == std::string::npos) sp = stat.size();
        fields.push_back(stat.substr(at, sp - at));
        at = sp + 1;
    }
    if (fields.size() < 13) return 0;
    return (atof(fields[11].c_str()) + atof(fields[12].c_str())) / 100.0;  // Linux clock ticks
}

inline double WineserverCpuSeconds(int pid) { return pid == 0 ? 0 : UnixCpuSeconds(std::to_string(pid)); }

struct CpuSample {
    double process, server;
};

inline CpuSample Sample(int serverPid) { return {ProcessCpuSeconds(), WineserverCpuSeconds(serverPid)}; }

inline double CpuBetween(const CpuSample& a, const CpuSample& b) { return (b.process - a.process) + (b.server - a.server); }

// Resident memory of this process in bytes (0 when it cannot be read).
inline double ResidentBytes()
{
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof(pmc);
    return GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc)) ? static_cast<double>(pmc.WorkingSetSize) : 0;
}

inline const char* Verdict(bool bMet) { return bMet ? "met" : "NOT met"; }

}  // namespace bench
