// The object interfaces, type ids and exports are the public header's; the
// module adds the connection states its classes share.
#pragma once

#include <windows.h>

#include "strand/Strand.h"

// Connection states shared by CNetClient and CSocketBase.
enum {
    STATUS_IDLE = 0,
    STATUS_CREATED = 1,
    STATUS_CONNECTING = 2,
    STATUS_CONNECTED = 3,
    STATUS_CLOSED = 4,
};
