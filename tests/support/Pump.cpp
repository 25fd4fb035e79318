/*
 * Runs the calling thread's message loop until a condition holds or the time is up.
 */
#include "tests/support/Pump.h"

namespace strandtest {

bool PumpWhileNot(bool (*pfnDone)(void*), void* pArg, DWORD timeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (pfnDone != nullptr && pfnDone(pArg)) {
            return true;
        }
        // The unsigned difference stays right when the tick count wraps.
        if (GetTickCount() - dwStart >= timeoutMs) {
            return false;
        }
        // The 5 ms limit lets a condition set without any message be noticed.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

}  // namespace strandtest
