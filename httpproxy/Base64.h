// Base64 of RFC 4648 section 4 (A-Z a-z 0-9 + /, "=" padding) for the
// Basic credentials and the NTLM tokens of the CONNECT exchange.
//
//   bytes   |   b0   |   b1   |   b2   |
//   bits    |76543210|76543210|76543210|
//   chars   |  c0  |  c1  |  c2  |  c3  |      one group: 3 bytes -> 4 chars
//
//   1 byte left:  c0 c1 "=="   (8 bits + 4 zero bits)
//   2 bytes left: c0 c1 c2 "=" (16 bits + 2 zero bits)
#pragma once

#include <cstddef>

// The value 0..63 of an alphabet character; -1 for any other byte ("=" too).
int Base64Value(int c);

// The number of characters Base64Encode writes for nSrcLen bytes
// (4 * nSrcLen / 3 rounded up); -1 when nSrcLen is negative or the count
// would not fit an int.
int Base64EncodedLength(int nSrcLen);

// An upper bound of the bytes Base64Decode writes for nSrcLen characters;
// -1 when nSrcLen is negative.
int Base64DecodedMaxLength(int nSrcLen);

// Writes the Base64 form of pSrc[0..nSrcLen) to pDst: exactly
// Base64EncodedLength(nSrcLen) characters, no line breaks, no NUL. pDst must
// hold that many. Returns 0 (and writes nothing) when a pointer is null or
// nSrcLen has no encoded length, else 1 with *pnDstLen = characters written.
int Base64Encode(const unsigned char* pSrc, int nSrcLen, char* pDst, int* pnDstLen);

// Decodes pSrc[0..nSrcLen) into pDst. Characters outside the alphabet ("=",
// CR, LF, blanks, bytes of 0x80 and above) are skipped, so "=" ends nothing;
// each group of four values gives three bytes, a last group of three or two
// values two or one byte, a lone last value none. pDst must hold
// Base64DecodedMaxLength(nSrcLen) bytes. Returns 0 when a pointer is null or
// nSrcLen is negative, else 1 with *pnDstLen = bytes written.
int Base64Decode(const char* pSrc, int nSrcLen, unsigned char* pDst, int* pnDstLen);
