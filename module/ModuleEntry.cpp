/*
 * Creates the locks that the Winsock count and the client list enter unchecked, so attach must
 * precede any socket object.
 */
#include "module/ModuleEntry.h"

#include "module/WinsockRef.h"
#include "netclient/ClientRegistry.h"
#include "netclient/IoGroup.h"

void StrandModuleAttach()
{
    InitializeCriticalSection(&g_csWinsock);
    InitializeCriticalSection(&g_csClientList);
    IoPoolAttach();
}

void StrandModuleDetach()
{
    DeleteCriticalSection(&g_csWinsock);
    DeleteCriticalSection(&g_csClientList);
    IoPoolDetach();
}
