#include <windows.h>

#include "module/ModuleEntry.h"

namespace {

// A thread's exception state is made at its first throw, with malloc. Made
// here for every thread that can reach the module, a throw later on while
// memory is gone is still caught (the exception objects themselves never
// need malloc: see ExceptionAlloc.cpp).
void MakeExceptionState()
{
    try {
        throw 0;
    } catch (...) {
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        MakeExceptionState();
        StrandModuleAttach();
        break;
    case DLL_THREAD_ATTACH:
        MakeExceptionState();
        break;
    case DLL_PROCESS_DETACH:
        StrandModuleDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
