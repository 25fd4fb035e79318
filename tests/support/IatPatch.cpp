/*
 * Swaps one pointer in a loaded module's import address table and puts it back when the patch
 * object dies. The constructor walks the mapped PE headers to the slot, saves what it held and
 * writes the replacement; the destructor writes the saved pointer back. When no slot is found, the
 * slot pointer stays null and both writes are skipped.
 */
#include "tests/support/IatPatch.h"

#include <string.h>

namespace strandtest {

namespace {

void** FindImportSlot(HMODULE hModule, const char* pszDll, const char* pszFunction)
{
    BYTE* pBase = reinterpret_cast<BYTE*>(hModule);
    if (pBase == nullptr) {
        return nullptr;
    }
    auto* pDos = reinterpret_cast<IMAGE_DOS_HEADER*>(pBase);
    auto* pNt = reinterpret_cast<IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) {
        return nullptr;
    }
    for (auto* pDesc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress); pDesc->Name != 0;
         ++pDesc) {
        if (_stricmp(reinterpret_cast<const char*>(pBase + pDesc->Name), pszDll) != 0) {
            continue;
        }
        // The name table (OriginalFirstThunk) says which slot of the
        // address table (FirstThunk) is which import.
        DWORD nNames = pDesc->OriginalFirstThunk != 0 ? pDesc->OriginalFirstThunk : pDesc->FirstThunk;
        auto* pName = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + nNames);
        auto* pAddr = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pDesc->FirstThunk);
        // The two tables run in parallel and a zero entry ends the name table, so both pointers
        // must advance together, past skipped entries too.
        for (; pName->u1.AddressOfData != 0; ++pName, ++pAddr) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(pName->u1.Ordinal)) {
                continue;
            }
            auto* pByName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(pBase + pName->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char*>(pByName->Name), pszFunction) == 0) {
                return reinterpret_cast<void**>(&pAddr->u1.Function);
            }
        }
    }
    return nullptr;
}

void WriteSlot(void** pSlot, void* pValue)
{
    DWORD dwOld = 0;
    // The table may lie on a read-only page, so it is made writable for the exchange and then
    // given its old protection again.
    VirtualProtect(pSlot, sizeof(void*), PAGE_READWRITE, &dwOld);
    InterlockedExchangePointer(pSlot, pValue);
    VirtualProtect(pSlot, sizeof(void*), dwOld, &dwOld);
}

}  // namespace

IatPatch::IatPatch(HMODULE hModule, const char* pszDll, const char* pszFunction, void* pReplacement)
{
    m_pSlot = FindImportSlot(hModule, pszDll, pszFunction);
    if (m_pSlot != nullptr) {
        m_pOriginal = *m_pSlot;
        WriteSlot(m_pSlot, pReplacement);
    }
}

IatPatch::~IatPatch()
{
    if (m_pSlot != nullptr) {
        WriteSlot(m_pSlot, m_pOriginal);
    }
}

}  // namespace strandtest
