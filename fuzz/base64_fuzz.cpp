// Base64 against any bytes: encode and decode through the raw interface
// into exact-size storage (a write past the counted size is caught), the
// sized-to-fit forms agree, and every byte string comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "httpproxy/Base64.h"
#include "tests/native/HttpProxyText.h"

namespace {

void Check(bool bOk)
{
    if (!bOk)
        std::abort();
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize > 1 << 20)
        return 0;
    int nLen = (int)nSize;

    // Encode the input as bytes.
    int nEncLen = Base64EncodedLength(nLen);
    Check(nEncLen >= 0 && nEncLen % 4 == 0 && (size_t)nEncLen == (nSize + 2) / 3 * 4);
    std::unique_ptr<char[]> enc(new char[nEncLen ? nEncLen : 1]);
    int nWritten = -1;
    Check(Base64Encode(pData, nLen, enc.get(), &nWritten) == 1);
    Check(nWritten == nEncLen);
    std::string strEnc(enc.get(), (size_t)nWritten);
    Check(strEnc == Base64EncodeText(pData, nSize));
    size_t nPad = nSize % 3 == 1 ? 2 : nSize % 3 == 2 ? 1 : 0;
    for (size_t i = 0; i < strEnc.size(); ++i) {
        bool bPadPlace = i + nPad >= strEnc.size();
        Check(bPadPlace ? strEnc[i] == '=' : Base64Value((unsigned char)strEnc[i]) >= 0);
    }

    // And back.
    std::vector<unsigned char> back = Base64DecodeBytes(strEnc.data(), strEnc.size());
    Check(back.size() == nSize && (nSize == 0 || std::memcmp(back.data(), pData, nSize) == 0));

    // Decode the input as text.
    int nMax = Base64DecodedMaxLength(nLen);
    Check(nMax >= 0);
    std::unique_ptr<unsigned char[]> dec(new unsigned char[nMax ? nMax : 1]);
    int nDecLen = -1;
    Check(Base64Decode(reinterpret_cast<const char*>(pData), nLen, dec.get(), &nDecLen) == 1);
    Check(nDecLen >= 0 && nDecLen <= nMax);
    std::vector<unsigned char> decoded = Base64DecodeBytes(reinterpret_cast<const char*>(pData), nSize);
    Check(decoded.size() == (size_t)nDecLen && (nDecLen == 0 || std::memcmp(decoded.data(), dec.get(), (size_t)nDecLen) == 0));

    // Only alphabet characters count, each six bits, whole bytes only.
    std::string strValues;
    for (size_t i = 0; i < nSize; ++i) {
        int v = Base64Value(pData[i]);
        Check(v >= -1 && v <= 63);
        if (v >= 0) {
            Check(kAlphabet[v] == (char)pData[i]);
            strValues += (char)pData[i];
        }
    }
    Check((size_t)nDecLen == strValues.size() * 6 / 8);
    Check(Base64DecodeBytes(strValues.data(), strValues.size()) == decoded);
    return 0;
}
