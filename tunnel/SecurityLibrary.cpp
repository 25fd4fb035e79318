#include "tunnel/SecurityLibrary.h"

#include <mbstring.h>

#include <cstdio>
#include <cstring>

namespace {

char g_szExeDirectory[MAX_PATH];

// dir\name into szPath; false when it does not fit.
bool JoinPath(char* szPath, size_t nSize, const char* pszDir, const char* pszName)
{
    int n = snprintf(szPath, nSize, "%s\\%s", pszDir, pszName);
    return n > 0 && static_cast<size_t>(n) < nSize;
}

HMODULE LoadFromSystemDirectory(const char* pszName)
{
    char szSystem[512];
    memset(szSystem, 0, sizeof(szSystem));
    UINT nSystem = GetSystemDirectoryA(szSystem, sizeof(szSystem));
    if (nSystem == 0 || nSystem >= sizeof(szSystem)) {
        return nullptr;
    }
    char szPath[600];
    return JoinPath(szPath, sizeof(szPath), szSystem, pszName) ? LoadLibraryA(szPath) : nullptr;
}

}  // namespace

const char* GetExeDirectory()
{
    memset(g_szExeDirectory, 0, sizeof(g_szExeDirectory));
    DWORD nLen = GetModuleFileNameA(GetModuleHandleA(nullptr), g_szExeDirectory, sizeof(g_szExeDirectory));
    if (nLen == 0 || nLen >= sizeof(g_szExeDirectory)) {
        // A cut path names another directory.
        g_szExeDirectory[0] = '\0';
        return g_szExeDirectory;
    }
    // Multi-byte aware: a GBK trail byte may equal '\\'.
    unsigned char* pSlash = _mbsrchr(reinterpret_cast<unsigned char*>(g_szExeDirectory), '\\');
    if (pSlash != nullptr) {
        *pSlash = '\0';
    }
    return g_szExeDirectory;
}

HMODULE LoadSecurityLibraryFrom(SecurityLibraryRule eRule, const char* pszExeDirectory,
                                PSecurityFunctionTableA* ppTable)
{
    *ppTable = nullptr;
    HMODULE hModule = nullptr;
    if (eRule == SECURITY_LIBRARY_NTLM) {
        char szPath[MAX_PATH];
        if (pszExeDirectory != nullptr && pszExeDirectory[0] != '\0' &&
            JoinPath(szPath, sizeof(szPath), pszExeDirectory, "Security.dll")) {
            hModule = LoadLibraryA(szPath);
        }
        if (hModule == nullptr) {
            hModule = LoadFromSystemDirectory("Security.dll");
        }
    } else {
        hModule = LoadFromSystemDirectory("secur32.dll");
    }
    if (hModule == nullptr) {
        return nullptr;
    }
    auto pInit = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
        reinterpret_cast<void*>(GetProcAddress(hModule, "InitSecurityInterfaceA")));
    PSecurityFunctionTableA pTable = pInit != nullptr ? pInit() : nullptr;
    if (pTable == nullptr) {
        FreeLibrary(hModule);
        return nullptr;
    }
    *ppTable = pTable;
    return hModule;
}

HMODULE LoadSecurityLibrary(SecurityLibraryRule eRule, PSecurityFunctionTableA* ppTable)
{
    return LoadSecurityLibraryFrom(eRule, eRule == SECURITY_LIBRARY_NTLM ? GetExeDirectory() : nullptr, ppTable);
}
