// PAC scripts run through the platform's JScript engine (IActiveScript,
// IActiveScriptParse), as Windows' own PAC resolver runs them: the
// standard PAC functions are defined around the script, the native ones
// (dnsResolve, myIpAddress, alert and their Ex forms) through a host
// object, and FindProxyForURLEx is called when the script defines it, else
// FindProxyForURL. Every run goes to the process's PAC thread, never the
// caller's, which keeps each script's engine (pszKey, its URL, with the
// text's length and hash) for the runs after; a run over PAC_RUN_MS is
// given up.
#pragma once

struct CProxyFinderJob;

// Waits for one run. True with the result text in pszList; false with the
// reason in pszDetail (a syntax error and its line, an exception, the time
// bound).
bool RunPacScript(const char* pszKey, const char* pScript, unsigned nScript, const char* pszUrl,
                  const char* pszHost, char* pszList, unsigned nListSize, char* pszDetail, unsigned nDetailSize);

// Queues one run for the job's target and returns: the answer goes into
// the job (nResult, szList, szDetail, szUsedUrl) and WM_AUTOPROXY_FOUND to
// its window. False when nothing could be queued.
bool SubmitPacRun(CProxyFinderJob* pJob, const char* pszKey, const char* pScript, unsigned nScript,
                  const char* pszUrl);
