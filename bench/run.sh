#!/bin/bash
# Runs every benchmark under Wine with the loopback peers it needs.
# Usage: bench/run.sh BUILD_DIR. Each bench prints its own table of ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$1"
peer="$here/../tests/peers/peer.sh"
peers=(echo_tcp squid_none squid_basic squid_ntlm microsocks)
started=()
stop_all() { for p in "${started[@]}"; do bash "$peer" stop "$p" "$build" >/dev/null 2>&1 || true; done; }
trap stop_all EXIT
for p in "${peers[@]}"; do bash "$peer" start "$p" "$build" >/dev/null; started+=("$p"); done
# shellcheck disable=SC1091
[ -f "$build/peers/credentials.env" ] && . "$build/peers/credentials.env"
base=${STRAND_PEER_PORT_BASE:-29100}
while read -r name offset _; do
  case "$name" in ''|\#*) continue ;; esac
  export "STRAND_PORT_${name^^}=$((base + offset))"
done < "$here/../tests/peers/ports.txt"
export STRAND_PEER_USER STRAND_PEER_PASSWORD
# Each proxy's own ceiling: a native Linux client through it, the same workload.
native() { python3 "$here/native_relay.py" "$@" 2>/dev/null || echo failed; }
STRAND_NATIVE_SQUID_MBS=$(native http "$STRAND_PORT_SQUID_NONE" "$STRAND_PORT_ECHO_TCP" 32)
STRAND_NATIVE_MICROSOCKS_MBS=$(native socks5 "$STRAND_PORT_MICROSOCKS" "$STRAND_PORT_ECHO_TCP" 16)
export STRAND_NATIVE_SQUID_MBS STRAND_NATIVE_MICROSOCKS_MBS
for b in "$build"/bin/*_bench.exe; do
  [ -e "$b" ] || continue
  echo "== $(basename "$b" .exe)"
  (cd "$build/bin" && wine "$b")
done
