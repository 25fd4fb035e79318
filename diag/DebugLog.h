// Debug lines on the debugger output stream, switched per class by the
// debug ini file beside the host executable.
#pragma once

#include <cstdarg>

enum { DEBUG_LINE_SIZE = 1024 };

// The ini path: the executable's directory plus "Config\Original\MarlinDebug.ini".
const char* GetDebugIniPath();

// A key of the debug ini file; a switch is on when the value is non-zero.
int ReadDebugSwitch(const char* pszSection, const char* pszKey);

// Formats frame and values (cut at 1023 characters) and writes one line.
void WriteDebugLine(const char* pszFrame, ...);

// Formats a class's message into its own buffer, cut at 1023 characters.
void FormatDebugMessage(char (&szBuffer)[DEBUG_LINE_SIZE], const char* pszFormat, ...);
void FormatDebugMessageV(char (&szBuffer)[DEBUG_LINE_SIZE], const char* pszFormat, va_list args);

// A class's message in a frame with one %s: both formatted in buffers of this call.
void WriteFramedLineV(const char* pszFrame, const char* pszFormat, va_list args);

// The words the tunnels' trace lines are filled with.
inline const char* SuccessWord(int nResult)
{
    return nResult != 0 ? "success" : "failed";
}
