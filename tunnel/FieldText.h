// Texts in fixed-width fields (the proxy record, the target host), and the
// wiping of secrets. No Windows header: the pure parts use it too.
#pragma once

#include <cstddef>
#include <cstring>

// The length of the NUL-terminated text at the start of a field of nWidth
// bytes, or nWidth when the NUL is missing: nothing behind the field is read.
inline size_t FieldTextLength(const char* pszField, size_t nWidth)
{
    const void* pNul = std::memchr(pszField, '\0', nWidth);
    return pNul != nullptr ? static_cast<size_t>(static_cast<const char*>(pNul) - pszField) : nWidth;
}

// True when the text ends (its NUL stands) inside its field.
inline bool TextEndsInField(const char* pszField, size_t nWidth)
{
    return pszField != nullptr && FieldTextLength(pszField, nWidth) < nWidth;
}

// Overwrites memory that held a secret; the compiler may not drop these
// stores as it may a memset of memory about to be freed.
inline void WipeBytes(void* p, size_t n)
{
    volatile unsigned char* pBytes = static_cast<volatile unsigned char*>(p);
    while (n-- > 0) {
        *pBytes++ = 0;
    }
}
