#!/usr/bin/env bash
# Builds treld-start and runs it on the bundled example package, laid out
# afresh in a temporary directory, then shows what the definition files hold
# and how to run the program again in that tree.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
build="${BUILD_DIR:-$top/build}"

# The program needs a terminal of 80 x 25 and would refuse to start without
# one; say so here rather than list files it never touched.
if ! size="$(stty size 2>/dev/null </dev/tty)"; then
    echo "example/run.sh: no terminal; run it from a terminal of at least 80 x 25" >&2
    exit 1
fi
read -r rows columns <<< "$size"
if [ "$columns" -lt 80 ] || [ "$rows" -lt 25 ]; then
    echo "example/run.sh: the terminal is $columns x $rows; it needs at least 80 x 25" >&2
    exit 1
fi

# What the program is built with, installed where missing.
source "$top/tools/needs.sh"
need_build_tools
install_needs

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target treld-start logo-exe >/dev/null

tree="$(mktemp -d /tmp/treld-example-XXXXXX)"
# Drive C: holds the package and the working directory, drive D: the designs.
mkdir -p "$tree/c/DOS" "$tree/c/TRELD" "$tree/c/WORK" "$tree/d/DESIGNS"
cp "$build/LOGO.EXE" "$tree/c/TRELD/LOGO.EXE"
printf 'main program of the example package\r\n' > "$tree/c/TRELD/TRELD1.EXE"
cp "$here/package/TRELD.DEF" "$tree/c/TRELD/TRELD.DEF"
cp "$here/package/designs.def" "$tree/d/DESIGNS/treld.def"

export DOS_DRIVE_C="$tree/c"
export DOS_DRIVE_D="$tree/d"
export DOS_PATH='C:\DOS;C:\TRELD'

cd "$tree/c/WORK"
"$build/treld-start"

# Leave the form's last row behind before the listing.
printf '\n\n'
show() {
    echo "---- $1 (host file $2) ----"
    if [ -e "$2" ]; then
        # Line ends are shown as the CR LF pairs that are on disk.
        sed -e 's/\r$/<CR>/' "$2"
    else
        echo "(no such file)"
    fi
}
show 'D:\DESIGNS\treld.def' "$tree/d/DESIGNS/treld.def"
show 'C:\WORK\treld.def' "$tree/c/WORK/treld.def"
show 'C:\TRELD\TRELD.DEF (template, left untouched)' "$tree/c/TRELD/TRELD.DEF"
echo "The example tree stays in $tree; to run the program in it again:"
echo "  cd $tree/c/WORK && DOS_DRIVE_C=$tree/c DOS_DRIVE_D=$tree/d DOS_PATH='C:\\DOS;C:\\TRELD' $build/treld-start"
