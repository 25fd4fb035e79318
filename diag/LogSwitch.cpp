/*
 * Filters formatted lines by level and passes them to the host's logger under a handle obtained at
 * registration. RegisterSwitch gets that handle and attaches the object to the logger; SetLevel
 * then decides what WriteLogLine lets through. Without a logger, registration changes nothing and
 * lines are dropped.
 */
#include "diag/LogSwitch.h"

#include <cstdarg>
#include <cstring>

#include "diag/DebugLog.h"
#include "host/HostServices.h"

namespace {

// Null becomes empty text; at most 259 characters are kept.
void CopyText(char (&szTarget)[CLogSwitch::TEXT_SIZE], const char* pszSource)
{
    strncpy(szTarget, pszSource != nullptr ? pszSource : "", sizeof(szTarget) - 1);
    szTarget[sizeof(szTarget) - 1] = '\0';
}

}  // namespace

CLogSwitch::CLogSwitch() : m_nLogHandle(0), m_bRegistered(0), m_nLevel(0)
{
    CopyText(m_strModule, "");
    CopyText(m_strSwitch, "DefaultSwitch");
}

void CLogSwitch::SetModuleText(const char* pszModule)
{
    CopyText(m_strModule, pszModule);
}

int CLogSwitch::SetLevel(int nLevel)
{
    m_nLevel = nLevel;
    return nLevel;
}

void CLogSwitch::RegisterSwitch(const char* pszName)
{
    if (pszName == nullptr) {
        return;
    }
    ILogger* pLogger = GetLogger();
    if (pLogger == nullptr) {
        return;
    }
    m_nLogHandle = pLogger->RegisterName(pszName);
    m_bRegistered = 1;
    CopyText(m_strSwitch, pszName);
    // Attached last, when handle and name are already in place.
    pLogger->AttachSwitch(m_nLogHandle, this);
}

void CLogSwitch::WriteLogLine(int nLevel, const char* pszFormat, ...)
{
    // Larger numbers are more detailed: level 128 passes errors (128) but stops traces (512), and
    // the initial 0 stops both. Testing first spares the formatting.
    if (m_nLevel < nLevel) {
        return;
    }
    char szMessage[DEBUG_LINE_SIZE];
    va_list args;
    va_start(args, pszFormat);
    FormatDebugMessageV(szMessage, pszFormat, args);
    va_end(args);
    ILogger* pLogger = GetLogger();
    if (pLogger == nullptr) {
        return;
    }
    pLogger->Write(m_nLogHandle, m_strModule, szMessage, nLevel);
}

// The limit counts the terminator: with 260, a length of 259 passes and 260 fails.
int CLogSwitch::StringCheck(const char* pszText, unsigned int nLimit)
{
    if (pszText != nullptr && strlen(pszText) < nLimit) {
        return 1;
    }
    // A null text is not measured; -1 says so in the line.
    int nLen = pszText != nullptr ? static_cast<int>(strlen(pszText)) : -1;
    WriteLogLine(LOG_LEVEL_ERROR, "StringCheck Fail: Pointer:%p Len:%d(%d)\n",
                 static_cast<const void*>(pszText), nLen, static_cast<int>(nLimit));
    if (pszText != nullptr) {
        // Passed as an argument because the text may itself contain percent signs.
        WriteLogLine(LOG_LEVEL_ERROR, "%s", pszText);
    }
    return 0;
}
