#!/usr/bin/env bash
# cpack -G DEB in a build directory makes a Debian package holding the
# stripped and hardened program in usr/bin, its manual page, its copyright
# file, changelog and departures, with the project's version and the
# libraries it needs, which lintian passes; a second build gives the same
# bytes; cmake --install puts the files where the GNU installation
# directories say; and without dpkg-shlibdeps the package still depends on
# the packages of the libraries the program links.
# Everything is built under umask 077, the narrowest a packager may have:
# the directories of the package and of an install are 0755 all the same.
# Usage: package.sh <source-dir> <c++ compiler> <version>
source "$(dirname "$0")/lib.sh" "$@"
umask 077

if ! command -v dpkg-deb >/dev/null; then
    # Under TRELD_NO_SKIP (tests/run_all.sh as root, as in CI) no test may
    # pass by not running.
    [ -z "${TRELD_NO_SKIP:-}" ] || fail "dpkg-deb is not installed (tests/run_all.sh installs it)"
    echo "dpkg-deb is not installed: skipped"
    exit 77
fi
command -v lintian >/dev/null || fail "lintian is not installed (tests/run_all.sh installs it)"

# Builds the program in build directory $1 and makes its package there,
# whose name is then in PACKAGE.
make_package() {
    build_program "$SOURCE_DIR" "$1"
    (cd "$1" && cpack -G DEB >/dev/null 2>&1) || fail "cpack failed in $1"
    local packages=("$1"/*.deb)
    [ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || fail "expected one .deb, found: ${packages[*]}"
    PACKAGE="${packages[0]}"
}

build="$WORK/build"
make_package "$build"
deb="$PACKAGE"

echo "== dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb" | tee "$WORK/contents"
# The files, directories left out.
files="$(awk '$1 !~ /^d/ { print $NF }' "$WORK/contents" | sort | tr '\n' ' ')"
man_page=./usr/share/man/man1/treld-start.1.gz
doc=./usr/share/doc/treld-start
expected="./usr/bin/treld-start $doc/changelog.gz $doc/copyright $doc/departures.md $man_page "
[ "$files" = "$expected" ] || fail "the package holds \"$files\" rather than \"$expected\""
# Its directories, every one of them, are 0755 and root's.
modes="$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print $1, $2, $NF }' "$WORK/contents")"
[ -z "$modes" ] || fail "directories of the package not drwxr-xr-x root/root under umask 077: $modes"

[ "$(dpkg-deb -f "$deb" Package)" = treld-start ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
# The packages holding the libraries that program $1 loads, one a line:
# the paths the loader takes, each looked up as dpkg lists it (with or
# without the /usr of a merged /usr, or as the link's target).
linked_packages() {
    local library path
    for library in $(ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do
        for path in "$library" "/usr$library" "${library#/usr}" "$(realpath "$library")"; do
            dpkg -S "$path" 2>/dev/null && break
        done
    done | sed -e 's/[:,].*//' | sort -u
}
# Whether package $1's Depends names every package of the libraries its
# program links.
check_depends() {
    local depends needed
    depends="$(dpkg-deb -f "$1" Depends)"
    dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/bin/treld-start > "$WORK/linked"
    needed="$(linked_packages "$WORK/linked")"
    [ -n "$needed" ] || fail "no package found for the libraries the program links"
    for package in libc6 libvterm0 $needed; do
        # Each entry of Depends alone, its version left off, compared as
        # text: a name like libstdc++6 is no pattern.
        sed -e 's/ *([^)]*)//g' -e 's/, */\n/g' <<< "$depends" | grep -Fxq "$package" \
            || fail "$2: no dependency on $package: Depends: $depends"
    done
    echo "$2: Depends: $depends"
}
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is not installed (tests/run_all.sh installs dpkg-dev)"
check_depends "$deb" "with dpkg-shlibdeps"

dpkg-deb -x "$deb" "$WORK/root"
program="$WORK/root/usr/bin/treld-start"
if grep -q '\.symtab\|\.debug_\|\.comment' <<<"$(readelf -S "$program")"; then
    fail "the packaged program is not stripped, or holds a .comment section"
fi
[ -x "$program" ] || fail "the packaged program is not executable"
grep -q 'BIND_NOW' <<<"$(readelf -d "$program")" || fail "the packaged program is not linked with -z now"
grep -q 'GNU_RELRO' <<<"$(readelf -lW "$program")" || fail "the packaged program has no read-only relocations"
grep -q '__[a-z]*_chk' <<<"$(nm -D "$program")" || fail "the packaged program calls no checked (fortified) function"

# The copyright file carries LICENSE: its copyright line and its terms.
copyright="$WORK/root/${doc#./}/copyright"
grep -qx 'Copyright: 2026 the treld-start authors' "$copyright" || fail "copyright: $(grep '^Copyright' "$copyright")"
grep -qx 'License: Expat' "$copyright" || fail "copyright: $(grep '^License' "$copyright")"
terms="$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed -e 's/^ //' -e 's/^\.$//')"
[ "$terms" = "$(sed -n '/^Permission/,$p' "$SOURCE_DIR/LICENSE")" ] \
    || fail "the copyright file's terms are not those of LICENSE"
# The changelog's latest entry is this version.
zcat "$WORK/root/${doc#./}/changelog.gz" > "$WORK/changelog"
changelog_version="$(dpkg-parsechangelog -l "$WORK/changelog" -S Version)"
[ "$changelog_version" = "$VERSION" ] || fail "the changelog's latest version is $changelog_version, not $VERSION"

# lintian finds no error and no warning, nor the hardening and section
# notes that the build now avoids.
lintian -I --fail-on error,warning "$deb" > "$WORK/lintian" 2>&1 \
    || fail "lintian: $(grep -v 'root privileges' "$WORK/lintian")"
if grep -E 'hardening-no|binary-has-unneeded-section' "$WORK/lintian"; then
    fail "lintian's notes on the program"
fi
echo "lintian: $(grep -vc 'root privileges' "$WORK/lintian") notes, no error or warning"

# The files' times are the last commit's when the tree is a git tree.
if commit_time="$(git -C "$SOURCE_DIR" log -1 --format=%ct 2>/dev/null)"; then
    [ "$(stat -c %Y "$program")" = "$commit_time" ] \
        || fail "the packaged program's time $(stat -c %Y "$program") is not the last commit's, $commit_time"
fi

# A second build elsewhere, a second later at least, gives the same package
# bytes. (The archive's own member modes follow cpack's umask, as its files
# are made under it; dpkg does not read them.)
sleep 1
make_package "$WORK/second build"
cmp "$deb" "$PACKAGE" || fail "two builds give different packages"
echo "the same package from two builds: $(stat -c %s "$deb") bytes, sha256 $(sha256sum < "$deb" | cut -c1-16)"
footer="$( (zcat -f "$WORK/root/${man_page#./}") | grep '^\.TH')"
case "$footer" in
    *"treld-start $VERSION"*) ;;
    *) fail "the manual page's footer does not carry version $VERSION: $footer" ;;
