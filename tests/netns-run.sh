#!/bin/bash
# netns-run.sh BUILD_DIR PEER... -- PROGRAM ARGS...
#
# PROGRAM is a Win32 test (.exe, run through wine-exec.sh) or a script that
# runs Wine itself under STRAND_WINEPREFIX. Runs a test that needs a fixed port (80, 443) in a network namespace
# of its own, loopback up, so it shares no port with other runs or the
# machine. Wine's server makes the sockets, so the namespace gets a server
# of its own on a private copy of the prefix; the named peers are started
# inside it with their files under a private peer directory, and stopped
# by pid at the end.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${STRAND_IN_NETNS:-}" ]; then
  export STRAND_IN_NETNS=1
  exec unshare -n bash "$0" "$@"
fi

build=$1; shift
peers=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do peers+=("$1"); shift; done
shift
ip link set lo up || { echo "netns-run: no loopback in the namespace" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/strand-netns.XXXXXX")
chmod 755 "$work"  # squid runs as its own user
export WINEPREFIX="$work/prefix" STRAND_WINEPREFIX="$work/prefix"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cp -a "$build/wineprefix" "$WINEPREFIX"
rm -f "$WINEPREFIX/.update-timestamp.lock"
# Peers keep their pid files here, apart from the run's own peers of the same names.
peerroot="$work/run"
mkdir -p "$peerroot"
if [ -d "$build/peers/tls" ]; then mkdir -p "$peerroot/peers"; cp -a "$build/peers/tls" "$peerroot/peers/"; fi
export STRAND_PEER_DIR="$peerroot/peers"

started=()
cleanup() {
  local p
  for p in "${started[@]}"; do bash "$here/peers/peer.sh" stop "$p" "$peerroot" >/dev/null 2>&1; done
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

for p in "${peers[@]}"; do
  bash "$here/peers/peer.sh" start "$p" "$peerroot" || exit 1
  started+=("$p")
done
wineserver -p30 </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
case $1 in
  *.exe) "$here/wine-exec.sh" "$@" ;;
  *) "$@" ;;
esac
