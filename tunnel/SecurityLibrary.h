// The one loader of the security support provider interface (SSPI) for the
// tunnels' NTLM, Negotiate and TLS. Each keeps its own rule for where the
// library may come from:
//
//   NTLM       "Security.dll" beside the host's executable, else the
//              system directory's
//   Negotiate  the system directory's secur32.dll only: a DLL of that name
//   TLS        beside the executable is no place to take credentials or a
//              TLS stack from
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

// The directory of the host's executable, without the closing backslash,
// in a process-wide text that each call writes anew ("" when the path does
// not fit).
const char* GetExeDirectory();

enum SecurityLibraryRule {
    SECURITY_LIBRARY_NTLM,    // Security.dll: the executable's directory, then the system directory
    SECURITY_LIBRARY_SYSTEM,  // secur32.dll of the system directory only (Negotiate, TLS)
};

// Loads the library by the rule and hands out its ANSI function table in
// *ppTable. The module, or null (with *ppTable null) when no library loads
// or it has no table; the caller frees a module with FreeLibrary.
HMODULE LoadSecurityLibrary(SecurityLibraryRule eRule, PSecurityFunctionTableA* ppTable);

// The same with the executable's directory given (tests).
HMODULE LoadSecurityLibraryFrom(SecurityLibraryRule eRule, const char* pszExeDirectory,
                                PSecurityFunctionTableA* ppTable);
