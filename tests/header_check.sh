#!/bin/bash
# The public header compiles without a warning as C++98 through C++20 in
# both ABIs: mingw's g++, and clang in Microsoft's ABI (Wine's headers as
# the Windows SDK), alone and beside the Windows headers.
# Usage: header_check.sh SOURCE_DIR
set -uo pipefail
src=$1
tu=$src/tests/header/host_tu.cpp
wine=/usr/include/wine/wine
renames=()
for fn in _InterlockedAnd64 _InterlockedCompareExchangePointer _InterlockedDecrement64 _InterlockedExchangeAdd64 \
          _InterlockedExchangePointer _InterlockedIncrement64 _InterlockedOr64 _InterlockedXor64; do
    renames+=("-D$fn=__wine$fn")
done
warn=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)
mingw=(i686-w64-mingw32-g++-posix -I"$src/include")
msvc=(clang++ --target=i686-pc-windows-msvc -D_MSVCR_VER=0 -isystem "$wine/msvcrt" -isystem "$wine/windows"
      "${renames[@]}" -I"$src/include")
failed=0 ran=0
for std in c++98 c++03 c++11 c++14 c++17 c++20; do
    for abi in mingw msvc; do
        for order in ALONE WINDOWS_BEFORE WINDOWS_AFTER; do
            declare -n cc=$abi
            ran=$((ran + 1))
            if ! out=$("${cc[@]}" -std=$std "${warn[@]}" -D$order -fsyntax-only "$tu" 2>&1); then
                echo "FAIL $abi $std $order"; echo "$out" | head -20
                failed=$((failed + 1))
            fi
        done
    done
done
# A host that got the record wrong does not compile.
bad=$(mktemp --suffix=.cpp)
printf '#include "strand/Strand.h"\nSTRAND_STATIC_ASSERT(sizeof(PROXYINFO) == 829, "x");\n' > "$bad"
for std in c++98 c++17; do
    for abi in mingw msvc; do
        declare -n cc=$abi
        ran=$((ran + 1))
        if "${cc[@]}" -std=$std -fsyntax-only "$bad" >/dev/null 2>&1; then
            echo "FAIL $abi $std: a false layout assertion compiled"; failed=$((failed + 1))
        fi
    done
done
rm -f "$bad"
echo "$((ran - failed)) passed, $failed failed"
[ $failed -eq 0 ]
