// A log switch: hands lines to the host's logger when its level allows.
#pragma once

#include "host/HostInterfaces.h"

enum {
    LOG_LEVEL_ERROR = 128,
    LOG_LEVEL_TRACE = 512,
};

class CLogSwitch : public ILogSwitch {
public:
    enum { TEXT_SIZE = 260 };  // longer names and module texts are cut

    CLogSwitch();

    int SetLevel(int nLevel) override;
    void RegisterSwitch(const char* pszName);
    void WriteLogLine(int nLevel, const char* pszFormat, ...);
    // 1 when pszText is non-null and shorter than nLimit; else two error lines.
    int StringCheck(const char* pszText, unsigned int nLimit);

    void SetModuleText(const char* pszModule);
    int GetLevel() const { return m_nLevel; }

private:
    unsigned int m_nLogHandle;
    int m_bRegistered;
    volatile int m_nLevel;  // the logger may change it from any thread
    // Fixed buffers: a switch is made inside CreateObject and Create, which
    // must come back with their failure result when memory runs out, so no
    // allocation here.
    char m_strModule[TEXT_SIZE];
    char m_strSwitch[TEXT_SIZE];
};
