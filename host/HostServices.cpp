/*
 * Finds the host's component getters by export name in modules that are already loaded, and caches
 * each component in its own global. No module is loaded here, so a getter returns null until the
 * host has loaded the library.
 */
#include "host/HostServices.h"

namespace {

// Written once from null to the component; a null answer is asked again.
template <typename T>
T* CachedComponent(T* volatile& pCache, const char* pszModule, const char* pszExport, bool bFactory, int nKind)
{
    // Exchanging null for null changes nothing; it serves as an atomic read with a full barrier.
    T* pCached = static_cast<T*>(InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&pCache), nullptr, nullptr));
    if (pCached != nullptr) {
        return pCached;
    }
    HMODULE hModule = GetModuleHandleA(pszModule);
    if (hModule == nullptr) {
        return nullptr;
    }
    FARPROC pfn = GetProcAddress(hModule, pszExport);
    if (pfn == nullptr) {
        return nullptr;
    }
    void* pComponent = bFactory ? reinterpret_cast<PFN_GET_FACTORY>(reinterpret_cast<void*>(pfn))(nKind)
                                : reinterpret_cast<PFN_GET_LOG>(reinterpret_cast<void*>(pfn))();
    if (pComponent != nullptr) {
        // Two threads may both get this far: the first pointer stored stays cached, while the
        // other thread still returns the one it received.
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&pCache), pComponent, nullptr);
    }
    return static_cast<T*>(pComponent);
}

IObjectFactory* volatile g_pObjectFactory = nullptr;
IMemoryFactory* volatile g_pMemoryFactory = nullptr;
ILogger* volatile g_pLogger = nullptr;

}  // namespace

IObjectFactory* GetObjectFactory()
{
    return CachedComponent(g_pObjectFactory, "Objhost.dll", "GetFactory", true, KIND_OBJECT_FACTORY);
}

IMemoryFactory* GetMemoryFactory()
{
    return CachedComponent(g_pMemoryFactory, "Objhost.dll", "GetFactory", true, KIND_MEMORY_FACTORY);
}

ILogger* GetLogger()
{
    return CachedComponent(g_pLogger, "Sundry.dll", "GetLog", false, 0);
}
