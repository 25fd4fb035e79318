# Compile flags that let clang build MSVC-ABI code with Wine's headers
# (libwine-dev) standing in for the Windows SDK and the C runtime's headers.
set(STRAND_WINE_INCLUDE /usr/include/wine/wine)
set(STRAND_MSVC_BASE_FLAGS --target=i686-pc-windows-msvc -D_MSVCR_VER=0
    -isystem ${STRAND_WINE_INCLUDE}/msvcrt -isystem ${STRAND_WINE_INCLUDE}/windows)
# Wine's winnt.h defines these as inline functions for 32-bit MSVC, which has
# no such intrinsics; clang has them as builtins.
foreach(fn _InterlockedAnd64 _InterlockedCompareExchangePointer _InterlockedDecrement64
           _InterlockedExchangeAdd64 _InterlockedExchangePointer _InterlockedIncrement64
           _InterlockedOr64 _InterlockedXor64)
  list(APPEND STRAND_MSVC_BASE_FLAGS -D${fn}=__wine${fn})
endforeach()
# msvcrt.dll has neither the compiler vendor's C++ exception and RTTI support
# nor its helpers for thread-safe statics: C++ here goes without them.
set(STRAND_MSVC_CXX_RUNTIME_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)
