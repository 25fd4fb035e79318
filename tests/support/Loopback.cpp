/*
 * Binds a new socket to port 0 on the loopback address, so the system picks a free port, reads
 * that port back with getsockname, and listens only for stream sockets.
 */
#include "tests/support/Loopback.h"

#include <string.h>

namespace strandtest {

SOCKET ListenLoopback(int type, USHORT* port, int backlog)
{
    SOCKET s = socket(AF_INET, type, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    if (type == SOCK_STREAM) {
        listen(s, backlog);
    }
    return s;
}

}  // namespace strandtest
