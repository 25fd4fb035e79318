// The proxy settings record is the public header's (packed, 828 bytes).
#pragma once

#include "strand/Strand.h"
