// Tables of the host's sibling libraries (Objhost.dll, Sundry.dll) as the
// module calls them. Slots the module never calls are placeholders that
// keep the called ones at their numbers.
#pragma once

#include <windows.h>

enum {
    KIND_OBJECT_FACTORY = 5,
    KIND_MEMORY_FACTORY = 8,
};

enum : unsigned int { OBJTYPE_HOST_RESOLVER = 0x4009001 };

class IObjectFactory {
public:
    virtual int Initialize() = 0;                                                         // 0
    virtual int Reserved1() = 0;                                                          // 1
    virtual void* CreateInstance(int nReserved, const char* pszModule, unsigned int nType) = 0;  // 2
    virtual int ReleaseInstance(void* pObject, int nReserved) = 0;                       // 3
};

class IMemoryFactory {
public:
    virtual int Initialize() = 0;                                    // 0
    virtual int Reserved1() = 0;                                     // 1
    virtual void* Alloc(void* pOwner, unsigned int nBytes) = 0;      // 2
    virtual int Free(void* pBlock) = 0;                              // 3
};

class ILogSwitch {
public:
    virtual int SetLevel(int nLevel) = 0;  // 0
};

class ILogger {
public:
    virtual unsigned int RegisterName(const char* pszName) = 0;                                          // 0
    virtual int Reserved1() = 0;                                                                         // 1
    virtual int Write(unsigned int nHandle, const char* pszModule, const char* pszLine, int nLevel) = 0;  // 2
    virtual int AttachSwitch(unsigned int nHandle, ILogSwitch* pSwitch) = 0;                             // 3
};

class IHostLookupHandler {
public:
    virtual int Initialize() = 0;                                           // 0
    virtual int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) = 0;     // 1
    virtual int OnHostLookupFail(int nError) = 0;                           // 2
    virtual ~IHostLookupHandler() {}                                        // 3
};

// The resolver object starts with IHostResolver; its IHostResolverEvents
// table pointer follows directly after the first.
class IHostResolver {
public:
    virtual int Initialize() = 0;                    // 0
    virtual int Reserved1() = 0;                     // 1
    virtual int Reserved2() = 0;                     // 2
    virtual int Lookup(const char* pszHost) = 0;     // 3
};

class IHostResolverEvents {
public:
    virtual int SetLookupHandler(IHostLookupHandler* pHandler, int nReserved) = 0;  // 0
};

typedef void* (__cdecl* PFN_GET_FACTORY)(int nKind);
typedef void* (__cdecl* PFN_GET_LOG)();
