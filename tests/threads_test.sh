#!/bin/bash
# The README's shortest host and docs/API.md's Getting-started host, cut out
# of the documents and built exactly as written (with the link line the
# README gives), run under Wine with their name failing or answering no
# address: each must end by itself.
#   threads_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$build/threads-snippets
rm -rf "$work"; mkdir -p "$work"
fails=0 passes=0
check() {  # check WHAT COMMAND...
    local what=$1; shift
    if "$@"; then passes=$((passes + 1)); echo "ok   $what"; else fails=$((fails + 1)); echo "FAIL $what"; fi
}

# The first ```cpp block after the line matching $2 in file $1.
snippet() {
    awk -v from="$2" '
        index($0, from) == 1 { found = 1 }
        found && /^```cpp$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$1"
}

snippet "$src/README.md" "## For host developers" >"$work/readme_host.cpp"
snippet "$src/docs/API.md" "## Getting started" >"$work/api_host.cpp"

# Laid out as the zip has it: include/, lib/, the DLLs beside the program.
ln -s "$src/include" "$work/include"
ln -s "$build/lib" "$work/lib"
cp "$build"/bin/Strand.dll "$build"/bin/Objhost.dll "$build"/bin/Sundry.dll "$work/"
# The README's own command line, from the comment in its snippet.
line=$(grep -m1 '^// mingw-w64, in the unpacked zip: ' "$work/readme_host.cpp" | sed 's|^// mingw-w64, in the unpacked zip: ||')
check "the README's snippet gives its mingw-w64 command" test -n "$line"
read -r -a command <<<"$line"
for host in readme_host api_host; do
    check "$host: the snippet is there" test -s "$work/$host.cpp"
    check "$host: builds with the README's command (and -Wall -Werror)" \
        bash -c 'cd "$1" && shift && "$@"' _ "$work" "${command[@]/host.cpp/$host.cpp}" -Wall -Werror -o "$host.exe"
done

export WINEPREFIX="${STRAND_WINEPREFIX:-$build/wineprefix}"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
for answer in '!11001' '-'; do
    printf '%s localhost\n' "$answer" >"$work/hosts.txt"
    for host in readme_host api_host; do
        [ -f "$work/$host.exe" ] || continue
        start=$(date +%s)
        ( cd "$work" && SUNDRY_HOSTS="$(winepath -w "$work/hosts.txt" 2>/dev/null)" \
              timeout 30 wine "$work/$host.exe" >"$work/$host.out" 2>&1 )
        rc=$?
        check "$host ends on '$answer localhost' (exit $rc, $(( $(date +%s) - start )) s)" test $rc -ne 124
        [ "$host" = readme_host ] && check "$host says the connect failed (exit 1)" test $rc -eq 1
    done
done

echo "$passes passed, $fails failed"
[ $fails -eq 0 ]
