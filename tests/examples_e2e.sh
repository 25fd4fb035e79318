#!/bin/bash
# The host developer's package and the example host, as a user gets them.
#   examples_e2e.sh package BUILD_DIR SOURCE_DIR
#     makes the zip twice (same bytes), checks what it holds, unpacks it into
#     an empty folder and builds examples/ from there alone, with mingw-w64
#     and with clang in Microsoft's ABI (BUILD_DIR/examples-e2e/{mingw,msvc}).
#   examples_e2e.sh run mingw|msvc BUILD_DIR
#     runs that build of echo-host under Wine: 1 MB exact directly and
#     through squid and microsocks, with and without credentials.
set -uo pipefail
mode=$1
fails=0 passes=0
check() {  # check WHAT COMMAND...
    local what=$1; shift
    if "$@"; then passes=$((passes + 1)); echo "ok   $what"; else fails=$((fails + 1)); echo "FAIL $what"; fi
}
finish() { echo "$passes passed, $fails failed"; [ $fails -eq 0 ]; }

package() {
    local build=$1 src=$2 work=$1/examples-e2e
    rm -rf "$work"; mkdir -p "$work"
    local zip1 zip2
    zip1=$(bash "$src/cmake/package.sh" "$build" "$work/a") || { echo "FAIL package.sh"; exit 1; }
    sleep 1  # a clock-dependent time stamp would show
    zip2=$(bash "$src/cmake/package.sh" "$build" "$work/b") || { echo "FAIL package.sh (second run)"; exit 1; }
    check "two packagings give the same bytes" cmp -s "$zip1" "$zip2"

    local top listing
    top=$(basename "$zip1" .zip)
    listing=$(unzip -Z1 "$zip1")
    local want
    for want in bin/Strand.dll bin/Objhost.dll bin/Sundry.dll bin/strand-nc.exe include/strand/Strand.h \
                lib/Strand.lib lib/libStrand.dll.a lib/Objhost.lib lib/libObjhost.dll.a lib/Sundry.lib \
                lib/libSundry.dll.a examples/CMakeLists.txt examples/echo_host.cpp docs/API.md README.md LICENSE; do
        check "the zip holds $want" grep -qx "$top/$want" <<<"$listing"
    done
    check "every entry is under $top/" test -z "$(grep -v "^$top/" <<<"$listing")"

    local unpacked=$work/unpacked
    mkdir -p "$unpacked"
    check "the zip unpacks into an empty folder" unzip -q "$zip1" -d "$unpacked"
    local pkg=$unpacked/$top abi toolchain lib
    for lib in Strand Objhost Sundry; do
        check "$lib.lib and lib$lib.dll.a import from $lib.dll" \
            grep -q "$lib.dll" "$pkg/lib/$lib.lib" "$pkg/lib/lib$lib.dll.a"
    done
    for abi in mingw msvc; do
        case $abi in
            mingw) toolchain=$pkg/cmake/mingw-i686.cmake ;;
            msvc) toolchain=$pkg/cmake/clang-msvc-i686.cmake ;;
        esac
        if cmake -S "$pkg/examples" -B "$work/$abi" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                 -DCMAKE_TOOLCHAIN_FILE="$toolchain" >"$work/$abi.log" 2>&1 &&
           cmake --build "$work/$abi" >>"$work/$abi.log" 2>&1; then
            check "$abi: the example builds from the unpacked zip" test -f "$work/$abi/echo-host.exe"
            check "$abi: the build took nothing from the source tree" \
                test -z "$(grep -rlE --include=*.ninja --include=CMakeCache.txt "$src/(include|cmake|examples|hostkit|module)/" "$work/$abi")"
        else
            check "$abi: the example builds from the unpacked zip" false
            tail -20 "$work/$abi.log"
        fi
    done
    # Which import library each build linked against.
    check "mingw build imports Strand.dll" grep -q 'libStrand.dll.a' "$work/mingw/build.ninja"
    check "msvc build links Strand.lib" grep -q 'lib/Strand.lib' "$work/msvc/build.ninja"
    finish
}

run() {
    local abi=$1 build=$2
    local dir=$build/examples-e2e/$abi
    export WINEPREFIX="${STRAND_WINEPREFIX:-$build/wineprefix}"
    export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    [ -f "$dir/echo-host.exe" ] || { echo "FAIL no $dir/echo-host.exe (examples_package)"; exit 1; }
    local echo_port=${STRAND_PORT_ECHO_TCP:?} user=${STRAND_PEER_USER:?} password=${STRAND_PEER_PASSWORD:?}
    local -a roads=(
        "squid|--http 127.0.0.1:${STRAND_PORT_SQUID_NONE:?}"
        "squid Basic|--http 127.0.0.1:${STRAND_PORT_SQUID_BASIC:?} --user $user --password $password"
        "microsocks|--socks 127.0.0.1:${STRAND_PORT_MICROSOCKS:?}"
        "microsocks user/password|--socks 127.0.0.1:${STRAND_PORT_MICROSOCKS_AUTH:?} --user $user --password $password"
    )
    local road label args out status
    for road in "${roads[@]}"; do
        label=${road%%|*} args=${road#*|}
        # shellcheck disable=SC2086
        out=$(cd "$dir" && timeout 120 wine ./echo-host.exe $args 127.0.0.1 "$echo_port" 2>&1 | tr -d '\r')
        status=$?
        echo "$out" | sed "s/$password/PASSWORD/g"
        check "$abi, $label: exit status 0 (got $status)" test $status -eq 0
        check "$abi, $label: 1 MB exact over the direct connection (Connect by address)" \
            grep -q "direct 127.0.0.1:$echo_port, Connect by address: 1048576 bytes sent, 1048576 back, exact" <<<"$out"
        check "$abi, $label: 1 MB exact through the tunnel (Connect by text)" \
            grep -q "proxy 127.0.0.1:[0-9]* to 127.0.0.1:$echo_port, Connect by text: 1048576 bytes sent, 1048576 back, exact" <<<"$out"
    done
    # The auto kind with a list of the host's own: past a dead proxy to squid.
    local list="PROXY 127.0.0.1:1; PROXY 127.0.0.1:$STRAND_PORT_SQUID_NONE"
    out=$(cd "$dir" && timeout 120 wine ./echo-host.exe --proxy "$list" 127.0.0.1 "$echo_port" 2>&1 | tr -d '\r')
    status=$?
    echo "$out"
    check "$abi, auto list: exit status 0 (got $status)" test $status -eq 0
    check "$abi, auto list: 1 MB exact through the entry that opened" \
        grep -qF "proxy found from '$list' to 127.0.0.1:$echo_port, Connect by text: 1048576 bytes sent, 1048576 back, exact" <<<"$out"
    # A proxy that is not there: the tunnel's named code, and status 1.
    out=$(cd "$dir" && timeout 60 wine ./echo-host.exe --bytes 1000 --socks 127.0.0.1:1 127.0.0.1 "$echo_port" 2>&1 | tr -d '\r')
    status=$?
    echo "$out"
    check "$abi, no proxy: exit status 1 (got $status)" test $status -eq 1
    check "$abi, no proxy: the failure in words" grep -q "connect failed: the proxy could not be reached, or its name not resolved (code 5)" <<<"$out"
    finish
}

case $mode in
    package) package "$2" "$3" ;;
    run) run "$2" "$3" ;;
    *) echo "usage: examples_e2e.sh package BUILD SRC | run mingw|msvc BUILD" >&2; exit 2 ;;
esac
