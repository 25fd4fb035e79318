#include "hostkit/Logger.h"

#include <stdio.h>
#include <string.h>

namespace {

const int LEVEL_ERROR = 128;
const int LEVEL_TRACE = 512;

std::string LevelText(int nLevel) {
    if (nLevel == LEVEL_ERROR) {
        return "ERROR";
    }
    if (nLevel == LEVEL_TRACE) {
        return "TRACE";
    }
    char szLevel[16];
    snprintf(szLevel, sizeof szLevel, "L%d", nLevel);
    return szLevel;
}

// The module's messages carry their own line feed; the logger ends each
// line itself, so a message never spans lines.
std::string OneLine(const char* pszText) {
    std::string strText(pszText);
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r')) {
        strText.pop_back();
    }
    for (char& c : strText) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return strText;
}

void WriteAll(HANDLE hOut, const std::string& strLine) {
    DWORD dwWritten = 0;
    WriteFile(hOut, strLine.data(), static_cast<DWORD>(strLine.size()), &dwWritten, nullptr);
}

}  // namespace

CLogger::CLogger() : m_hFile(INVALID_HANDLE_VALUE), m_bToStderr(false) { InitializeCriticalSection(&m_cs); }

size_t CLogger::FindOrAddName(const char* pszName) {
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (m_names[i].strName == pszName) {
            return i;
        }
    }
    m_names.push_back(Name{pszName, {}, false, 0});
    return m_names.size() - 1;
}

unsigned int CLogger::RegisterName(const char* pszName) {
    if (pszName == nullptr) {
        return 0;  // 0 is never a handle
    }
    EnterCriticalSection(&m_cs);
    unsigned int nHandle = static_cast<unsigned int>(FindOrAddName(pszName) + 1);
    LeaveCriticalSection(&m_cs);
    return nHandle;
}

int CLogger::Reserved1() { return 0; }

int CLogger::Write(unsigned int nHandle, const char* pszModule, const char* pszLine, int nLevel) {
    if (pszLine == nullptr) {
        return 0;
    }
    SYSTEMTIME st;
    GetLocalTime(&st);
    char szPrefix[48];
    snprintf(szPrefix, sizeof szPrefix, "%02u:%02u:%02u.%03u %lu ", st.wHour, st.wMinute, st.wSecond,
             st.wMilliseconds, GetCurrentThreadId());

    EnterCriticalSection(&m_cs);
    bool bKnown = nHandle >= 1 && nHandle <= m_names.size();
    // Line: TIME THREAD LEVEL SWITCH [MODULE] TEXT
    std::string strLine = szPrefix;
    strLine += LevelText(nLevel);
    strLine += ' ';
    strLine += bKnown ? m_names[nHandle - 1].strName : std::string("?");
    strLine += " [";
    strLine += pszModule != nullptr ? pszModule : "";
    strLine += "] ";
    strLine += OneLine(pszLine);
    strLine += '\n';
    if (m_hFile != INVALID_HANDLE_VALUE) {
        // Appended at the end in one write: other writers of the file may
        // have added to it meanwhile.
        SetFilePointer(m_hFile, 0, nullptr, FILE_END);
        WriteAll(m_hFile, strLine);
    }
    if (m_bToStderr) {
        HANDLE hErr = GetStdHandle(STD_ERROR_HANDLE);
        if (hErr != nullptr && hErr != INVALID_HANDLE_VALUE) {
            WriteAll(hErr, strLine);
        }
    }
    LeaveCriticalSection(&m_cs);
    return bKnown ? 1 : 0;
}

int CLogger::AttachSwitch(unsigned int nHandle, ILogSwitch* pSwitch) {
    if (pSwitch == nullptr) {
        return 0;
    }
    EnterCriticalSection(&m_cs);
    if (nHandle < 1 || nHandle > m_names.size()) {
        LeaveCriticalSection(&m_cs);
        return 0;  // a handle RegisterName never gave
    }
    Name& name = m_names[nHandle - 1];
    bool bNew = true;
    for (ILogSwitch* pKnown : name.switches) {
        bNew = bNew && pKnown != pSwitch;
    }
    if (bNew) {
        name.switches.push_back(pSwitch);
    }
    bool bLevelSet = name.bLevelSet;
    int nLevel = name.nLevel;
    LeaveCriticalSection(&m_cs);

    // A level set for the name before this switch came reaches it too.
    if (bLevelSet) {
        pSwitch->SetLevel(nLevel);
    }
    return 1;
}

void CLogger::SetLogFile(const char* pszPath) {
    HANDLE hFile = INVALID_HANDLE_VALUE;
    if (pszPath != nullptr && pszPath[0] != '\0') {
        hFile = CreateFileA(pszPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "Sundry: cannot open the log file %s (error %lu)\n", pszPath, GetLastError());
            fflush(stderr);
        }
    }
    EnterCriticalSection(&m_cs);
    HANDLE hOld = m_hFile;
    m_hFile = hFile;
    LeaveCriticalSection(&m_cs);
    if (hOld != INVALID_HANDLE_VALUE) {
        CloseHandle(hOld);
    }
}

void CLogger::SetLogToStderr(bool bOn) {
    EnterCriticalSection(&m_cs);
    m_bToStderr = bOn;
    LeaveCriticalSection(&m_cs);
}

void CLogger::SetSwitchLevel(const char* pszName, int nLevel) {
    if (pszName == nullptr) {
        return;
    }
    EnterCriticalSection(&m_cs);
    Name& name = m_names[FindOrAddName(pszName)];
    name.bLevelSet = true;
    name.nLevel = nLevel;
    std::vector<ILogSwitch*> switches = name.switches;
    LeaveCriticalSection(&m_cs);

    // Outside the lock: a switch may write a line from its SetLevel.
    for (ILogSwitch* pSwitch : switches) {
        pSwitch->SetLevel(nLevel);
    }
}

void CLogger::ForgetSwitches() {
    EnterCriticalSection(&m_cs);
    for (Name& name : m_names) {
        name.switches.clear();
    }
    LeaveCriticalSection(&m_cs);
}
