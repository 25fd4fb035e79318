// Objhost.dll: the host's object factory and MemoryFactory.
#include "hostkit/HostKit.h"
#include "hostkit/MemoryFactory.h"
#include "hostkit/ObjectFactory.h"

namespace {

// Made at load and never destroyed: other libraries may still free blocks
// or release objects while the process shuts down.
CMemoryFactory* g_pMemoryFactory = nullptr;
CObjectFactory* g_pObjectFactory = nullptr;

}  // namespace

CMemoryFactory& TheMemoryFactory() { return *g_pMemoryFactory; }

CObjectFactory& TheObjectFactory() { return *g_pObjectFactory; }

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(hInstance);
        g_pMemoryFactory = new CMemoryFactory;
        g_pObjectFactory = new CObjectFactory;
    }
    return TRUE;
}

extern "C" {

void* __cdecl GetFactory(int nKind) {
    switch (nKind) {
    case KIND_OBJECT_FACTORY:
        return static_cast<IObjectFactory*>(&TheObjectFactory());
    case KIND_MEMORY_FACTORY:
        return static_cast<IMemoryFactory*>(&TheMemoryFactory());
    default:
        return nullptr;
    }
}

long __cdecl ObjhostLiveBlocks(void) { return TheMemoryFactory().LiveBlocks(); }

long __cdecl ObjhostLiveBytes(void) { return TheMemoryFactory().LiveBytes(); }

long __cdecl ObjhostBadFrees(void) { return TheMemoryFactory().BadFrees(); }

long __cdecl ObjhostAllocCount(void) { return TheMemoryFactory().AllocCount(); }

long __cdecl ObjhostOverruns(void) { return TheMemoryFactory().Overruns(); }

void __cdecl ObjhostFailAllocation(long nth) { TheMemoryFactory().FailAllocation(nth); }

void __cdecl ObjhostResetCounts(void) { TheMemoryFactory().ResetCounts(); }

}  // extern "C"
