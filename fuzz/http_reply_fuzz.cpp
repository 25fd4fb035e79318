// The reply judge and the incremental reply reader against any bytes, cut
// into chunks at random: the reader must see the same replies, refusals and
// target bytes whatever the cuts, and never read past a chunk.
//
// Input: 4 bytes seeding the cuts, then the bytes the proxy sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "httpproxy/ProxyReply.h"
#include "tests/native/HttpProxyText.h"

namespace {

struct Outcome {
    std::vector<int> statuses;
    std::vector<std::string> headers;
    std::string delivered;
    bool refused = false;
};

void Check(bool bOk)
{
    if (!bOk)
        std::abort();
}

// Each chunk in storage of its exact size, so a read past it is caught.
Outcome Drive(const uint8_t* pData, size_t nSize, uint32_t nSeed)
{
    Outcome out;
    CProxyReplyReader reader;
    bool bOpen = false;
    size_t nPos = 0;
    do {
        size_t nChunk = nSize - nPos;
        if (nSeed != 0) {
            nSeed = nSeed * 1103515245u + 12345u;
            // Mostly small cuts, now and then a large one.
            size_t nMax = (nSeed >> 28) < 2 ? 4096 : (nSeed >> 28) < 8 ? 16 : 3;
            size_t nWant = (nSeed >> 8) % (nMax + 1);
            if (nWant < nChunk)
                nChunk = nWant;
        }
        std::unique_ptr<char[]> chunk(new char[nChunk ? nChunk : 1]);
        std::memcpy(chunk.get(), pData + nPos, nChunk);
        nPos += nChunk;
        if (bOpen) {
            out.delivered.append(chunk.get(), nChunk);
            continue;
        }
        const char* p = chunk.get();
        size_t n = nChunk;
        for (;;) {
            CProxyReplyReader::Result r = reader.Feed(p, n);
            const std::string trace = TraceText(reader);
            Check(trace.size() <= 1023 && trace.find('\0') == std::string::npos);
            Check(r != CProxyReplyReader::READ_NO_MEMORY);
            if (r == CProxyReplyReader::READ_REFUSED) {
                out.refused = true;
                return out;
            }
            if (r == CProxyReplyReader::READ_NEED_MORE)
                break;
            const std::string header = HeaderText(reader);
            Check(header.size() <= CProxyReplyReader::MAX_HEADER_BLOCK);
            Check(!header.empty() && header.back() == '\n');
            Check(header.find('\0') == std::string::npos);
            Check(reader.StatusCode() == ParseStatusCode(header.data(), header.size()));
            Check(reader.LeftoverOffset() + reader.LeftoverLength() == n);
            out.statuses.push_back(reader.StatusCode());
            out.headers.push_back(header);
            CSecretText challenge;
            ExtractNtlmChallenge(header.data(), header.size(), challenge);
            if (JudgeReply(AUTH_NTLM, AUTH_NTLM_STEP1, reader.StatusCode()) == REPLY_ACCEPTED) {
                bOpen = true;
                out.delivered.append(p + reader.LeftoverOffset(), reader.LeftoverLength());
                break;
            }
            if (!reader.NextReply()) {
                out.refused = true;
                return out;
            }
            p += reader.LeftoverOffset();
            n = reader.LeftoverLength();
        }
    } while (nPos < nSize);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 4)
        return 0;
    uint32_t nSeed = (uint32_t)pData[0] | (uint32_t)pData[1] << 8 | (uint32_t)pData[2] << 16 | (uint32_t)pData[3] << 24;
    pData += 4;
    nSize -= 4;

    // The one-chunk judges on the raw bytes.
    {
        std::unique_ptr<char[]> chunk(new char[nSize ? nSize : 1]);
        std::memcpy(chunk.get(), pData, nSize);
        int nCode = ParseStatusCode(chunk.get(), nSize);
        Check(nCode >= 0);
        Check(IsValidOK(chunk.get(), nSize) == (nCode == 200 ? 1 : 0));
        for (int iMethod = AUTH_UNKNOWN; iMethod <= AUTH_NTLM; ++iMethod)
            for (int iStep = AUTH_NTLM_NOSTEP; iStep <= AUTH_NTLM_STEP2; ++iStep) {
                ReplyVerdict v = JudgeReply(iMethod, iStep, nCode);
                Check(v == REPLY_ACCEPTED || v == REPLY_REFUSED || v == REPLY_ANSWER_CHALLENGE);
                Check((v == REPLY_ACCEPTED) == (nCode == 200 && iMethod != AUTH_UNKNOWN &&
                                                (iMethod != AUTH_NTLM || iStep != AUTH_NTLM_NOSTEP)));
            }
    }

    Outcome whole = Drive(pData, nSize, 0);
    Outcome cut = Drive(pData, nSize, nSeed | 1);
    Check(whole.statuses == cut.statuses);
    Check(whole.headers == cut.headers);
    Check(whole.refused == cut.refused);
    Check(whole.delivered == cut.delivered);
    // What is handed on is the stream's tail, never a byte of a reply.
    if (!whole.delivered.empty()) {
        Check(whole.delivered.size() <= nSize);
        Check(std::memcmp(whole.delivered.data(), pData + nSize - whole.delivered.size(), whole.delivered.size()) == 0);
    }
    return 0;
}
