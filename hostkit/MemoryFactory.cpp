#include "hostkit/MemoryFactory.h"

#include <stdio.h>
#include <string.h>

namespace {

// Bytes written past every block's end and checked again at Free.
const unsigned int GUARD_BYTES = 8;
const unsigned char GUARD_FILL = 0xFD;
// Fresh blocks are not zeroed, and freed ones are overwritten, so that code
// reading what it never wrote or what it already freed sees noise.
const unsigned char FRESH_FILL = 0xCD;
const unsigned char FREED_FILL = 0xDD;
const size_t QUARANTINE_BLOCKS = 4096;
const size_t QUARANTINE_BYTES = 16u << 20;

class CLock {
public:
    explicit CLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
    ~CLock() { LeaveCriticalSection(&m_cs); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    CRITICAL_SECTION& m_cs;
};

void Complain(const char* pszWhat, void* pBlock) {
    fprintf(stderr, "Objhost: MemoryFactory::Free: %s %p\n", pszWhat, pBlock);
    fflush(stderr);
}

}  // namespace

CMemoryFactory::CMemoryFactory()
    : m_nQuarantineBytes(0), m_nAllocCount(0), m_nBadFrees(0), m_nOverruns(0), m_nFailCountdown(0) {
    InitializeCriticalSection(&m_cs);
}

int CMemoryFactory::Initialize() { return 1; }

int CMemoryFactory::Reserved1() { return 0; }

void* CMemoryFactory::Alloc(void* pOwner, unsigned int nBytes) {
    {
        CLock lock(m_cs);
        if (m_nFailCountdown > 0 && --m_nFailCountdown == 0) {
            return nullptr;  // the allocation the host asked to fail
        }
    }
    if (nBytes > 0x7FFFFFFFu - GUARD_BYTES) {
        return nullptr;
    }
    unsigned char* pBlock = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, nBytes + GUARD_BYTES));
    if (pBlock == nullptr) {
        return nullptr;
    }
    memset(pBlock, FRESH_FILL, nBytes);
    memset(pBlock + nBytes, GUARD_FILL, GUARD_BYTES);

    CLock lock(m_cs);
    m_liveBlocks[pBlock] = BlockInfo{pOwner, nBytes};
    m_nLiveBytes += static_cast<long>(nBytes);
    ++m_nAllocCount;
    return pBlock;
}

int CMemoryFactory::Free(void* pBlock) {
    if (pBlock == nullptr) {
        return 0;  // like free(NULL): nothing to do, and no fault
    }
    unsigned int nBytes = 0;
    {
        CLock lock(m_cs);
        auto it = m_liveBlocks.find(pBlock);
        if (it == m_liveBlocks.end()) {
            // Never read or release the pointer: it is not ours, or not anymore.
            ++m_nBadFrees;
            bool bDouble = m_quarantined.count(pBlock) != 0;
            Complain(bDouble ? "block freed twice" : "block it never gave out", pBlock);
            return 0;
        }
        nBytes = it->second.nBytes;
        m_nLiveBytes -= static_cast<long>(nBytes);
        m_liveBlocks.erase(it);
    }

    const unsigned char* pGuard = static_cast<unsigned char*>(pBlock) + nBytes;
    bool bOverrun = false;
    for (unsigned int i = 0; i < GUARD_BYTES; ++i) {
        bOverrun = bOverrun || pGuard[i] != GUARD_FILL;
    }
    if (bOverrun) {
        InterlockedIncrement(&m_nOverruns);
        Complain("block written past its end", pBlock);
    }
    memset(pBlock, FREED_FILL, nBytes);

    CLock lock(m_cs);
    Quarantine(pBlock, nBytes);
    return 1;
}

void CMemoryFactory::Quarantine(void* pBlock, unsigned int nBytes) {
    m_quarantine.emplace_back(pBlock, nBytes);
    m_quarantined.insert(pBlock);
    m_nQuarantineBytes += nBytes;
    while (m_quarantine.size() > QUARANTINE_BLOCKS || m_nQuarantineBytes > QUARANTINE_BYTES) {
        std::pair<void*, unsigned int> oldest = m_quarantine.front();
        m_quarantine.pop_front();
        m_quarantined.erase(oldest.first);
        m_nQuarantineBytes -= oldest.second;
        HeapFree(GetProcessHeap(), 0, oldest.first);
    }
}

long CMemoryFactory::LiveBlocks() {
    CLock lock(m_cs);
    return static_cast<long>(m_liveBlocks.size());
}

long CMemoryFactory::LiveBytes() {
    CLock lock(m_cs);
    return m_nLiveBytes;
}

long CMemoryFactory::BadFrees() {
    CLock lock(m_cs);
    return m_nBadFrees;
}

long CMemoryFactory::AllocCount() {
    CLock lock(m_cs);
    return m_nAllocCount;
}

long CMemoryFactory::Overruns() { return InterlockedCompareExchange(&m_nOverruns, 0, 0); }

void CMemoryFactory::FailAllocation(long nNth) {
    CLock lock(m_cs);
    m_nFailCountdown = nNth > 0 ? nNth : 0;
}

void CMemoryFactory::ResetCounts() {
    CLock lock(m_cs);
    m_nBadFrees = 0;
    m_nAllocCount = 0;
    InterlockedExchange(&m_nOverruns, 0);
}
