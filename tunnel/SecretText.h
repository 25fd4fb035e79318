// A text that may hold a secret (credentials, a request that carries them,
// an NTLM token): its storage is taken without exceptions and wiped before
// it is given back, which std::string does not do. An append that cannot
// get memory fails, and the text stays failed until Clear.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "tunnel/FieldText.h"

class CSecretText {
public:
    CSecretText() : m_pData(nullptr), m_nSize(0), m_nCapacity(0), m_bFailed(false) {}
    ~CSecretText() { Free(); }
    CSecretText(const CSecretText&) = delete;
    CSecretText& operator=(const CSecretText&) = delete;

    bool Append(const char* p, size_t n)
    {
        if (m_bFailed || !Reserve(m_nSize + n)) {
            m_bFailed = true;
            return false;
        }
        if (n > 0) {
            std::memcpy(m_pData + m_nSize, p, n);
        }
        m_nSize += n;
        m_pData[m_nSize] = '\0';
        return true;
    }
    bool Append(const char* psz) { return Append(psz, std::strlen(psz)); }
    bool Append(char c) { return Append(&c, 1); }
    bool AppendDecimal(unsigned int n)
    {
        char sz[12];
        size_t i = sizeof(sz);
        do {
            sz[--i] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        return Append(sz + i, sizeof(sz) - i);
    }

    // Room for n bytes behind the text's end, to write into through
    // Tail(); Grow(n) then counts them in.
    bool ReserveMore(size_t n)
    {
        if (m_bFailed || !Reserve(m_nSize + n)) {
            m_bFailed = true;
            return false;
        }
        return true;
    }
    char* Tail() { return m_pData + m_nSize; }
    void Grow(size_t n)
    {
        m_nSize += n;
        m_pData[m_nSize] = '\0';
    }

    // Always a NUL-terminated text ("" when empty).
    const char* Data() const { return m_pData != nullptr ? m_pData : ""; }
    size_t Size() const { return m_nSize; }
    bool Empty() const { return m_nSize == 0; }
    bool Failed() const { return m_bFailed; }

    // Wipes the text and forgets a failure; the storage stays for reuse.
    void Clear()
    {
        if (m_pData != nullptr) {
            WipeBytes(m_pData, m_nCapacity);
        }
        m_nSize = 0;
        m_bFailed = false;
    }

private:
    bool Reserve(size_t nSize)
    {
        if (nSize + 1 <= m_nCapacity) {
            return true;
        }
        if (nSize + 1 < nSize) {
            return false;
        }
        size_t nCapacity = m_nCapacity < 256 ? 256 : m_nCapacity;
        while (nCapacity < nSize + 1) {
            if (nCapacity > static_cast<size_t>(-1) / 2) {
                return false;
            }
            nCapacity *= 2;
        }
        char* pData = new (std::nothrow) char[nCapacity];
        if (pData == nullptr) {
            return false;
        }
        if (m_pData != nullptr) {
            std::memcpy(pData, m_pData, m_nSize + 1);
        } else {
            pData[0] = '\0';
        }
        Free();
        m_pData = pData;
        m_nCapacity = nCapacity;
        return true;
    }

    void Free()
    {
        if (m_pData != nullptr) {
            WipeBytes(m_pData, m_nCapacity);
            delete[] m_pData;
        }
        m_pData = nullptr;
        m_nCapacity = 0;
    }

    char* m_pData;
    size_t m_nSize;
    size_t m_nCapacity;
    bool m_bFailed;
};
