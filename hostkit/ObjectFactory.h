// Objhost's object factory: makes objects of other libraries by type id and
// remembers which library made each, so that ReleaseInstance ends it there.
#pragma once

#include "host/HostInterfaces.h"
#include "hostkit/HostKit.h"

#include <unordered_map>

class CObjectFactory : public IObjectFactory {
public:
    CObjectFactory();

    int Initialize() override;
    int Reserved1() override;
    void* CreateInstance(int nReserved, const char* pszModule, unsigned int nType) override;
    int ReleaseInstance(void* pObject, int nReserved) override;

private:
    struct Maker {
        HMODULE hModule;  // one reference per live object keeps the library loaded
        PFN_HOSTKIT_RELEASE_OBJECT pfnRelease;
    };

    CRITICAL_SECTION m_cs;
    std::unordered_map<void*, Maker> m_objects;
};

CObjectFactory& TheObjectFactory();
