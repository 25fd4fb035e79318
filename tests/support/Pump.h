// The test thread's message pump, without the standard library: the GCC
// tests and the host built in Microsoft's ABI share it.
#pragma once

#include <windows.h>

namespace strandtest {

// Dispatches the thread's messages until pfnDone(pArg) says true (checked
// after each round) or timeoutMs passed; true when done. With a null pfnDone
// it pumps for the whole time and gives false.
bool PumpWhileNot(bool (*pfnDone)(void*), void* pArg, DWORD timeoutMs);

}  // namespace strandtest
