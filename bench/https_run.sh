#!/bin/bash
# Runs the HTTPS tunnel's bench under Wine with squid_tls up.
# Usage: bench/https_run.sh BUILD_DIR (./strand bench runs the others; this
# bench's program, run by them without squid_tls, says it was skipped).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
export WINEPREFIX="${STRAND_WINEPREFIX:-$build/wineprefix}"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
peer="$here/../tests/peers/peer.sh"
trap 'bash "$peer" stop squid_tls "$build" >/dev/null 2>&1 || true' EXIT
bash "$peer" start squid_tls "$build" >/dev/null
base=${STRAND_PEER_PORT_BASE:-29100}
off=$(awk '$1 == "squid_tls" { print $2 }' "$here/../tests/peers/ports.txt")
export STRAND_PORT_SQUID_TLS=$((base + off))
(cd "$build/bin" && wine "$build/bin/httpsproxy_bench.exe")