esac
echo "package $(basename "$deb"): the program and its manual page, version $VERSION"

# The same package made without dpkg-shlibdeps, as where dpkg-dev is not
# installed: the list in the CMake file stands in for it, and lintian
# passes that package too.
cmake -S "$SOURCE_DIR" -B "$build" -DCPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || fail "cpack without dpkg-shlibdeps failed"
check_depends "$build"/*.deb "without dpkg-shlibdeps"
lintian -I --fail-on error,warning "$build"/*.deb > "$WORK/lintian" 2>&1 \
    || fail "lintian, without dpkg-shlibdeps: $(grep -v 'root privileges' "$WORK/lintian")"

# Other program and manual directories, given at configure time; every
# directory the install makes is 0755, and one that was there keeps its
# mode.
cmake -S "$SOURCE_DIR" -B "$build" -DCMAKE_INSTALL_BINDIR=games -DCMAKE_INSTALL_MANDIR=man >/dev/null
mkdir -m 0700 "$WORK/prefix"
cmake --install "$build" --strip --prefix "$WORK/prefix" >/dev/null
modes="$(find "$WORK/prefix" -mindepth 1 -type d ! -perm 0755 -printf '%m %P\n')"
[ -z "$modes" ] || fail "directories made by cmake --install under umask 077 not 0755: $modes"
[ "$(stat -c %a "$WORK/prefix")" = 700 ] || fail "cmake --install changed the mode of the prefix that was there"
[ -x "$WORK/prefix/games/treld-start" ] || fail "the program is not installed in the bin directory given"
if grep -q '\.comment' <<<"$(readelf -S "$WORK/prefix/games/treld-start")"; then
    fail "the installed program holds a .comment section"
fi
[ -f "$WORK/prefix/man/man1/$(basename "$man_page")" ] \
    || fail "the manual page is not installed in the manual directory given: $(cd "$WORK/prefix" && find . -type f)"
echo "cmake --install: games/treld-start and man/man1/$(basename "$man_page") under the prefix"
