#!/usr/bin/env bash
# Two builds of the same sources, the trees and the build directories at
# different places (one build inside its tree, one outside), give the same
# stripped program and the same manual page, and no path of either tree is
# left in the program even before it is stripped.
# Usage: reproducible.sh <source-dir> <c++ compiler> <version>
source "$(dirname "$0")/lib.sh" "$@"

copy_tree "$WORK/a/src"
copy_tree "$WORK/second-tree/treld-start-$VERSION"
build_program "$WORK/a/src" "$WORK/a/src/build"
build_program "$WORK/second-tree/treld-start-$VERSION" "$WORK/out-of-tree"

for build in "$WORK/a/src/build" "$WORK/out-of-tree"; do
    grep -q '\.debug_info' <<<"$(readelf -S "$build/treld-start")" \
        || fail "$build/treld-start has no debug information, so the check below proves nothing"
    if grep -a -q "$WORK" "$build/treld-start"; then
        fail "$build/treld-start holds a path of its build: $(grep -a -o "$WORK[^[:cntrl:]]*" "$build/treld-start" | head -3 | tr '\n' ' ')"
    fi
done

cmake --install "$WORK/a/src/build" --strip --prefix "$WORK/install-a" >/dev/null
cmake --install "$WORK/out-of-tree" --strip --prefix "$WORK/install-b" >/dev/null
program_a="$WORK/install-a/bin/treld-start"
program_b="$WORK/install-b/bin/treld-start"
if grep -q '\.symtab\|\.debug_' <<<"$(readelf -S "$program_a")"; then
    fail "the installed program is not stripped"
fi
cmp "$program_a" "$program_b" || fail "the two stripped programs differ"
man_a="$(find "$WORK/install-a" -name 'treld-start.1*')"
man_b="$(find "$WORK/install-b" -name 'treld-start.1*')"
cmp "$man_a" "$man_b" || fail "the two manual pages differ"
echo "same stripped program from both builds: $(stat -c %s "$program_a") bytes, sha256 $(sha256sum < "$program_a" | cut -c1-16)"
