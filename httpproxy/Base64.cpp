#include "httpproxy/Base64.h"

#include <climits>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes whole groups and the padded tail; pDst holds the encoded length.
size_t EncodeInto(const unsigned char* pSrc, size_t nSrcLen, char* pDst)
{
    size_t nOut = 0;
    size_t i = 0;
    for (; i + 3 <= nSrcLen; i += 3) {
        unsigned long v = (unsigned long)pSrc[i] << 16 | (unsigned long)pSrc[i + 1] << 8 | pSrc[i + 2];
        pDst[nOut++] = kAlphabet[(v >> 18) & 0x3F];
        pDst[nOut++] = kAlphabet[(v >> 12) & 0x3F];
        pDst[nOut++] = kAlphabet[(v >> 6) & 0x3F];
        pDst[nOut++] = kAlphabet[v & 0x3F];
    }
    size_t nLeft = nSrcLen - i;
    if (nLeft == 1) {
        unsigned long v = (unsigned long)pSrc[i] << 16;
        pDst[nOut++] = kAlphabet[(v >> 18) & 0x3F];
        pDst[nOut++] = kAlphabet[(v >> 12) & 0x3F];
        pDst[nOut++] = '=';
        pDst[nOut++] = '=';
    } else if (nLeft == 2) {
        unsigned long v = (unsigned long)pSrc[i] << 16 | (unsigned long)pSrc[i + 1] << 8;
        pDst[nOut++] = kAlphabet[(v >> 18) & 0x3F];
        pDst[nOut++] = kAlphabet[(v >> 12) & 0x3F];
        pDst[nOut++] = kAlphabet[(v >> 6) & 0x3F];
        pDst[nOut++] = '=';
    }
    return nOut;
}

// Decodes into pDst, which holds at least DecodedMax(nSrcLen) bytes.
size_t DecodeInto(const char* pSrc, size_t nSrcLen, unsigned char* pDst)
{
    size_t nOut = 0;
    unsigned long v = 0;
    int k = 0;
    for (size_t i = 0; i < nSrcLen; ++i) {
        int d = Base64Value((unsigned char)pSrc[i]);
        if (d < 0)
            continue;
        v = v << 6 | (unsigned long)d;
        if (++k == 4) {
            pDst[nOut++] = (unsigned char)(v >> 16);
            pDst[nOut++] = (unsigned char)(v >> 8);
            pDst[nOut++] = (unsigned char)v;
            v = 0;
            k = 0;
        }
    }
    // k values hold 6k bits: whole bytes first, highest first.
    if (k == 3) {
        pDst[nOut++] = (unsigned char)(v >> 10);
        pDst[nOut++] = (unsigned char)(v >> 2);
    } else if (k == 2) {
        pDst[nOut++] = (unsigned char)(v >> 4);
    }
    return nOut;
}

size_t DecodedMax(size_t nSrcLen)
{
    return nSrcLen / 4 * 3 + (nSrcLen % 4 == 3 ? 2 : nSrcLen % 4 == 2 ? 1 : 0);
}

} // namespace

int Base64Value(int c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int Base64EncodedLength(int nSrcLen)
{
    if (nSrcLen < 0 || nSrcLen / 3 > (INT_MAX - 4) / 4)
        return -1;
    return (nSrcLen + 2) / 3 * 4;
}

int Base64DecodedMaxLength(int nSrcLen)
{
    if (nSrcLen < 0)
        return -1;
    return (int)DecodedMax((size_t)nSrcLen);
}

int Base64Encode(const unsigned char* pSrc, int nSrcLen, char* pDst, int* pnDstLen)
{
    if (pSrc == nullptr || pDst == nullptr || pnDstLen == nullptr)
        return 0;
    if (Base64EncodedLength(nSrcLen) < 0)
        return 0;
    *pnDstLen = (int)EncodeInto(pSrc, (size_t)nSrcLen, pDst);
    return 1;
}

int Base64Decode(const char* pSrc, int nSrcLen, unsigned char* pDst, int* pnDstLen)
{
    if (pSrc == nullptr || pDst == nullptr || pnDstLen == nullptr)
        return 0;
    if (nSrcLen < 0)
        return 0;
    *pnDstLen = (int)DecodeInto(pSrc, (size_t)nSrcLen, pDst);
    return 1;
}
