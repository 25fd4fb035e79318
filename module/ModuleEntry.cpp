#include "module/ModuleEntry.h"

#include "module/WinsockRef.h"
#include "netclient/ClientRegistry.h"

void StrandModuleAttach()
{
    InitializeCriticalSection(&g_csWinsock);
    InitializeCriticalSection(&g_csClientList);
}

void StrandModuleDetach()
{
    DeleteCriticalSection(&g_csWinsock);
    DeleteCriticalSection(&g_csClientList);
}
