// Where this module's exception objects live. libstdc++ takes them from
// malloc and, when malloc fails, from an emergency pool whose lock is a
// thread-library mutex that allocates on first use: with memory gone, that
// lock threw in turn and the throw recursed until the stack overflowed,
// whatever catch was waiting. Here the fallback is a few fixed slots taken
// with an interlocked exchange: no lock, no allocation.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// The runtime keeps its own header just below the object it is handed;
// this is more room than that header needs on this target.
constexpr size_t kHeaderRoom = 256;
constexpr size_t kSlotSize = 1024;
constexpr int kSlots = 16;

alignas(16) char g_slots[kSlots][kSlotSize];
volatile LONG g_slotUsed[kSlots];

void* Take(size_t nSize)
{
    void* p = malloc(nSize);
    if (p != nullptr || nSize > kSlotSize) {
        return p;
    }
    for (int i = 0; i < kSlots; ++i) {
        if (InterlockedCompareExchange(&g_slotUsed[i], 1, 0) == 0) {
            return g_slots[i];
        }
    }
    return nullptr;
}

void Give(void* p)
{
    char* c = static_cast<char*>(p);
    char* first = &g_slots[0][0];
    if (c >= first && c < first + sizeof(g_slots)) {
        InterlockedExchange(&g_slotUsed[(c - first) / kSlotSize], 0);
        return;
    }
    free(p);
}

}  // namespace

extern "C" void* __cxa_allocate_exception(size_t nThrownSize) noexcept
{
    char* p = static_cast<char*>(Take(nThrownSize + kHeaderRoom));
    if (p == nullptr) {
        std::terminate();  // as the runtime does when its pool is spent
    }
    memset(p, 0, kHeaderRoom);
    return p + kHeaderRoom;
}

extern "C" void __cxa_free_exception(void* pObject) noexcept
{
    Give(static_cast<char*>(pObject) - kHeaderRoom);
}

extern "C" void* __cxa_allocate_dependent_exception() noexcept
{
    void* p = Take(kHeaderRoom);
    if (p == nullptr) {
        std::terminate();
    }
    memset(p, 0, kHeaderRoom);
    return p;
}

extern "C" void __cxa_free_dependent_exception(void* p) noexcept
{
    Give(p);
}
