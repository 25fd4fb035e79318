// Case-blind ASCII comparisons for HTTP header names and tokens.
#pragma once

#include <cstddef>
#include <cstring>

inline char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsNoCase(const char* a, size_t nA, const char* b)
{
    size_t n = std::strlen(b);
    if (nA != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}
