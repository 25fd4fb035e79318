// Sundry.dll: the host's logger and host-name resolver.
#include "hostkit/HostKit.h"
#include "hostkit/HostResolver.h"
#include "hostkit/HostsOverride.h"
#include "hostkit/Logger.h"

#include <stdio.h>

#include <string>

namespace {

// Made at load and never destroyed: other libraries may still write lines
// while the process shuts down.
CLogger* g_pLogger = nullptr;

std::string Environment(const char* pszName) {
    char szValue[1024];
    DWORD dwLength = GetEnvironmentVariableA(pszName, szValue, sizeof szValue);
    if (dwLength == 0 || dwLength >= sizeof szValue) {
        return std::string();
    }
    return std::string(szValue, dwLength);
}

bool ReadWholeFile(const std::string& strPath, std::string* pstrText) {
    HANDLE hFile = CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    char buffer[4096];
    DWORD dwRead = 0;
    bool bOk = true;
    while ((bOk = ReadFile(hFile, buffer, sizeof buffer, &dwRead, nullptr) != FALSE) && dwRead > 0) {
        pstrText->append(buffer, dwRead);
    }
    CloseHandle(hFile);
    return bOk;
}

// Settings from the environment, read once at load.
void ApplyEnvironment() {
    std::string strLogFile = Environment("SUNDRY_LOG_FILE");
    if (!strLogFile.empty()) {
        g_pLogger->SetLogFile(strLogFile.c_str());
    }
    std::string strToStderr = Environment("SUNDRY_LOG_STDERR");
    if (!strToStderr.empty()) {
        g_pLogger->SetLogToStderr(strToStderr != "0");
    }
    std::string strHosts = Environment("SUNDRY_HOSTS");
    if (!strHosts.empty()) {
        std::string strText;
        if (!ReadWholeFile(strHosts, &strText)) {
            fprintf(stderr, "Sundry: cannot read SUNDRY_HOSTS file %s\n", strHosts.c_str());
        } else if (!SetHostsOverride(strText.c_str())) {
            fprintf(stderr, "Sundry: SUNDRY_HOSTS file %s is malformed; no override\n", strHosts.c_str());
        }
        fflush(stderr);
    }
}

}  // namespace

CLogger& TheLogger() { return *g_pLogger; }

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        // Thread notifications stay on: a thread's resolver mailbox ends with it.
        CHostResolver::ProcessAttach(hInstance);
        g_pLogger = new CLogger;
        InitHostsOverride();
        ApplyEnvironment();
    } else if (dwReason == DLL_THREAD_DETACH) {
        CHostResolver::ThreadDetach();
    } else if (dwReason == DLL_PROCESS_DETACH && lpReserved == nullptr) {
        g_pLogger->SetLogFile(nullptr);  // unloaded by FreeLibrary: let the file go
        CHostResolver::ProcessDetach();
    }
    return TRUE;
}

extern "C" {

void* __cdecl GetLog(void) { return static_cast<ILogger*>(g_pLogger); }

void* __cdecl HostKitCreateObject(unsigned int nType) {
    if (nType != OBJTYPE_HOST_RESOLVER) {
        return nullptr;
    }
    return static_cast<IHostResolver*>(new CHostResolver);
}

int __cdecl HostKitReleaseObject(void* pObject) {
    if (pObject == nullptr) {
        return 0;
    }
    // Only resolvers are made here, and the object factory hands back only
    // what it got from HostKitCreateObject.
    static_cast<CHostResolver*>(static_cast<IHostResolver*>(pObject))->Release();
    return 1;
}

void __cdecl SundrySetLogFile(const char* path) { g_pLogger->SetLogFile(path); }

void __cdecl SundrySetLogToStderr(int on) { g_pLogger->SetLogToStderr(on != 0); }

void __cdecl SundrySetSwitchLevel(const char* name, int level) { g_pLogger->SetSwitchLevel(name, level); }

void __cdecl SundryForgetSwitches(void) { g_pLogger->ForgetSwitches(); }

int __cdecl SundrySetHostsOverride(const char* text) { return SetHostsOverride(text) ? 1 : 0; }

long __cdecl SundryLookupCount(void) { return ResolverLookupCount(); }

void __cdecl SundrySetLookupResult(int nResult) { SetResolverLookupResult(nResult); }

}  // extern "C"
