#!/usr/bin/env bash
# Makes a build's packages with cpack and checks what they hold. A Linux
# build: the .tar.gz and the .deb hold exactly the files as installed
# (tools, manual pages, completion, library, header, CMake package, qvz.pc,
# LICENSE), none of them under or naming the build or source tree; the
# .deb's control fields; then the .deb unpacked into a staging root
# (dpkg -x), where unqvz unpacks samples/, qvz packs a file and qvz -d
# restores it, and the C consumer builds and runs against the staged
# library (scripts/test_install.sh). A Windows build: the .zip holds both
# programs, their manual pages as ASCII text, the README for Windows and
# LICENSE, every text file with CR LF line ends. Needs neither root nor the
# network.
#
#   bash scripts/test_packages.sh BUILD      (after cmake --build BUILD)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:?usage: test_packages.sh BUILD}
case $build in /*) ;; *) build=$root/$build ;; esac
cache=$build/CMakeCache.txt
[ -f "$cache" ] || { echo "test_packages: no build in $build" >&2; exit 1; }
out=$build/packages
fail() { echo "test_packages: $*" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }

rm -rf "$out"
mkdir -p "$out"
echo "== cpack in $build"
(cd "$build" && "${CPACK:-cpack}" -B "$out" >"$out/cpack.log" 2>&1) ||
    { cat "$out/cpack.log"; fail "cpack failed"; }
cpacked() { sed -n "s/^set($1 \"\\(.*\\)\")\$/\\1/p" "$build/CPackConfig.cmake"; }
version=$(cpacked CPACK_PACKAGE_VERSION)

# same WANT GOT: the two sorted lists of files are the same.
same() {
    if [ "$1" != "$2" ]; then
        diff <(printf '%s\n' "$1") <(printf '%s\n' "$2") | sed 's/^/  /' >&2
        return 1
    fi
}
# The files of an archive's listing on stdin, under the prefix $1, sorted.
files_in() { sed -e 's|^\./||' -e '/\/$/d' -e '/^$/d' -e "s|^$1||" | LC_ALL=C sort; }
# Nothing in the tree $1 names the source or the build tree.
no_build_paths() {
    local hits
    hits=$(grep -rlF -e "$root" -e "$build" "$1" || true)
    [ -z "$hits" ] || fail "files name the build or source tree: $hits"
}

if [ "$(cpacked CPACK_GENERATOR)" = ZIP ]; then
    zip=$out/unqvz-$version-win64.zip
    [ -f "$zip" ] || fail "no $(basename "$zip"): $(ls "$out")"
    pages='qvz.txt unqvz.txt'
    case $(cached UNQVZ_GROFF) in *NOTFOUND | '') pages='qvz.1 unqvz.1' ;; esac
    # shellcheck disable=SC2086
    want=$(printf '%s\n' LICENSE.txt README.txt qvz.exe unqvz.exe $pages | LC_ALL=C sort)
    echo "== $(basename "$zip")"
    got=$("${CMAKE:-cmake}" -E tar tf "$zip" | files_in "unqvz-$version-win64/")
    same "$want" "$got" || fail "$(basename "$zip") holds other files than these: $want"
    mkdir "$out/zip"
    (cd "$out/zip" && "${CMAKE:-cmake}" -E tar xf "$zip")
    dir=$out/zip/unqvz-$version-win64
    # Every line of a text file ends in CR LF.
    crlf() { ! grep -qv $'\r$' "$1"; }
    for f in README.txt:packaging/windows/README.txt LICENSE.txt:LICENSE; do
        sed 's/$/\r/' "${f#*:}" | cmp -s "$dir/${f%%:*}" - ||
            fail "${f%%:*} is not ${f#*:} with CR LF line ends"
    done
    for exe in qvz.exe unqvz.exe; do
        [ "$(head -c 2 "$dir/$exe")" = MZ ] || fail "$exe is not a Windows program"
    done
    for page in $pages; do
        grep -q $'^SYNOPSIS\r$' "$dir/$page" || fail "$page has no SYNOPSIS line ending in CR LF"
        crlf "$dir/$page" || fail "$page has a line without CR LF"
        ! grep -q "$(printf '[\b\033]')" "$dir/$page" || fail "$page holds overstrikes or escapes"
        ! LC_ALL=C grep -q '[^[:print:][:space:]]' "$dir/$page" || fail "$page is not ASCII"
    done
    no_build_paths "$dir"
    printf '%s\n' "$got" | sed 's/^/  /'
    echo "test_packages: $(basename "$zip") passed"
    exit 0
fi

libdir=$(cached CMAKE_INSTALL_LIBDIR)
libdir=${libdir:-lib}
config=$(cached CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')
libversion=$(sed -n 's/^#define QVZ_VERSION_[A-Z]* \([0-9]*\)$/\1/p' include/qvz/qvz.h | paste -sd.)
# Every file that the install rules put down, relative to the prefix.
want=$(LC_ALL=C sort <<EOF
bin/qvz
bin/unqvz
include/qvz/qvz.h
$libdir/cmake/qvz/qvzConfig.cmake
$libdir/cmake/qvz/qvzConfigVersion.cmake
$libdir/cmake/qvz/qvzTargets-${config:-noconfig}.cmake
$libdir/cmake/qvz/qvzTargets.cmake
$libdir/libqvz.a
$libdir/libqvz.so
$libdir/libqvz.so.1
$libdir/libqvz.so.$libversion
$libdir/pkgconfig/qvz.pc
share/bash-completion/completions/qvz
share/doc/unqvz/LICENSE
share/man/man1/qvz.1
share/man/man1/unqvz.1
EOF
)

tgz=$out/unqvz-$version-Linux.tar.gz
[ -f "$tgz" ] || fail "no $(basename "$tgz"): $(ls "$out")"
echo "== $(basename "$tgz")"
got=$(tar tzf "$tgz" | files_in "unqvz-$version-Linux/")
same "$want" "$got" || fail "$(basename "$tgz") holds other files than the installed ones"
mkdir "$out/tgz"
tar xzf "$tgz" -C "$out/tgz"
no_build_paths "$out/tgz"
[ "$("$out/tgz/unqvz-$version-Linux/bin/qvz" --version)" = "qvz $version (the library's $libversion)" ] ||
    fail "the .tar.gz's qvz is not version $version"

# The Debian packages, built from debian/ as a distribution builds them,
# in a copy of the tracked sources.
if ! command -v dpkg-buildpackage >/dev/null 2>&1 || ! command -v dh >/dev/null 2>&1; then
    echo "== dpkg-buildpackage or debhelper not found: no .deb to check (apt-get install dpkg-dev debhelper)"
    exit 0
fi
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debversion=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "$debversion" = "$version" ] || fail "debian/changelog gives version $debversion, not $version"
src=$out/debian/unqvz-$version
mkdir -p "$src"
git -C "$root" ls-files -z | tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
echo "== dpkg-buildpackage -b in $(dirname "$src")"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc 2>/dev/null || echo 2)" \
    dpkg-buildpackage -us -uc -b >"$out/debian/build.log" 2>&1) ||
    { tail -40 "$out/debian/build.log"; fail "dpkg-buildpackage failed"; }
m=usr/lib/$multiarch
# Each package's files, relative to /.
declare -A holds
holds[unqvz]="usr/bin/qvz usr/bin/unqvz usr/share/bash-completion/completions/qvz
usr/share/doc/unqvz/changelog.gz usr/share/doc/unqvz/copyright
usr/share/lintian/overrides/unqvz usr/share/man/man1/qvz.1.gz usr/share/man/man1/unqvz.1.gz"
holds[libqvz1]="$m/libqvz.so.$libversion $m/libqvz.so.1
usr/share/doc/libqvz1/changelog.gz usr/share/doc/libqvz1/copyright
usr/share/lintian/overrides/libqvz1"
holds[libqvz-dev]="usr/include/qvz/qvz.h $m/cmake/qvz/qvzConfig.cmake
$m/cmake/qvz/qvzConfigVersion.cmake $m/cmake/qvz/qvzTargets-release.cmake
$m/cmake/qvz/qvzTargets.cmake $m/libqvz.a $m/libqvz.so $m/pkgconfig/qvz.pc
usr/share/doc/libqvz-dev/changelog.gz usr/share/doc/libqvz-dev/copyright
usr/share/lintian/overrides/libqvz-dev"
debs=()
for pkg in unqvz libqvz1 libqvz-dev; do
    deb=$out/debian/${pkg}_${version}_$arch.deb
    [ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$out/debian")"
    debs+=("$deb")
    echo "== $(basename "$deb")"
    got=$(dpkg-deb --fsys-tarfile "$deb" | tar tf - | files_in '')
    same "$(printf '%s\n' ${holds[$pkg]} | LC_ALL=C sort)" "$got" ||
        fail "$(basename "$deb") holds other files than these: ${holds[$pkg]}"
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$pkg" ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
    [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
    [[ $(field Maintainer) == *'<'*@*'>' ]] || fail "Maintainer: $(field Maintainer)"
    [ -n "$(field Description)" ] || fail "no Description"
    echo "  Section: $(field Section); Depends: $(field Depends)"
done
deb=$out/debian/unqvz_${version}_$arch.deb
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "unqvz does not depend on libc6"
libdeb=$out/debian/libqvz1_${version}_$arch.deb
[ "$(dpkg-deb -f "$libdeb" Multi-Arch)" = same ] || fail "libqvz1 is not Multi-Arch: same"
dpkg-deb -I "$libdeb" triggers | grep -qx 'activate-noawait ldconfig' || fail "libqvz1 has no ldconfig trigger"
dpkg-deb -I "$libdeb" shlibs | grep -q "^libqvz 1 libqvz1" || fail "libqvz1 has no shlibs entry"
dpkg-deb -I "$libdeb" symbols >/dev/null || fail "libqvz1 has no symbols file"
dev=$out/debian/libqvz-dev_${version}_$arch.deb
dpkg-deb -f "$dev" Depends | grep -q "libqvz1 (= $version)" || fail "libqvz-dev does not depend on libqvz1 (= $version)"

if command -v lintian >/dev/null 2>&1; then
    echo "== lintian"
    rc=0
    lintian --fail-on error --pedantic "${debs[@]}" >"$out/debian/lintian.log" 2>&1 || rc=$?
    grep '^[EWIPX]: ' "$out/debian/lintian.log" | sed 's/^/  /' || true
    case $rc in
    0) echo "  no error" ;;
    1) fail "lintian reports errors on the packages" ;;
    *) cat "$out/debian/lintian.log"; fail "lintian failed (status $rc)" ;;
    esac
else
    echo "== lintian not found: the packages go unchecked by it (apt-get install lintian)"
fi

echo "== the .debs in a staging root (dpkg -x)"
stage=$out/root
for d in "${debs[@]}"; do dpkg -x "$d" "$stage"; done
no_build_paths "$stage"
bin=$stage/usr/bin
[ "$("$bin/qvz" --version)" = "qvz $version (the library's $libversion)" ] || fail "the staged qvz is not version $version"
run=$out/run
mkdir -p "$run/unpacked"
# unqvz on the samples, as the README runs it: three outputs and the
# broken one reported; each output the same as qvz -d makes of its sample.
(cd "$run/unpacked" && "$bin/unqvz" "$root/samples/*.qvz") >"$run/unqvz.out" ||
    fail "unqvz exited with status $?"
if [ "$(grep -c '^Success > ' "$run/unqvz.out")" != 3 ] || ! grep -q '^Failure > ' "$run/unqvz.out"; then
    cat "$run/unqvz.out"
    fail "unqvz did not unpack three samples and refuse broken.qvz"
fi
same "$(printf '%s\n' notes.txt table.csv table2.dec)" "$(cd "$run/unpacked" && printf '%s\n' * | LC_ALL=C sort)" ||
    fail "unqvz wrote other files than notes.txt, table.csv, table2.dec"
for s in notes:notes.txt table:table.csv table2:table2.dec; do
    "$bin/qvz" -dc "$root/samples/${s%%:*}.qvz" | cmp -s - "$run/unpacked/${s#*:}" ||
        fail "qvz -d and unqvz differ on samples/${s%%:*}.qvz"
done
if "$bin/qvz" -dc "$root/samples/broken.qvz" >/dev/null 2>&1; then
    fail "qvz -d accepted samples/broken.qvz"
fi
# qvz packs a file beside it and qvz -d restores it byte for byte.
cp "$bin/qvz" "$run/tool.bin"
cp "$run/tool.bin" "$run/tool.orig"
"$bin/qvz" -q "$run/tool.bin" || fail "qvz exited with status $?"
rm "$run/tool.bin"
"$bin/qvz" -d "$run/tool.qvz" || fail "qvz -d exited with status $?"
cmp "$run/tool.bin" "$run/tool.orig" || fail "qvz -d did not restore what qvz packed"
echo "unqvz on samples/, qvz and qvz -d: passed"

bash scripts/test_install.sh "$build" "$stage" /usr "lib/$multiarch"
echo "test_packages: $(basename "$tgz") and the Debian packages passed"
