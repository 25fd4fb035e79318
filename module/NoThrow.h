// Every way into the module from outside (exports, slots, window procedures,
// thread entries, resolver callbacks) runs its body through these. The
// module is built without exceptions, so a body cannot throw: a failure is
// a value (a null from a nothrow allocation, a refused call), and rFail is
// what the boundary gives for one. The wrappers mark where a host's call
// enters, the place a reader looks for the result a failure gives.
#pragma once

// Runs body and gives its result.
template <typename R, typename F>
R NoThrow(R rFail, F&& body) noexcept
{
    (void)rFail;
    return body();
}

// The same for a body with no result.
template <typename F>
void NoThrowVoid(F&& body) noexcept
{
    body();
}
