// NTLM challenge and Negotiate token extraction and the trace mask against
// any reply text: no read past the chunk, the challenge decoded whole, the
// token a clean cut of the text, and neither ever shown by a trace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "httpproxy/Base64.h"
#include "httpproxy/ConnectRequest.h"
#include "httpproxy/ProxyReply.h"
#include "tests/native/HttpProxyText.h"

namespace {

void Check(bool bOk)
{
    if (!bOk)
        std::abort();
}

const char kHeader[] = "Proxy-Authenticate: NTLM ";

} // namespace

// The Negotiate token: a run of the text (up to its NUL) after the word
// Negotiate, holding no blank, tab, comma, CR or LF and ending before one
// (or at the text's end), and masked by a trace, every byte.
void CheckNegotiateToken(const char* p, size_t nSize)
{
    size_t nStart = 0, nLength = 0;
    bool bFound = FindNegotiateToken(p, nSize, &nStart, &nLength);
    CSecretText token;
    Check(ExtractNegotiateToken(p, nSize, token) == bFound);
    if (!bFound) {
        Check(token.Empty() && nStart == 0 && nLength == 0);
        return;
    }
    size_t nText = strnlen(p, nSize);
    Check(nLength > 0 && nStart + nLength <= nText);
    Check(token.Size() == nLength && std::memcmp(token.Data(), p + nStart, nLength) == 0);
    for (size_t i = nStart; i < nStart + nLength; ++i)
        Check(std::strchr(" \t,\r\n", p[i]) == nullptr);
    if (nStart + nLength < nText)
        Check(std::strchr(" \t,\r\n", p[nStart + nLength]) != nullptr);
    size_t nWord = nStart;
    while (nWord > 0 && (p[nWord - 1] == ' ' || p[nWord - 1] == '\t'))
        --nWord;
    Check(nWord >= 9 && nWord < nStart);
    static const char kWord[] = "negotiate";
    for (size_t i = 0; i < 9; ++i)
        Check((p[nWord - 9 + i] | 0x20) == kWord[i]);
    CAuthValueMask mask;
    for (size_t i = 0; i < nStart + nLength; ++i) {
        bool bMasked = mask.IsMasked(p[i]);
        if (i >= nStart)
            Check(bMasked);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    std::unique_ptr<char[]> chunk(new char[nSize ? nSize : 1]);
    std::memcpy(chunk.get(), pData, nSize);
    const char* p = chunk.get();

    CheckNegotiateToken(p, nSize);

    std::string strChallenge;
    bool bFound = FindNtlmChallengeText(p, nSize, strChallenge);
    CSecretText challenge;
    Check(ExtractNtlmChallenge(p, nSize, challenge) == bFound);

    std::string strMasked = MaskAuthValuesText(p, nSize);
    Check(strMasked.find('\0') == std::string::npos);

    if (!bFound) {
        Check(challenge.Empty() && strChallenge.empty());
        return 0;
    }

    // The challenge is a run of the text itself, right after the header.
    size_t nText = strnlen(p, nSize);
    std::string text(p, nText);
    size_t nAt = text.find(kHeader);
    Check(nAt != std::string::npos);
    size_t nStart = nAt + sizeof(kHeader) - 1;
    Check(text.compare(nStart, strChallenge.size(), strChallenge) == 0);
    Check(nStart + strChallenge.size() < nText);
    char cEnd = text[nStart + strChallenge.size()];
    Check(cEnd == ' ' || cEnd == '\r' || cEnd == '\n');
    Check(strChallenge.find_first_of(" \r\n") == std::string::npos);

    // Decoded whole: six bits per alphabet character, whole bytes only.
    size_t nValues = 0;
    for (char c : strChallenge)
        nValues += Base64Value((unsigned char)c) >= 0;
    Check(challenge.Size() == nValues * 6 / 8);
    std::vector<unsigned char> decoded = Base64DecodeBytes(strChallenge.data(), strChallenge.size());
    Check(decoded.size() == challenge.Size() &&
          (decoded.empty() || std::memcmp(decoded.data(), challenge.Data(), decoded.size()) == 0));

    // On a header line of its own, every byte of the challenge is masked.
    if (nAt == 0 || text[nAt - 1] == '\n') {
        CAuthValueMask mask;
        for (size_t i = 0; i < nStart + strChallenge.size(); ++i) {
            bool bMasked = mask.IsMasked(text[i]);
            if (i >= nStart)
                Check(bMasked);
            else if (i >= nAt)
                Check(!bMasked);
        }
    }
    return 0;
}
