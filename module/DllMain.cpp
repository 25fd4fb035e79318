#include <windows.h>

#include "module/ModuleEntry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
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
