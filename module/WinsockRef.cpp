/*
 * Counts references under one lock, so the first constructor starts Winsock and the destructor
 * that brings the count to 0 cleans it up.
 */
#include "module/WinsockRef.h"

#include <winsock2.h>

LONG g_nWinsockRefCount = 0;
CRITICAL_SECTION g_csWinsock;

CWinsockRef::CWinsockRef()
{
    EnterCriticalSection(&g_csWinsock);
    ++g_nWinsockRefCount;
    if (g_nWinsockRefCount == 1) {
        WSADATA wsaData;
        // 0x0202 asks for version 2.2; if that fails, 1.1 is tried.
        if (WSAStartup(0x0202, &wsaData) != 0) {
            WSAStartup(0x0101, &wsaData);
        }
    }
    LeaveCriticalSection(&g_csWinsock);
}

CWinsockRef::~CWinsockRef()
{
    EnterCriticalSection(&g_csWinsock);
    --g_nWinsockRefCount;
    if (g_nWinsockRefCount == 0) {
        WSACleanup();
    }
    LeaveCriticalSection(&g_csWinsock);
}
