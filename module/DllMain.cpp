#include <windows.h>

#include "module/ModuleEntry.h"

// The module is built without exceptions: a throw anywhere in it could end
// a host that runs out of memory (the runtime allocates a thread's
// exception state with malloc and aborts when it cannot).
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#error "Strand.dll is built with -fno-exceptions"
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        // Nothing happens per thread: no thread start or end of the host's
        // has to run through here, nor can it fail here.
        DisableThreadLibraryCalls(hInstance);
        StrandModuleAttach();
        break;
    case DLL_PROCESS_DETACH:
        StrandModuleDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
