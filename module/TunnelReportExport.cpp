// StrandGetTunnelReport: by name only, beside the ordinal exports.
#include "module/NetInterfaces.h"
#include "module/NoThrow.h"
#include "tunnel/TunnelReport.h"

extern "C" int __cdecl StrandGetTunnelReport(INetSocket* pSocket, STRAND_TUNNEL_REPORT* pReport)
{
    return NoThrow(0, [&] { return CTunnelReport::Fill(pSocket, pReport) ? 1 : 0; });
}
