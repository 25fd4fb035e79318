#!/bin/bash
# nc_e2e.sh BUILD_DIR: strand-nc.exe under Wine end to end. Binary data
# through the socat echo peer (STRAND_PORT_ECHO_TCP), compared by checksum;
# the exit statuses and one-line messages of a refused connect, a peer that
# closes, and bad usage. (Messages end in CR LF, as a Windows program writes them.)
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nc_common.sh"
use_wine "$1"
echo_port=${STRAND_PORT_ECHO_TCP:?the echo_tcp peer}
nc_run() { (cd "$build/bin" && timeout 120 wine "$nc" "$@"); }

# Binary data both ways through the echo, a few hundred KB and several MB.
for size in 393216 4194304; do
  head -c $size /dev/urandom >"$work/in.$size"
  nc_run -q 3 127.0.0.1 "$echo_port" <"$work/in.$size" >"$work/out.$size" 2>"$work/err.$size"
  status=$?
  check "echo of $size bytes exits 0 (got $status)" test $status -eq 0
  check "echo of $size bytes is byte-exact" \
    test "$(sha256sum <"$work/in.$size")" = "$(sha256sum <"$work/out.$size")"
  check "echo of $size bytes ends with one line" grep -q "quit 3 s after end of input ($size bytes sent, $size received)" "$work/err.$size"
done

# A peer that sends a file and closes: relayed until the close, status 0.
port=$(free_port)
head -c 300000 /dev/urandom >"$work/served"
socat -u "OPEN:$work/served" "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr" &
pids+=($!)
for _ in $(seq 50); do ss -ltn "sport = :$port" | grep -q LISTEN && break; sleep 0.1; done
nc_run 127.0.0.1 "$port" </dev/null >"$work/got" 2>"$work/err.close"
status=$?
check "peer close exits 0 (got $status)" test $status -eq 0
check "peer close relays everything first" cmp -s "$work/served" "$work/got"
check "peer close says so in one line" \
  test "$(tr -d '\r' <"$work/err.close")" = "strand-nc: connection to 127.0.0.1:$port closed by the peer (0 bytes sent, 300000 received)"

# Nothing listening: the connect fails with status 3 and one line.
port=$(free_port)
nc_run 127.0.0.1 "$port" </dev/null >"$work/none" 2>"$work/err.refused"
status=$?
check "refused connect exits 3 (got $status)" test $status -eq 3
check "refused connect says so in one line" \
  test "$(tr -d '\r' <"$work/err.refused")" = "strand-nc: cannot connect to target 127.0.0.1:$port: connection refused or target unreachable"
check "refused connect writes no output" test ! -s "$work/none"

# Usage: bad options give 2, --help gives 0 and the text.
nc_run --type carrier-pigeon 127.0.0.1 1 </dev/null >/dev/null 2>"$work/err.usage"
status=$?
check "unknown kind exits 2 (got $status)" test $status -eq 2
# usage ARGS... -- LINE: status 2 and that one line.
usage() {
  local args=() line
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  line=$2
  nc_run "${args[@]}" </dev/null >/dev/null 2>"$work/err.usage"
  status=$?
  check "'${args[*]}' exits 2 (got $status)" test $status -eq 2
  check "'${args[*]}' says '$line'" test "$(tr -d '\r' <"$work/err.usage")" = "strand-nc: $line"
}
usage 127.0.0.1 0 -- "bad port '0'"
usage --http-proxy 127.0.0.1 127.0.0.1 80 -- "--http-proxy wants HOST:PORT, not '127.0.0.1'"
usage --type udp --socks5 127.0.0.1:1080 127.0.0.1 80 -- "a proxy tunnel carries TCP only; drop --type udp"
usage -w soon 127.0.0.1 80 -- "-w wants a number of seconds, not 'soon'"
nc_run --help >"$work/help" 2>&1
status=$?
check "--help exits 0 (got $status)" test $status -eq 0
check "--help explains the options" grep -q -- "--socks5 HOST:PORT" "$work/help"
for code in 0 1 2 3 4 5; do
  check "--help explains exit status $code" grep -qE "^  $code  [A-Za-z]" "$work/help"
done
# A password is never echoed, not even in a refusal.
nc_run --socks5 127.0.0.1:1 --user u --password 'Secret-Pw-42' 127.0.0.1 1 </dev/null >"$work/pw.out" 2>"$work/pw.err"
check "the password appears in no output" bash -c "! grep -q 'Secret-Pw-42' '$work/pw.out' '$work/pw.err'"

finish
