#!/bin/bash
# CMake's cross-compiling emulator: runs a Win32 binary under the project's
# Wine prefix (build/wineprefix unless STRAND_WINEPREFIX says otherwise).
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${STRAND_WINEPREFIX:-$here/build/wineprefix}"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine starts helper processes on demand and they inherit the output of the
# process that caused them: the desktop's explorer.exe, started by the first
# window after the last one ended, lives on until it has been idle a while.
# Given ctest's pipe, it would keep a finished test "running" for minutes;
# given a file, it holds only the file. tail streams the file meanwhile, so
# a test that hangs still shows what it printed.
out=$(mktemp "${TMPDIR:-/tmp}/strand-wine.XXXXXX") || exec wine "$@"
wine "$@" >"$out" 2>&1 &
pid=$!
tail -s 0.1 -n +1 -f --pid="$pid" "$out" &
tailpid=$!
trap 'kill "$pid" 2>/dev/null; wait "$tailpid"; rm -f "$out"; exit 143' TERM INT
wait "$pid"
rc=$?
wait "$tailpid"
rm -f "$out"
exit $rc
