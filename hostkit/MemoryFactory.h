// Objhost's MemoryFactory: heap blocks with their bookkeeping, so that a host
// (or a test) can see leaks, double frees, frees of foreign pointers and
// overruns, and can make one chosen allocation fail.
#pragma once

#include "host/HostInterfaces.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>

class CMemoryFactory : public IMemoryFactory {
public:
    CMemoryFactory();

    int Initialize() override;
    int Reserved1() override;
    void* Alloc(void* pOwner, unsigned int nBytes) override;
    int Free(void* pBlock) override;

    long LiveBlocks();
    long LiveBytes();
    long BadFrees();
    long AllocCount();
    long Overruns();
    void FailAllocation(long nNth);
    void ResetCounts();

private:
    struct BlockInfo {
        void* pOwner;
        unsigned int nBytes;
    };

    void Quarantine(void* pBlock, unsigned int nBytes);

    CRITICAL_SECTION m_cs;
    std::unordered_map<void*, BlockInfo> m_liveBlocks;
    // Freed blocks are held back a while before the heap gets them, so that
    // a second free of one is recognised instead of hitting a reused address.
    std::deque<std::pair<void*, unsigned int>> m_quarantine;
    std::unordered_set<void*> m_quarantined;
    size_t m_nQuarantineBytes;
    long m_nAllocCount;
    long m_nLiveBytes = 0;
    long m_nBadFrees;
    long m_nOverruns;
    long m_nFailCountdown;  // 0: off; otherwise the Alloc call that fails
};

CMemoryFactory& TheMemoryFactory();
