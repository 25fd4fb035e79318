// std::string and std::vector forms of the HTTP tunnel's pure functions,
// for the tests and fuzzers only: the module itself holds no throwing
// container.
#pragma once

#include <string>
#include <vector>

#include "httpproxy/Base64.h"
#include "httpproxy/ConnectRequest.h"
#include "httpproxy/ProxyReply.h"

inline std::string Base64EncodeText(const void* pSrc, size_t nSrcLen)
{
    // Base64EncodedLength gives the exact count, padding included, so the text needs no trimming:
    // 4 bytes make 8 characters.
    std::string out(static_cast<size_t>(Base64EncodedLength(static_cast<int>(nSrcLen))), '\0');
    static const unsigned char kNone = 0;
    // For length 0 the source becomes a static byte, so a null pSrc does not reach the encoder.
    const unsigned char* p = nSrcLen > 0 ? static_cast<const unsigned char*>(pSrc) : &kNone;
    int n = 0;
    Base64Encode(p, static_cast<int>(nSrcLen), out.empty() ? nullptr : &out[0], &n);
    return out;
}

inline std::vector<unsigned char> Base64DecodeBytes(const char* pSrc, size_t nSrcLen)
{
    // The extra byte keeps data() non-null for an empty input. The length is an upper bound, so
    // the vector is cut afterwards to the n bytes written.
    std::vector<unsigned char> out(static_cast<size_t>(Base64DecodedMaxLength(static_cast<int>(nSrcLen))) + 1);
    int n = 0;
    Base64Decode(nSrcLen > 0 ? pSrc : "", static_cast<int>(nSrcLen), out.data(), &n);
    out.resize(static_cast<size_t>(n));
    return out;
}

// The whole masked text, however long.
inline std::string MaskAuthValuesText(const char* pText, size_t nLen)
{
    // A value of one character grows to "***", so three times the input is room enough, and the
    // added 1 keeps the buffer from being empty.
    std::vector<char> out(nLen * 3 + 1);
    size_t n = MaskAuthValues(pText, nLen, out.data(), out.size());
    return std::string(out.data(), n);
}
inline std::string MaskAuthValuesText(const std::string& text)
{
    return MaskAuthValuesText(text.data(), text.size());
}

inline bool FindNtlmChallengeText(const char* pData, size_t nLen, std::string& challenge)
{
    size_t nStart = 0, nLength = 0;
    // Cleared before the search, so a miss leaves an empty challenge and no earlier text. On a hit
    // the start is an offset from pData.
    challenge.clear();
    if (!FindNtlmChallenge(pData, nLen, &nStart, &nLength))
        return false;
    challenge.assign(pData + nStart, nLength);
    return true;
}

inline std::string HeaderText(const CProxyReplyReader& reader)
{
    return std::string(reader.HeaderData(), reader.HeaderSize());
}

inline std::string TraceText(const CProxyReplyReader& reader)
{
    return std::string(reader.TraceText(), reader.TraceLength());
}
