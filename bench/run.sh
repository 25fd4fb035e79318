#!/bin/bash
# Runs every benchmark under Wine with the loopback peers it needs.
# Usage: bench/run.sh BUILD_DIR [NAME...]: every bench, or those whose names
# contain one of the NAMEs. Each bench prints its own table of ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$1"
shift
peer="$here/../tests/peers/peer.sh"
peers=(echo_tcp squid_none squid_basic squid_ntlm microsocks squid_tls)
started=()
echo_pid=
native_pid=
stop_all() {
  for p in "${started[@]}"; do bash "$peer" stop "$p" "$build" >/dev/null 2>&1 || true; done
  [ -n "$echo_pid" ] && kill "$echo_pid" 2>/dev/null || true
  [ -n "$native_pid" ] && kill "$native_pid" 2>/dev/null || true
}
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
# The many-client bench's native echo: one asyncio loop, as many
# connections as the descriptor limit allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
port_file=$(mktemp)
python3 "$here/native_echo.py" "$port_file" &
echo_pid=$!
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
STRAND_SCALE_ECHO_PORT=$(cat "$port_file")
rm -f "$port_file"
export STRAND_SCALE_ECHO_PORT
# The throughput bench's peers outside Wine: a TCP echo, a TCP sender and a
# UDP echo and flooder, in C so that the peer is never the bottleneck.
native_peer="$build/native_peer"
if [ ! -x "$native_peer" ] || [ "$here/native_peer.c" -nt "$native_peer" ]; then
  gcc -O2 -Wall -pthread -o "$native_peer" "$here/native_peer.c"
fi
port_file=$(mktemp -u)
"$native_peer" "$port_file" &
native_pid=$!
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
read -r STRAND_NATIVE_ECHO_PORT STRAND_NATIVE_STREAM_PORT STRAND_NATIVE_UDP_PORT < "$port_file"
rm -f "$port_file"
export STRAND_NATIVE_ECHO_PORT STRAND_NATIVE_STREAM_PORT STRAND_NATIVE_UDP_PORT
for b in "$build"/bin/*_bench.exe; do
  [ -e "$b" ] || continue
  if [ $# -gt 0 ]; then
    want=0
    for n in "$@"; do case "$(basename "$b")" in *"$n"*) want=1 ;; esac; done
    [ "$want" = 1 ] || continue
  fi
  echo "== $(basename "$b" .exe)"
  (cd "$build/bin" && wine "$b")
done
