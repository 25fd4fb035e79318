// Replaces one import of a loaded module in its import address table, for
// as long as the patch object lives: the way to make the DLL's own calls to
// the C runtime or to user32 fail on demand while everything else is real.
#pragma once

#include <windows.h>

namespace strandtest {

class IatPatch {
public:
    // Finds the import pszFunction from the library pszDll (case-blind) in
    // hModule's import table and points it at pReplacement.
    IatPatch(HMODULE hModule, const char* pszDll, const char* pszFunction, void* pReplacement);
    ~IatPatch();
    IatPatch(const IatPatch&) = delete;
    IatPatch& operator=(const IatPatch&) = delete;

    bool Applied() const { return m_pSlot != nullptr; }
    // What the slot held before: the real function, to call through.
    void* Original() const { return m_pOriginal; }

private:
    void** m_pSlot = nullptr;
    void* m_pOriginal = nullptr;
};

}  // namespace strandtest
