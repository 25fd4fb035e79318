#!/bin/bash
# A newcomer to Strand, with nothing but the package and its README.
#   sdk_e2e.sh version SOURCE_DIR
#     Strand.h's STRAND_VERSION_* are cmake/StrandVersion.cmake's version.
#   sdk_e2e.sh newcomer BUILD_DIR SOURCE_DIR
#     makes the zip, unpacks it into an empty folder, builds the zip's
#     example and a host of its own (an 8 KB frame, the host kit's exports)
#     with both toolchain files through find_package(Strand), and by hand
#     with the README's commands; makes a fresh headless Wine prefix with the
#     README's steps in an empty HOME, and runs every build there against the
#     echo peer.
set -uo pipefail
mode=$1
fails=0 passes=0
check() {  # check WHAT COMMAND...
    local what=$1; shift
    if "$@"; then passes=$((passes + 1)); echo "ok   $what"; else fails=$((fails + 1)); echo "FAIL $what"; fi
}
finish() { echo "$passes passed, $fails failed"; [ $fails -eq 0 ]; }

# The ```sh block right after the line "$2" of the file $1.
block() {
    awk -v head="$2" '
        $0 == head { found = 1; next }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$1"
}

version() {
    local src=$1 want got
    want=$(sed -n 's/^set(STRAND_VERSION \([0-9.]*\))$/\1/p' "$src/cmake/StrandVersion.cmake")
    got=$(awk '/^#define STRAND_VERSION_(MAJOR|MINOR|PATCH) / { v = v (v == "" ? "" : ".") $3 } END { print v }' \
          "$src/include/strand/Strand.h")
    check "cmake/StrandVersion.cmake names a version ($want)" test -n "$want"
    check "Strand.h's STRAND_VERSION_* are $want (got $got)" test "$got" = "$want"
    finish
}

