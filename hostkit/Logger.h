// Sundry's logger: one line per Write, with its level, switch name and module
// text, to a file and/or stderr. Switches attached under a name receive the
// levels a host sets for that name.
#pragma once

#include "host/HostInterfaces.h"

#include <string>
#include <vector>

class CLogger : public ILogger {
public:
    CLogger();

    unsigned int RegisterName(const char* pszName) override;
    int Reserved1() override;
    int Write(unsigned int nHandle, const char* pszModule, const char* pszLine, int nLevel) override;
    int AttachSwitch(unsigned int nHandle, ILogSwitch* pSwitch) override;

    void SetLogFile(const char* pszPath);
    void SetLogToStderr(bool bOn);
    void SetSwitchLevel(const char* pszName, int nLevel);
    void ForgetSwitches();

private:
    struct Name {
        std::string strName;
        std::vector<ILogSwitch*> switches;
        bool bLevelSet;
        int nLevel;
    };

    // Index of the name in m_names (its handle is index + 1); adds it if new.
    size_t FindOrAddName(const char* pszName);

    CRITICAL_SECTION m_cs;
    std::vector<Name> m_names;
    HANDLE m_hFile;
    bool m_bToStderr;
};

CLogger& TheLogger();
