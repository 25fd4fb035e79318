#!/bin/bash
# package.sh BUILD_DIR OUT_DIR: the host developer's package,
# OUT_DIR/strand-VERSION-win32.zip, from a built tree (./strand build).
# Reproducible: fixed file order, modes and time stamps (the commit's time,
# or 1980 outside a git checkout), binaries stripped of build paths.
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
name=strand-$version-win32
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/$name
mkdir -p "$top"/{bin,include/strand,lib/cmake/Strand,examples,cmake/msvc,docs}

for f in Strand.dll Objhost.dll Sundry.dll strand-nc.exe; do
    [ -f "$build/bin/$f" ] || { echo "package.sh: $build/bin/$f is not built" >&2; exit 1; }
    # strip writes the time into the PE header unless told the time to write
    SOURCE_DATE_EPOCH=0 i686-w64-mingw32-strip --strip-debug -o "$top/bin/$f" "$build/bin/$f"
done
for lib in Strand Objhost Sundry; do
    cp "$build/lib/$lib.lib" "$build/lib/lib$lib.dll.a" "$top/lib/"
done
cp "$root/include/strand/Strand.h" "$top/include/strand/"
cp "$root/hostkit/HostKit.h" "$top/include/strand/"
cp "$root/examples/CMakeLists.txt" "$root/examples/echo_host.cpp" "$top/examples/"
# The toolchain files stand on their own: nothing of the source tree.
cp "$root/cmake/mingw-i686.cmake" "$root/cmake/clang-msvc-i686.cmake" "$top/cmake/"
cp "$root/cmake/msvc/WineSdk.cmake" "$root/cmake/msvc/sysroot.sh" "$root/cmake/msvc/crt0.cpp" \
   "$root/cmake/msvc/chkstk.cpp" "$top/cmake/msvc/"
cp "$root/cmake/StrandConfig.cmake" "$top/lib/cmake/Strand/"
sed -e "s/@VERSION@/$version/g" -e "s/@MAJOR@/${version%%.*}/g" "$root/cmake/StrandConfigVersion.cmake.in" \
    > "$top/lib/cmake/Strand/StrandConfigVersion.cmake"
cp "$root/docs/API.md" "$top/docs/"
sed "s/@VERSION@/$version/g" "$root/cmake/package-README.md" > "$top/README.md"
cp "$root/LICENSE" "$top/"

stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)
rm -f "$out/$name.zip"
python3 - "$stage" "$name" "$out/$name.zip" "$stamp" <<'EOF'
import os, sys, time, zipfile
stage, name, dest, stamp = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
when = time.gmtime(max(stamp, 315532800))[:6]
paths = []
for dirpath, dirnames, filenames in os.walk(os.path.join(stage, name)):
    rel = os.path.relpath(dirpath, stage)
    paths.append(rel + '/')
    paths.extend(os.path.join(rel, f) for f in filenames)
with zipfile.ZipFile(dest, 'w') as z:
    for rel in sorted(paths):
        info = zipfile.ZipInfo(rel, date_time=when)
        info.create_system = 3  # unix modes below
        if rel.endswith('/'):
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b'')
            continue
        mode = 0o755 if rel.endswith(('.sh', '.exe', '.dll')) else 0o644
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, rel), 'rb') as f:
            z.writestr(info, f.read(), compresslevel=9)
EOF
echo "$out/$name.zip"
