// A loopback listener, without the standard library: the GCC tests and the
// host built in Microsoft's ABI share it.
#pragma once

#include <winsock2.h>

namespace strandtest {

// A socket bound to 127.0.0.1 on a free port (listening when a stream one).
SOCKET ListenLoopback(int type, USHORT* port, int backlog = 16);

}  // namespace strandtest
