#!/bin/bash
# demo.sh BUILD_DIR: the main job on embedded defaults. Starts its own
# loopback peers (a TCP and a UDP echo, squid, squid on a TLS port with a
# throwaway CA, microsocks), sends data
# through strand-nc.exe under Wine for every object kind, and prints what
# worked. Exit status 1 when a kind that is built failed its round trip.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 1 ] || { echo "usage: tools/demo.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
nc="$build/bin/strand-nc.exe"
peer="$here/../tests/peers/peer.sh"
[ -f "$nc" ] || { echo "demo: $nc is not built (run ./strand build)" >&2; exit 1; }

export WINEPREFIX="${WINEPREFIX:-${STRAND_WINEPREFIX:-$build/wineprefix}}"
export WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

base=${STRAND_PEER_PORT_BASE:-29100}
port_of() {
  local n off _
  while read -r n off _; do
    case $n in ''|\#*) continue ;; esac
    [ "$n" = "$1" ] && { echo $((base + off)); return; }
  done <"$here/../tests/peers/ports.txt"
}

work=$(mktemp -d)
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do bash "$peer" stop "$p" "$build" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

declare -A peer_up
for p in echo_tcp echo_udp squid_none squid_tls microsocks; do
  if bash "$peer" start "$p" "$build" >"$work/$p.log" 2>&1; then
    started+=("$p"); peer_up[$p]=1
  else
    peer_up[$p]=0
    echo "demo: peer $p did not start: $(tail -1 "$work/$p.log")" >&2
  fi
done

echo_tcp=$(port_of echo_tcp) echo_udp=$(port_of echo_udp)
squid=$(port_of squid_none) socks=$(port_of microsocks) squid_tls=$(port_of squid_tls)
# The TLS squid's throwaway CA goes into the prefix's CurrentUser\Root, as
# the tests put it there, so the HTTPS tunnel trusts its certificate.
if [ "${peer_up[squid_tls]}" = 1 ] &&
   ! (cd "$build/bin" && STRAND_PEER_DIR="$build/peers" timeout 60 wine httpsproxy_test.exe \
        --gtest_filter=Rig.TrustTheTestCa >"$work/trust.log" 2>&1); then
  peer_up[squid_tls]=0
  echo "demo: the TLS squid's CA could not be trusted: $(tail -1 "$work/trust.log")" >&2
fi

head -c 1048576 /dev/urandom >"$work/stream.bin"
printf 'one datagram through Strand\n' >"$work/datagram.txt"

rows=()
failed=0
# run KIND NEEDED_PEER INPUT ARGS...: one round trip, one row of the table.
run() {
  local kind=$1 need=$2 input=$3; shift 3
  local out="$work/out.$RANDOM" status result
  if [ "${peer_up[$need]}" != 1 ]; then
    rows+=("$kind|skipped: peer $need not running|-")
    failed=1
    return
  fi
  (cd "$build/bin" && timeout 60 wine "$nc" -q 2 "$@" <"$input" >"$out" 2>"$out.err")
  status=$?
  if [ $status -eq 4 ]; then
    result="not built yet"
  elif [ $status -eq 0 ] && cmp -s "$input" "$out"; then
    result="ok"
  else
    result="FAILED (exit $status, $(stat -c %s "$out") of $(stat -c %s "$input") bytes back: $(tail -1 "$out.err"))"
    failed=1
  fi
  rows+=("$kind|$result|$(stat -c %s "$input") bytes, $*")
}

run "tcp" echo_tcp "$work/stream.bin" 127.0.0.1 "$echo_tcp"
run "udp (threaded)" echo_udp "$work/datagram.txt" --type udp 127.0.0.1 "$echo_udp"
run "audp (asynchronous)" echo_udp "$work/datagram.txt" --type audp 127.0.0.1 "$echo_udp"
run "http tunnel" squid_none "$work/stream.bin" --http-proxy "127.0.0.1:$squid" 127.0.0.1 "$echo_tcp"
run "https tunnel" squid_tls "$work/stream.bin" --https-proxy "127.0.0.1:$squid_tls" 127.0.0.1 "$echo_tcp"
run "socks5 tunnel" microsocks "$work/stream.bin" --socks5 "127.0.0.1:$socks" 127.0.0.1 "$echo_tcp"
# The auto kind: a PAC script (from the disk, through Wine's Z: drive) that
# sends the tunnel to squid after a dead first entry.
printf 'function FindProxyForURL(u, h) { return "PROXY 127.0.0.1:1; PROXY 127.0.0.1:%s; DIRECT"; }\n' \
  "$squid" >"$work/demo.pac"
run "auto tunnel (PAC)" squid_none "$work/stream.bin" --proxy "pac:file:///Z:$work/demo.pac" 127.0.0.1 "$echo_tcp"

printf '\n%-22s %s\n' "KIND" "RESULT"
printf '%-22s %s\n' "----" "------"
for row in "${rows[@]}"; do
  IFS='|' read -r kind result how <<<"$row"
  printf '%-22s %-16s %s\n' "$kind" "$result" "($how)"
done
echo
exit $failed
