// What the hosts built in Microsoft's ABI share: their checks, their console
// lines and their verdict, with the C runtime only (no standard library).
#pragma once

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>

#include "HostKit.h"
#include "../support/Pump.h"

namespace strandtest {

inline int g_nPassed = 0;
inline int g_nFailed = 0;

inline void Check(bool bOk, const char* pszWhat)
{
    if (bOk) {
        ++g_nPassed;
    } else {
        ++g_nFailed;
        printf("FAIL %s\n", pszWhat);
    }
}

// Checks that no host-kit block is live or was freed twice, prints the
// tally and gives the exit code.
inline int CheckedExit()
{
    Check(ObjhostLiveBlocks() == 0 && ObjhostBadFrees() == 0 && ObjhostOverruns() == 0,
          "no host-kit block live or freed twice");
    printf("%d passed, %d failed\n", g_nPassed, g_nFailed);
    return g_nFailed == 0 ? 0 : 1;
}

// Straight to the console, unbuffered: a line written before a crash stays.
inline void Say(const char* pszFormat, ...)
{
    char szLine[512];
    va_list args;
    va_start(args, pszFormat);
    int nLen = _vsnprintf(szLine, sizeof(szLine) - 1, pszFormat, args);
    va_end(args);
    if (nLen < 0 || nLen > static_cast<int>(sizeof(szLine)) - 1) {
        nLen = sizeof(szLine) - 1;
    }
    DWORD dwWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), szLine, static_cast<DWORD>(nLen), &dwWritten, nullptr);
}

// Workers that are ending may still hand their last blocks over: waits up
// to 5 s for them; false, with a FAIL line, when a block stays live or was
// freed wrongly. Needs tests/support/Pump.cpp linked.
inline bool HostKitClean()
{
    DWORD dwStart = GetTickCount();
    while (ObjhostLiveBlocks() != 0 && GetTickCount() - dwStart < 5000) {
        PumpWhileNot(nullptr, nullptr, 10);
    }
    if (ObjhostLiveBlocks() != 0 || ObjhostBadFrees() != 0) {
        Say("FAIL host kit blocks: %ld live, %ld freed wrongly\n", ObjhostLiveBlocks(), ObjhostBadFrees());
        return false;
    }
    return true;
}

}  // namespace strandtest
