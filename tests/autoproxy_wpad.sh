#!/bin/bash
# autoproxy_wpad.sh BUILD_DIR: "detect automatically" end to end, in a
# network namespace of its own (port 80 there is nobody else's): a copy of
# the test prefix with its own wineserver, wpad.dat on 127.0.0.1:80, a
# logging SOCKS5 proxy and an echo inside, and the auto tunnel finding the
# script by walking the DNS suffix.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -z "${STRAND_IN_NETNS:-}" ]; then
  command -v unshare >/dev/null || { echo "autoproxy_wpad: unshare is missing"; exit 1; }
  # -m as well: the namespace's wineserver gets a socket directory of its own.
  exec env STRAND_IN_NETNS=1 unshare -n -m bash "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/strand-wpad.XXXXXX")
pids=()
cleanup() {
  local p
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# A private /tmp/.wine-UID: the namespace's wineserver is not the tree's.
mkdir -p "/tmp/.wine-$(id -u)"
mount -t tmpfs tmpfs "/tmp/.wine-$(id -u)"

cp -a "$build/wineprefix" "$work/prefix"
export WINEPREFIX="$work/prefix" STRAND_WINEPREFIX="$work/prefix"

socks_port=1080 echo_port=7
mkdir -p "$work/www"
cat >"$work/www/wpad.dat" <<PAC
function FindProxyForURL(url, host) { return "SOCKS5 127.0.0.1:$socks_port"; }
PAC
python3 "$here/peers/pacserver.py" 80 "$work/www" &
pids+=($!)
python3 "$here/peers/socks5log.py" "$socks_port" "$work/socks5.log" &
pids+=($!)
socat "TCP4-LISTEN:$echo_port,bind=127.0.0.1,reuseaddr,fork" EXEC:cat &
pids+=($!)
: >"$work/socks5.log"
for p in 80 "$socks_port" "$echo_port"; do
  for _ in $(seq 100); do timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$p" 2>/dev/null && break; sleep 0.05; done
done

wineserver -p30
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
cd "$build/bin"
STRAND_WPAD_SOCKS_PORT=$socks_port STRAND_WPAD_ECHO_PORT=$echo_port \
STRAND_WPAD_SOCKS_LOG="Z:$work/socks5.log" \
  "$here/wine-exec.sh" "$build/bin/autoproxy_test.exe" --gtest_filter='AutoProxyWpad.*'
