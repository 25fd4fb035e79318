#!/bin/bash
# CMake's cross-compiling emulator: runs a Win32 binary under the project's
# Wine prefix (build/wineprefix unless STRAND_WINEPREFIX says otherwise).
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${STRAND_WINEPREFIX:-$here/build/wineprefix}"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
