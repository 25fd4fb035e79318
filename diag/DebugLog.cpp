/*
 * Works out the debug ini path once per process, reads on/off switches from it, and sends
 * printf-style lines to the debugger. An empty path makes a switch read as off. The writers format
 * into stack buffers, so concurrent calls share no text.
 */
#include "diag/DebugLog.h"

#include <windows.h>
#include <mbstring.h>

#include <cstdio>
#include <cstring>

namespace {

const char kIniTail[] = "Config\\Original\\MarlinDebug.ini";
const size_t kIniTailLen = sizeof(kIniTail) - 1;  // 31
const size_t kPathChars = 259;

char g_szDebugIniPath[kPathChars + 1];
INIT_ONCE g_iniOnce = INIT_ONCE_STATIC_INIT;

// Returns TRUE even on failure, so the one-time run is not repeated and a failed lookup leaves the
// path empty for good.
BOOL CALLBACK ComputeIniPath(PINIT_ONCE, PVOID, PVOID*)
{
    HMODULE hExe = GetModuleHandleA(nullptr);
    if (hExe == nullptr) {
        return TRUE;
    }
    // Holds back room for the tail: at most 228 characters are written here, and 228 + 31 = 259
    // fits kPathChars.
    DWORD nLen = GetModuleFileNameA(hExe, g_szDebugIniPath, kPathChars - kIniTailLen);
    if (nLen == 0) {
        g_szDebugIniPath[0] = '\0';
        return TRUE;
    }
    // Multi-byte aware: a GBK trail byte may equal '\\'.
    unsigned char* pSlash = _mbsrchr(reinterpret_cast<unsigned char*>(g_szDebugIniPath), '\\');
    if (pSlash == nullptr) {
        return TRUE;
    }
    pSlash[1] = '\0';
    size_t nUsed = strlen(g_szDebugIniPath);
    strncat(g_szDebugIniPath, kIniTail, kPathChars - nUsed);
    return TRUE;
}

}  // namespace

const char* GetDebugIniPath()
{
    InitOnceExecuteOnce(&g_iniOnce, ComputeIniPath, nullptr, nullptr);
    return g_szDebugIniPath;
}

int ReadDebugSwitch(const char* pszSection, const char* pszKey)
{
    const char* pszPath = GetDebugIniPath();
    if (pszPath[0] == '\0') {
        return 0;
    }
    return GetPrivateProfileIntA(pszSection, pszKey, 0, pszPath) != 0 ? 1 : 0;
}

void FormatDebugMessageV(char (&szBuffer)[DEBUG_LINE_SIZE], const char* pszFormat, va_list args)
{
    memset(szBuffer, 0, sizeof(szBuffer));
    vsnprintf(szBuffer, sizeof(szBuffer), pszFormat, args);
    // Some C runtimes leave a full buffer unterminated.
    szBuffer[DEBUG_LINE_SIZE - 1] = '\0';
}

void FormatDebugMessage(char (&szBuffer)[DEBUG_LINE_SIZE], const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    FormatDebugMessageV(szBuffer, pszFormat, args);
    va_end(args);
}

void WriteDebugLine(const char* pszFrame, ...)
{
    char szLine[DEBUG_LINE_SIZE];
    va_list args;
    va_start(args, pszFrame);
    FormatDebugMessageV(szLine, pszFrame, args);
    va_end(args);
    OutputDebugStringA(szLine);
}

// Percent signs in the finished message are not read again as conversions. Frame and message share
// the 1023 characters, so a long message pushes out the frame's ending.
void WriteFramedLineV(const char* pszFrame, const char* pszFormat, va_list args)
{
    char szMessage[DEBUG_LINE_SIZE];
    FormatDebugMessageV(szMessage, pszFormat, args);
    WriteDebugLine(pszFrame, szMessage);
}
