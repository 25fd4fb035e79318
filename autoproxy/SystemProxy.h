// The current user's proxy settings as Internet Options writes them, under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings: the
// binary Connections\DefaultConnectionSettings when it is there (the only
// place "detect automatically" lives, and what WinHTTP reads), else the
// values ProxyEnable, ProxyServer, ProxyOverride and AutoConfigURL. Read
// anew for every Connect, so a change applies to the next one.
#pragma once

struct SystemProxySettings {
    bool bAutoDetect;
    char szPacUrl[2048];     // "" for none
    bool bManual;            // ProxyServer applies
    char szProxyServer[2048];
    char szOverride[2048];
};

void ReadSystemProxy(SystemProxySettings* pSettings);

// The list a manual setting gives a target: DIRECT when it bypasses the
// proxy, else the proxy ProxyServer names for a TCP tunnel (socks=, then
// https=, then the single one), else DIRECT.
void ManualProxyList(const SystemProxySettings& settings, const char* pszHost, char* pszList, unsigned nSize);
