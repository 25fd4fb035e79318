// The HTTPS tunnel's framing and handshake watch over any bytes a proxy
// may send: no read outside the input, whole records inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "httpsproxy/TlsRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nData)
{
    size_t nWhole = 0;
    TlsFrame eFrame = FrameTlsRecords(pData, nData, &nWhole);
    if (nWhole > nData || (eFrame == TLS_FRAME_PARTIAL && nWhole != 0)) {
        std::abort();
    }
    CTlsHandshakeWatch watch;
    for (size_t nAt = 0; nAt < nWhole;) {
        size_t nRecord = TLS_RECORD_HEADER + ((static_cast<size_t>(pData[nAt + 3]) << 8) | pData[nAt + 4]);
        watch.Record(pData + nAt, nRecord);
        nAt += nRecord;
    }
    TlsFailureReason(watch, eFrame == TLS_FRAME_NOT_TLS);
    return 0;
}
