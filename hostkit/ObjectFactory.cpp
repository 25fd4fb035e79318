#include "hostkit/ObjectFactory.h"

CObjectFactory::CObjectFactory() { InitializeCriticalSection(&m_cs); }

int CObjectFactory::Initialize() { return 1; }

int CObjectFactory::Reserved1() { return 0; }

void* CObjectFactory::CreateInstance(int nReserved, const char* pszModule, unsigned int nType) {
    if (pszModule == nullptr || pszModule[0] == '\0') {
        return nullptr;
    }
    // Finds the library when the host has loaded it, loads it otherwise; either
    // way the reference is held until the object is released.
    HMODULE hModule = LoadLibraryA(pszModule);
    if (hModule == nullptr) {
        return nullptr;
    }
    auto pfnCreate = reinterpret_cast<PFN_HOSTKIT_CREATE_OBJECT>(
        reinterpret_cast<void*>(GetProcAddress(hModule, "HostKitCreateObject")));
    auto pfnRelease = reinterpret_cast<PFN_HOSTKIT_RELEASE_OBJECT>(
        reinterpret_cast<void*>(GetProcAddress(hModule, "HostKitReleaseObject")));
    if (pfnCreate == nullptr || pfnRelease == nullptr) {
        FreeLibrary(hModule);
        return nullptr;  // the library makes no objects for us
    }
    void* pObject = pfnCreate(nType);
    if (pObject == nullptr) {
        FreeLibrary(hModule);
        return nullptr;  // a type the library does not know
    }
    EnterCriticalSection(&m_cs);
    m_objects[pObject] = Maker{hModule, pfnRelease};
    LeaveCriticalSection(&m_cs);
    return pObject;
}

int CObjectFactory::ReleaseInstance(void* pObject, int nReserved) {
    EnterCriticalSection(&m_cs);
    auto it = m_objects.find(pObject);
    if (it == m_objects.end()) {
        LeaveCriticalSection(&m_cs);
        return 0;  // not made here, or already released
    }
    Maker maker = it->second;
    m_objects.erase(it);
    LeaveCriticalSection(&m_cs);

    // Outside the lock: ending an object may wait for its own thread, which
    // may be inside a callback that creates or releases objects here.
    maker.pfnRelease(pObject);
    FreeLibrary(maker.hModule);
    return 1;
}
