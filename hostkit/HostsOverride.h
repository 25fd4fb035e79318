// Fixed answers for the resolver, given as hosts-file style text (the format
// is in HostKit.h). Names not listed are resolved for real.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

struct HostAnswer {
    enum Kind { ADDRESSES, NO_ADDRESS, FAILURE };
    Kind nKind;
    std::vector<ULONG> ips;  // network byte order, in the order listed
    int nError;
};

typedef std::map<std::string, HostAnswer> HostsTable;  // by lower-case name

// Parses the text into pTable; false for a malformed text.
bool ParseHostsOverride(const char* pszText, HostsTable* pTable);

// Replaces the override (null clears it); false leaves it unchanged.
bool SetHostsOverride(const char* pszText);
// The fixed answer for a name, if the override lists it.
bool FindHostsOverride(const char* pszName, HostAnswer* pAnswer);
void InitHostsOverride();
