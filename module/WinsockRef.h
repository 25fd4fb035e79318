#pragma once

#include <windows.h>

// Keeps Windows Sockets started while any socket object lives.
class CWinsockRef {
public:
    CWinsockRef();
    virtual ~CWinsockRef();
};

extern LONG g_nWinsockRefCount;
extern CRITICAL_SECTION g_csWinsock;
