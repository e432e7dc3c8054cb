#!/usr/bin/env bash
# cpack -G DEB in a build directory makes a Debian package holding the
# stripped program in usr/bin and its manual page, with the project's
# version and the libraries it needs; and cmake --install puts the two where
# the GNU installation directories say.
# Usage: package.sh <source-dir> <c++ compiler> <version>
source "$(dirname "$0")/lib.sh" "$@"

if ! command -v dpkg-deb >/dev/null; then
    echo "dpkg-deb is not installed: skipped"
    exit 77
fi

build="$WORK/build"
build_program "$SOURCE_DIR" "$build"
(cd "$build" && cpack -G DEB >/dev/null)
packages=("$build"/*.deb)
[ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || fail "expected one .deb, found: ${packages[*]}"
deb="${packages[0]}"

echo "== dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb" | tee "$WORK/contents"
# The files, directories left out.
files="$(awk '$1 !~ /^d/ { print $NF }' "$WORK/contents" | sort | tr '\n' ' ')"
man_page=./usr/share/man/man1/treld-start.1.gz
command -v gzip >/dev/null || man_page=./usr/share/man/man1/treld-start.1
[ "$files" = "./usr/bin/treld-start $man_page " ] \
    || fail "the package holds \"$files\" rather than the program and its manual page"

[ "$(dpkg-deb -f "$deb" Package)" = treld-start ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
if command -v dpkg-shlibdeps >/dev/null; then
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' \
        || fail "no dependency on libc6: Depends: $(dpkg-deb -f "$deb" Depends)"
fi

dpkg-deb -x "$deb" "$WORK/root"
if readelf -S "$WORK/root/usr/bin/treld-start" | grep -q '\.symtab\|\.debug_'; then
    fail "the packaged program is not stripped"
fi
[ -x "$WORK/root/usr/bin/treld-start" ] || fail "the packaged program is not executable"
footer="$( (zcat -f "$WORK/root/${man_page#./}") | grep '^\.TH')"
case "$footer" in
    *"treld-start $VERSION"*) ;;
    *) fail "the manual page's footer does not carry version $VERSION: $footer" ;;
esac
echo "package $(basename "$deb"): the program and its manual page, version $VERSION"

# Other program and manual directories, given at configure time.
cmake -S "$SOURCE_DIR" -B "$build" -DCMAKE_INSTALL_BINDIR=games -DCMAKE_INSTALL_MANDIR=man >/dev/null
cmake --install "$build" --strip --prefix "$WORK/prefix" >/dev/null
[ -x "$WORK/prefix/games/treld-start" ] || fail "the program is not installed in the bin directory given"
[ -f "$WORK/prefix/man/man1/$(basename "$man_page")" ] \
    || fail "the manual page is not installed in the manual directory given: $(cd "$WORK/prefix" && find . -type f)"
echo "cmake --install: games/treld-start and man/man1/$(basename "$man_page") under the prefix"
