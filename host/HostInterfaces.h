// The tables of the host's sibling libraries (Objhost.dll, Sundry.dll) are
// the public header's, for host kits built separately.
#pragma once

#include <windows.h>

#include "strand/Strand.h"
