// The module's nothrow allocation: plain malloc, nothing thrown inside.
//
// The runtime's own nothrow operator new calls the throwing one and catches
// its bad_alloc. With malloc failing, that throw takes the runtime's
// emergency exception pool, whose lock (a thread-library mutex with a static
// initializer) allocates on its first use; that fails too, the lock throws,
// and the throw needs the pool again, until the stack runs out. Replacing
// the nothrow forms here keeps every `new (std::nothrow)` of the module a
// null result instead.
#include <cstdlib>
#include <new>

void* operator new(std::size_t nBytes, const std::nothrow_t&) noexcept
{
    return std::malloc(nBytes != 0 ? nBytes : 1);
}

void* operator new[](std::size_t nBytes, const std::nothrow_t&) noexcept
{
    return std::malloc(nBytes != 0 ? nBytes : 1);
}
