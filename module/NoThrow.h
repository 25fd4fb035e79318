// Every way into the module from outside (exports, slots, window procedures,
// thread entries, resolver callbacks) runs its body through these: a C++
// exception must never leave the DLL, since a host built with another
// compiler cannot catch ours and would simply be terminated.
#pragma once

// Runs body and gives its result; any exception gives rFail instead.
template <typename R, typename F>
R NoThrow(R rFail, F&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return rFail;
    }
}

// The same for a body with no result.
template <typename F>
void NoThrowVoid(F&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}
