#!/bin/bash
# nc_ssh.sh BUILD_DIR: `./strand nc` as an ssh ProxyCommand through squid to
# the private sshd peer (key-only login with its throwaway key). A session
# that streams a paced megabyte to the far side for several seconds must
# outlive five short `./strand nc` runs started and ended beside it, and
# come back with the right checksum.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nc_common.sh"
build=$(cd "$1" && pwd)
use_driver "$build"
echo_port=${STRAND_PORT_ECHO_TCP:?} squid=${STRAND_PORT_SQUID_NONE:?} sshd=${STRAND_PORT_SSHD:?}
keys="${STRAND_PEER_DIR:?}/sshd"

ssh_via() {  # ssh_via PROXY-OPTIONS REMOTE-COMMAND
  ssh -F /dev/null -i "$keys/client_key" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o UserKnownHostsFile="$keys/known_hosts" -o StrictHostKeyChecking=yes \
    -o ProxyCommand="$driver nc $1 %h %p" -p "$sshd" "$(id -un)@127.0.0.1" "$2"
}

head -c 1048576 /dev/urandom >"$work/payload"
want=$(sha256sum <"$work/payload" | cut -d' ' -f1)
python3 - "$work/payload" <<'EOF' | ssh_via "--http-proxy 127.0.0.1:$squid" 'sha256sum' >"$work/ssh.out" 2>"$work/ssh.err" &
import sys, time
data = open(sys.argv[1], "rb").read()
out = sys.stdout.buffer
for i in range(0, len(data), 16384):  # about 13 s in all
    out.write(data[i:i + 16384]); out.flush(); time.sleep(0.2)
EOF
session=$!

sleep 2  # the session is up and streaming
for k in 1 2 3 4 5; do
  head -c $((7000 * k)) /dev/urandom >"$work/short.$k"
  timeout 60 "$driver" nc -q 1 127.0.0.1 "$echo_port" <"$work/short.$k" >"$work/short.$k.out" 2>"$work/short.$k.err"
  status=$?
  check "short run $k beside the session exits 0 (got $status)" test $status -eq 0
  check "short run $k: its own bytes back" cmp -s "$work/short.$k" "$work/short.$k.out"
done
check "the session was still going when the short runs had ended" kill -0 "$session"

wait "$session"
status=$?
check "the ssh session exits 0 (got $status)" test $status -eq 0
check "the far side got every byte (sha256)" test "$(cut -d' ' -f1 <"$work/ssh.out")" = "$want"
[ $status -eq 0 ] || sed 's/^/     /' "$work/ssh.err"

finish
