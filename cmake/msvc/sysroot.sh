#!/bin/sh
# Stand-ins for the Windows SDK's and the C runtime's libraries, so that
# clang --target=i686-pc-windows-msvc and lld-link build 32-bit MSVC-ABI
# programs on Debian:
#   OUT/lib/X.lib      Wine's import library of each Win32 DLL (libwine-dev)
#   OUT/lib/msvcrt.lib import library of msvcrt.dll, made from its export
#                      table with llvm-dlltool, plus the start-up object
#                      and the stack probe (__chkstk)
#   OUT/lib/oldnames.lib empty (clang asks for it by default)
# Usage: sysroot.sh OUT [CLANG]
# The LLVM tools are found on PATH, unversioned (the toolchain file puts
# their folder, such as /usr/lib/llvm-14/bin, first).
set -eu
out=$1
clang=${2:-clang++}
here=$(cd "$(dirname "$0")" && pwd)
wine_lib=/usr/lib/i386-linux-gnu/wine/i386-windows
for tool in lld-link llvm-dlltool llvm-readobj llvm-lib; do
    command -v "$tool" >/dev/null || { echo "sysroot.sh: $tool is missing (Debian: lld, llvm)" >&2; exit 1; }
done
[ -f "$wine_lib/libkernel32.a" ] || { echo "sysroot.sh: $wine_lib is missing (Debian: libwine-dev:i386)" >&2; exit 1; }
mkdir -p "$out/lib" "$out/obj"

for a in "$wine_lib"/lib*.a; do
    name=$(basename "$a" .a); name=${name#lib}
    case $name in msvcrt*|ucrtbase|winecrt0|wine) continue ;; esac
    ln -sf "$a" "$out/lib/$name.lib"
done

{
    echo "LIBRARY msvcrt.dll"
    echo "EXPORTS"
    llvm-readobj --coff-exports "$wine_lib/msvcrt.dll" | sed -n 's/^ *Name: \(..*\)$/\1/p' | LC_ALL=C sort -u
} > "$out/obj/msvcrt.def"
llvm-dlltool -m i386 -d "$out/obj/msvcrt.def" -l "$out/obj/msvcrt-imports.lib"
"$clang" --target=i686-pc-windows-msvc -O2 -fno-exceptions -fno-rtti -Wall -Wextra -Werror \
    -c "$here/crt0.cpp" -o "$out/obj/crt0.obj"
"$clang" --target=i686-pc-windows-msvc -c "$here/chkstk.cpp" -o "$out/obj/chkstk.obj"
printf '' > "$out/obj/empty.c"
"$clang" -x c --target=i686-pc-windows-msvc -c "$out/obj/empty.c" -o "$out/obj/empty.obj"
rm -f "$out/lib/msvcrt.lib" "$out/lib/oldnames.lib"
llvm-lib /nologo /out:"$out/lib/msvcrt.lib" "$out/obj/msvcrt-imports.lib" "$out/obj/crt0.obj" "$out/obj/chkstk.obj"
llvm-lib /nologo /out:"$out/lib/oldnames.lib" "$out/obj/empty.obj"
