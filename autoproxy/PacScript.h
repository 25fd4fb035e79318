// One run of a PAC script through the platform's JScript engine
// (IActiveScript, IActiveScriptParse), as Windows' own PAC resolver runs
// it: the standard PAC functions are defined around the script, the
// native ones (dnsResolve, myIpAddress, alert and their Ex forms) through
// a host object, and FindProxyForURLEx is called when the script defines
// it, else FindProxyForURL. Runs on the calling thread, which must be a
// worker's (COM is entered and left here); a run over PAC_RUN_MS is
// interrupted.
#pragma once

// Returns true with the result text in pszList; false with the reason in
// pszDetail (a syntax error and its line, an exception, the interruption).
bool RunPacScript(const char* pScript, unsigned nScript, const char* pszUrl, const char* pszHost, char* pszList,
                  unsigned nListSize, char* pszDetail, unsigned nDetailSize);