newcomer() {
    local build=$1 src=$2 work=$1/sdk-e2e
    rm -rf "$work"; mkdir -p "$work"
    local zip top pkg
    zip=$(bash "$src/cmake/package.sh" "$build" "$work/zip") || { echo "FAIL package.sh"; exit 1; }
    top=$(basename "$zip" .zip)
    mkdir -p "$work/unpacked"
    check "the zip unpacks into an empty folder" unzip -q "$zip" -d "$work/unpacked"
    pkg=$work/unpacked/$top
    local f
    for f in lib/cmake/Strand/StrandConfig.cmake lib/cmake/Strand/StrandConfigVersion.cmake \
             cmake/mingw-i686.cmake cmake/clang-msvc-i686.cmake cmake/msvc/chkstk.cpp README.md; do
        check "the zip holds $f" test -f "$pkg/$f"
    done
    check "the toolchain files name nothing outside the package" \
        test -z "$(grep -nE '\.\./(tests|hostkit|module|include)|wine-exec' "$pkg"/cmake/*.cmake "$pkg"/cmake/msvc/*)"
    check "the README gives the null graphics driver" grep -q 'Graphics /d null' "$pkg/README.md"

    # The newcomer's own host beside the package, not inside the tree.
    local mine=$work/newcomer
    mkdir -p "$mine"
    cp "$src/tests/sdk/newcomer_host.cpp" "$src/tests/sdk/CMakeLists.txt" "$mine/"

    local abi toolchain project out
    for abi in mingw msvc; do
        case $abi in
            mingw) toolchain=$pkg/cmake/mingw-i686.cmake ;;
            msvc) toolchain=$pkg/cmake/clang-msvc-i686.cmake ;;
        esac
        for project in example newcomer; do
            local from=$pkg/examples exe=echo-host.exe
            [ $project = newcomer ] && from=$mine exe=newcomer.exe
            out=$work/build-$project-$abi
            if cmake -S "$from" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$pkg" \
                     -DCMAKE_TOOLCHAIN_FILE="$toolchain" >"$out.log" 2>&1 &&
               cmake --build "$out" >>"$out.log" 2>&1; then
                check "$abi: the $project builds with find_package(Strand)" test -f "$out/$exe"
                check "$abi: the $project's DLLs are beside it" test -f "$out/Strand.dll" -a -f "$out/Sundry.dll"
                check "$abi: the $project's build took nothing from the source tree" \
                    test -z "$(grep -rlE --include=*.ninja --include=CMakeCache.txt "$src/(include|cmake|examples|hostkit|module)/" "$out")"
            else
                check "$abi: the $project builds with find_package(Strand)" false
                tail -25 "$out.log"
            fi
        done
    done
    # The LLVM tools by their own folder or versioned names, as clang-N alone has them.
    check "msvc: the toolchain took clang from its versioned name or folder" \
        grep -qE 'STRAND_CLANGXX:FILEPATH=.*clang\+\+-[0-9]+$' "$work/build-newcomer-msvc/CMakeCache.txt"

    # By hand, in the unpacked package, with the README's commands.
    local hand
    for hand in mingw msvc; do
        local head
        case $hand in
            mingw) head="### A host by hand, mingw-w64" ;;
            msvc) head="### A host by hand, clang in Microsoft's ABI" ;;
        esac
        block "$pkg/README.md" "$head" >"$work/hand-$hand.sh"
        check "$hand: the README gives the commands" test -s "$work/hand-$hand.sh"
        mkdir -p "$work/hand-$hand"
        cp -r "$pkg"/. "$work/hand-$hand/"
        cp "$mine/newcomer_host.cpp" "$work/hand-$hand/host.cpp"
        if (cd "$work/hand-$hand" && bash -e "$work/hand-$hand.sh") >"$work/hand-$hand.log" 2>&1; then
            check "$hand: the README's commands build host.exe" test -f "$work/hand-$hand/host.exe"
        else
            check "$hand: the README's commands build host.exe" false
            tail -25 "$work/hand-$hand.log"
        fi
    done

    # A fresh prefix, made in an empty HOME by the README's steps.
    local home=$work/home
    mkdir -p "$home"
    block "$pkg/README.md" "### A Wine prefix, once" >"$work/prefix.sh"
    check "the README gives the prefix's steps" test -s "$work/prefix.sh"
    (
        export HOME=$home
        unset WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
        source "$work/prefix.sh" >"$work/prefix.log" 2>&1
        check "the prefix is made by the README's steps" test -f "$home/.wine-strand/system.reg"
        local echo_port=${STRAND_PORT_ECHO_TCP:?} run dir exe
        for run in example-mingw example-msvc newcomer-mingw newcomer-msvc hand-mingw hand-msvc; do
            case $run in
                example-*) dir=$work/build-$run exe=echo-host.exe ;;
                newcomer-*) dir=$work/build-$run exe=newcomer.exe ;;
                hand-*) dir=$work/$run exe=host.exe ;;
            esac
            [ -f "$dir/$exe" ] || { check "$run runs" false; continue; }
            case $run in
                example-*) out=$(cd "$dir" && timeout 120 wine "./$exe" --bytes 100000 127.0.0.1 "$echo_port" 2>&1 | tr -d '\r')
                           check "$run: echoes exactly in the fresh prefix" grep -q 'exact' <<<"$out" ;;
                *) out=$(cd "$dir" && timeout 60 wine "./$exe" "$echo_port" 2>&1 | tr -d '\r')
                   check "$run: 8192 bytes back exact in the fresh prefix" grep -q '^8192 bytes back, exact$' <<<"$out" ;;
            esac
            grep -q exact <<<"$out" || printf '     %s\n' "$out" | tail -5
        done
        # The prefix's own server, started by this run: it ends with its prefix.
        wineserver -k 2>/dev/null || true
        exit $fails
    )
    local sub=$?
    [ $sub -eq 0 ] || fails=$((fails + sub))
    finish
}

case $mode in
    version) version "$2" ;;
    newcomer) newcomer "$2" "$3" ;;
    *) echo "usage: sdk_e2e.sh version SOURCE_DIR | newcomer BUILD_DIR SOURCE_DIR"; exit 2 ;;
esac
