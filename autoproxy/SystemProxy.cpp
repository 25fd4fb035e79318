/*
 * Loads the current user's proxy settings from the registry into one fixed-size struct and turns
 * its manual part into a proxy list of one entry. ReadSystemProxy zeroes the struct, then tries
 * the binary blob; the separate values are read only when that fails, so the two sources never
 * mix. ManualProxyList works on the filled struct alone. Failures are not reported: they leave
 * fields empty or false.
 */
#include "autoproxy/SystemProxy.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "autoproxy/ProxyList.h"

namespace {

const char kSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char kConnectionsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// nSize must be at least 1. One byte is held back because registry text may be stored without its
// NUL: a 2048-byte field takes at most 2047 bytes. Longer values fail the query and read as empty,
// not cut.
void ReadText(HKEY hKey, const char* pszName, char* pszOut, DWORD nSize)
{
    pszOut[0] = '\0';
    DWORD dwType = 0;
    DWORD cb = nSize - 1;
    if (RegQueryValueExA(hKey, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(pszOut), &cb) != ERROR_SUCCESS ||
        (dwType != REG_SZ && dwType != REG_EXPAND_SZ)) {
        pszOut[0] = '\0';
        return;
    }
    pszOut[cb < nSize ? cb : nSize - 1] = '\0';
}

// The binary form; false when it is not there or does not parse.
bool ReadBlob(SystemProxySettings* pSettings)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kConnectionsKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return false;
    }
    // 12544 bytes; a larger blob fails the query, and the caller falls back to the separate
    // values.
    const DWORD nMax = 3 * 4096 + 256;
    unsigned char* pBlob = new (std::nothrow) unsigned char[nMax];
    ConnectionSettings* pParsed = new (std::nothrow) ConnectionSettings;
    bool bOk = false;
    DWORD dwType = 0;
    DWORD cb = nMax;
    if (pBlob != nullptr && pParsed != nullptr &&
        RegQueryValueExA(hKey, "DefaultConnectionSettings", nullptr, &dwType, pBlob, &cb) == ERROR_SUCCESS &&
        dwType == REG_BINARY && ParseConnectionSettings(pBlob, cb, pParsed)) {
        // Written only after a full parse, so a false return leaves the struct zeroed for the
        // fallback.
        pSettings->bAutoDetect = (pParsed->nFlags & CONN_FLAG_AUTO_DETECT) != 0;
        pSettings->bManual = (pParsed->nFlags & CONN_FLAG_PROXY) != 0;
        // A stored URL whose flag is off counts as none.
        if ((pParsed->nFlags & CONN_FLAG_AUTO_PROXY_URL) != 0) {
            snprintf(pSettings->szPacUrl, sizeof(pSettings->szPacUrl), "%s", pParsed->szAutoConfigUrl);
        }
        snprintf(pSettings->szProxyServer, sizeof(pSettings->szProxyServer), "%s", pParsed->szProxyServer);
        snprintf(pSettings->szOverride, sizeof(pSettings->szOverride), "%s", pParsed->szProxyBypass);
        bOk = true;
    }
    delete[] pBlob;
    delete pParsed;
    RegCloseKey(hKey);
    return bOk;
}

}  // namespace

void ReadSystemProxy(SystemProxySettings* pSettings)
{
    memset(pSettings, 0, sizeof(*pSettings));
    if (ReadBlob(pSettings)) {
        return;
    }
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return;
    }
    DWORD dwEnable = 0;
    DWORD dwType = 0;
    DWORD cb = sizeof(dwEnable);
    if (RegQueryValueExA(hKey, "ProxyEnable", nullptr, &dwType, reinterpret_cast<BYTE*>(&dwEnable), &cb) ==
            ERROR_SUCCESS &&
        dwType == REG_DWORD) {
        pSettings->bManual = dwEnable != 0;
    }
    ReadText(hKey, "ProxyServer", pSettings->szProxyServer, sizeof(pSettings->szProxyServer));
    ReadText(hKey, "ProxyOverride", pSettings->szOverride, sizeof(pSettings->szOverride));
    // No flag here: non-empty text alone means a script is set.
    ReadText(hKey, "AutoConfigURL", pSettings->szPacUrl, sizeof(pSettings->szPacUrl));
    RegCloseKey(hKey);
}

void ManualProxyList(const SystemProxySettings& settings, const char* pszHost, char* pszList, unsigned nSize)
{
    // Set first, so every path that finds no usable proxy leaves a valid list.
    snprintf(pszList, nSize, "DIRECT");
    if (!settings.bManual || BypassesProxy(settings.szOverride, pszHost)) {
        return;
    }
    ProxyList list;
    if (ParseProxyServer(settings.szProxyServer, &list) > 0) {
        FormatProxyEntry(list.aEntries[0], pszList, nSize);
    }
}
