// Host-side extras of our default host kit. Not part of Strand: a host (or
// a test) that wants them calls these exports of Objhost.dll and Sundry.dll.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// ---- Objhost.dll: MemoryFactory bookkeeping ----
// Blocks handed out by Alloc and not yet freed.
long __cdecl ObjhostLiveBlocks(void);
// Frees of a block that was already freed, or that Alloc never gave out.
long __cdecl ObjhostBadFrees(void);
// Total successful Alloc calls since load (or since ObjhostResetCounts).
long __cdecl ObjhostAllocCount(void);
// Make the Nth Alloc from now return null (1 = the next one); 0 turns it off.
void __cdecl ObjhostFailAllocation(long nth);
// Zero the bad-free and alloc counters (live blocks stay tracked).
void __cdecl ObjhostResetCounts(void);

// ---- Sundry.dll: logger and resolver settings ----
// Where log lines go: a file path (appended), or null for none.
void __cdecl SundrySetLogFile(const char* path);
// 1: lines also to stderr; 0: not.
void __cdecl SundrySetLogToStderr(int on);
// Calls SetLevel(level) on every switch attached under this name.
void __cdecl SundrySetSwitchLevel(const char* name, int level);
// Fixed answers for the resolver, hosts-file style, one entry a line:
//   ADDR NAME     NAME answers ADDR (several lines: several addresses, in order)
//   - NAME        NAME answers with no address at all
//   !CODE NAME    NAME fails with the error CODE (a decimal number)
// '#' starts a comment. Names compare case-insensitively. A name not listed
// is resolved for real. Replaces the previous override; null clears it.
// Returns 1, or 0 for a malformed text (the override is then unchanged).
int __cdecl SundrySetHostsOverride(const char* text);
// Lookups answered since load (successes and failures alike).
long __cdecl SundryLookupCount(void);
// What the resolver's Lookup returns for a lookup it has started (1 at load).
// The answer still comes through the handler whatever the value.
void __cdecl SundrySetLookupResult(int nResult);
// Drops every attached switch (levels set by name stay, and reach switches
// attached later). The logger is not told when a switch's owner ends, so a
// host calls this once those owners are gone, before setting levels again.
void __cdecl SundryForgetSwitches(void);

// ---- Objhost.dll: more MemoryFactory bookkeeping ----
// Frees of a block whose guard bytes past its end were overwritten (zeroed
// by ObjhostResetCounts as well).
long __cdecl ObjhostOverruns(void);
// Bytes in the blocks handed out by Alloc and not yet freed.
long __cdecl ObjhostLiveBytes(void);

// ---- Libraries whose objects Objhost's object factory makes ----
// CreateInstance(0, "X.dll", type) calls HostKitCreateObject(type) of X.dll
// (found loaded, or loaded); ReleaseInstance hands the object back to
// HostKitReleaseObject of the same library. Sundry.dll makes the resolver
// (OBJTYPE_HOST_RESOLVER) this way.
void* __cdecl HostKitCreateObject(unsigned int nType);
int __cdecl HostKitReleaseObject(void* pObject);
typedef void* (__cdecl* PFN_HOSTKIT_CREATE_OBJECT)(unsigned int nType);
typedef int (__cdecl* PFN_HOSTKIT_RELEASE_OBJECT)(void* pObject);

#ifdef __cplusplus
}
#endif
