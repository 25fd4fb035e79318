# Sourced by the nc_*.sh scripts: checks that count their failures, and the
# small helpers they share. Each script ends with `finish`.
# A scratch folder, and the background servers a script starts ($pids),
# gone at exit.
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fails=0
check() {  # check WHAT CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}
finish() { [ $fails -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() { timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$1" 2>/dev/null; }

# serve_file: a target on $served that sends $work/served (200000 random
# bytes) to each connection and closes. The file opens anew in each forked
# child; an EXEC child that ends may take its bytes down with it.
serve_file() {
  served=$(free_port)
  head -c 200000 /dev/urandom >"$work/served"
  socat -U "TCP4-LISTEN:$served,bind=127.0.0.1,reuseaddr,fork" "OPEN:$work/served" &
  pids+=($!)
  for _ in $(seq 50); do listening "$served" && break; sleep 0.1; done
}

# use_wine BUILD_DIR: $build, $nc (its strand-nc.exe) and the Wine settings
# of its prefix, for running the program straight under wine.
use_wine() {
  build=$(cd "$1" && pwd)
  nc="$build/bin/strand-nc.exe"
  export WINEPREFIX="${STRAND_WINEPREFIX:-$build/wineprefix}"
  export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

# use_driver BUILD_DIR: sets $driver to this tree's ./strand, which runs the
# strand-nc.exe of its own build/ only, and its prefix to BUILD_DIR's.
use_driver() {
  local tree; tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  [ "$1" = "$tree/build" ] || { echo "the driver runs build/ of its own tree, not $1"; exit 1; }
  driver="$tree/strand"
  export STRAND_WINEPREFIX="${STRAND_WINEPREFIX:-$1/wineprefix}"
}
