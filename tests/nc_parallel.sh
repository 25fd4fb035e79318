#!/bin/bash
# nc_parallel.sh BUILD_DIR: `./strand nc` runs side by side. Two long runs
# (a paced stream through the echo, direct and through microsocks) and ten
# short ones started while they go (echoes and failures) share the prefix's
# Wine server; each must end on its own with its own status and exact bytes,
# whichever ends first.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nc_common.sh"
build=$(cd "$1" && pwd)
use_driver "$build"
echo_port=${STRAND_PORT_ECHO_TCP:?} socks=${STRAND_PORT_MICROSOCKS:?}

# A paced input: FILE in 16 KB steps over about SECONDS seconds.
paced() {
  python3 - "$1" "$2" <<'EOF'
import sys, time
data = open(sys.argv[1], "rb").read()
step = 16384
pause = float(sys.argv[2]) / max(1, len(data) // step)
out = sys.stdout.buffer
for i in range(0, len(data), step):
    out.write(data[i:i + step]); out.flush(); time.sleep(pause)
EOF
}

# start NAME WANT INPUT ARGS...: one ./strand nc in the background.
names=() wants=() inputs=() bg_pids=()
start() {
  local name=$1 want=$2 input=$3; shift 3
  names+=("$name") wants+=("$want") inputs+=("$input")
  local i=$(( ${#names[@]} - 1 ))
  if [ "${input%%:*}" = paced ]; then
    (paced "${input#paced:}" 6 | timeout 120 "$driver" nc "$@" >"$work/out.$i" 2>"$work/err.$i"; echo $? >"$work/rc.$i") &
  else
    (timeout 120 "$driver" nc "$@" <"$input" >"$work/out.$i" 2>"$work/err.$i"; echo $? >"$work/rc.$i") &
  fi
  bg_pids+=($!)
}

head -c 1500000 /dev/urandom >"$work/long"
start "long direct" 0 "paced:$work/long" -q 2 127.0.0.1 "$echo_port"
start "long socks5" 0 "paced:$work/long" -q 2 --socks5 "127.0.0.1:$socks" 127.0.0.1 "$echo_port"
sleep 1  # the long ones are under way
refused=$(free_port)
for k in 1 2 3 4 5 6 7; do
  head -c $((20000 * k)) /dev/urandom >"$work/short.$k"
  start "short echo $k" 0 "$work/short.$k" -q 1 127.0.0.1 "$echo_port"
done
start "short refused" 3 /dev/null 127.0.0.1 "$refused"
start "short proxy down" 3 /dev/null --socks5 "127.0.0.1:$refused" 127.0.0.1 "$echo_port"
start "short ipv6" 3 /dev/null ::1 "$echo_port"

for j in "${bg_pids[@]}"; do wait "$j"; done
for i in "${!names[@]}"; do
  name=${names[$i]} want=${wants[$i]} input=${inputs[$i]#paced:}
  got=$(cat "$work/rc.$i" 2>/dev/null || echo none)
  check "$name: exits $want (got $got)" test "$got" = "$want"
  if [ "$want" = 0 ]; then
    check "$name: its own bytes back, exactly" cmp -s "$input" "$work/out.$i"
  else
    check "$name: one line, nothing relayed" test "$(wc -l <"$work/err.$i")" -eq 1 -a ! -s "$work/out.$i"
  fi
  [ "$got" = "$want" ] || sed 's/^/     /' "$work/err.$i"
done

finish
