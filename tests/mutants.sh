#!/usr/bin/env bash
# The mutation pass, run by hand (not by run_all.sh or CI): each change of
# tests/mutants.list is the kind of small fault a real bug makes. Each is
# made in a scratch copy of this tree (never in the tree itself), the copy
# rebuilt incrementally, the tests the change names run, and, when they all
# pass, the whole unit suite. A change is caught when a test fails; one that
# passes every test survived and counts as failed, unless the list says it
# changes nothing a user could see. A change whose text is no longer in its
# file (the code moved or was rewritten) is "missing" and counts as failed,
# so that the list follows the code.
#
# Usage: tests/mutants.sh [--check] [LIST [NAME_REGEX]]
#   --check     only looks whether each change's text stands once in its
#               file of the tree, and says which do not; builds nothing
#   LIST        the list of changes (tests/mutants.list)
#   NAME_REGEX  only the changes whose name matches (grep -E)
# MUTANTS_DIR names a scratch directory to keep between runs, so that the
# next run builds only what changed; without it a temporary one is made and
# removed. MUTANTS_JOBS (4) is the parallelism of builds and tests.
# MUTANTS_CMAKE_ARGS are given to the first configure of the copy
# (-DTRELD_PORTABLE=ON: the POSIX forms of the host calls), with a
# MUTANTS_DIR of its own.
set -uo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
check_only=false
if [ "${1:-}" = --check ]; then
    check_only=true
    shift
fi
list="$(realpath "${1:-$top/tests/mutants.list}")"
only="${2:-}"
jobs="${MUTANTS_JOBS:-4}"
# A hung test gives up sooner than its default minute: a mutant that keeps
# the program from ending is then caught in seconds.
export TRELD_TEST_WAIT_SECONDS="${TRELD_TEST_WAIT_SECONDS:-15}"
# The unit suite: every test but those of real terminals, file systems and
# the package, and the whole suite again in one process.
UNIT_EXCLUDE='^(terminal|filesystems|packaging)\.|^unit_tests\.one_process$'

if [ -n "${MUTANTS_DIR:-}" ]; then
    scratch="$MUTANTS_DIR"
    mkdir -p "$scratch"
else
    scratch="$(mktemp -d /tmp/treld-mutants-XXXXXX)"
fi
src="$scratch/src"
build="$scratch/build"
applied=""  # the file that holds a change now, restored on any exit

# The file as it was before the change, kept in the copy (the tree may
# change while a pass runs), is put back with a new time: it is rebuilt
# next time.
restore() {
    if [ -n "$applied" ]; then
        cp "$scratch/original" "$src/$applied"
        applied=""
    fi
}
finish_up() {
    restore
    [ -n "${MUTANTS_DIR:-}" ] || rm -rf "$scratch"
}
trap finish_up EXIT
trap 'exit 130' INT TERM

# The tree's files (tracked and new, not ignored) into the scratch copy;
# only those that differ are copied, so that the build there stays current,
# and a file the tree no longer has goes from the copy too (a file moved
# would otherwise be built twice).
sync_copy() {
    mkdir -p "$src"
    (cd "$top" && git ls-files -z --cached --others --exclude-standard) |
        while IFS= read -r -d '' file; do
            [ -f "$top/$file" ] || continue
            if ! cmp -s "$top/$file" "$src/$file"; then
                mkdir -p "$src/$(dirname "$file")"
                cp "$top/$file" "$src/$file"
                [ -x "$top/$file" ] && chmod +x "$src/$file"
            fi
        done
    (cd "$src" && find . -type f -printf '%P\n') | sort >"$scratch/copied"
    (cd "$top" && git ls-files --cached --others --exclude-standard) | sort >"$scratch/kept"
    comm -23 "$scratch/copied" "$scratch/kept" | while IFS= read -r file; do
        rm -f "$src/$file"
    done
}

# Replaces the one place of text $2 in file $1 by $3. Each is one line, or
# several (one a line of the list); the lines of $2 are found whatever the
# indentation of all but the first. Prints how often the text occurs;
# changes the file only when once.
replace_once() {
    MUT_FILE="$1" MUT_FROM="$2" MUT_TO="$3" python3 - <<'EOF'
import os, re
path, old, new = os.environ["MUT_FILE"], os.environ["MUT_FROM"], os.environ["MUT_TO"]
with open(path, encoding="utf-8") as f:
    text = f.read()
pattern = re.compile(r"[ \t]*\n[ \t]*".join(re.escape(line) for line in old.split("\n")))
count = len(pattern.findall(text))
if count == 1 and not os.environ.get("MUT_DRY"):
    with open(path, "w", encoding="utf-8") as f:
        f.write(pattern.sub(lambda match: new, text))
print(count)
EOF
}

logs="$scratch/logs"  # each change's build and tests, by its number in the list
log="$scratch/logs/as-it-is"

build_copy() {
    cmake --build "$build" -j"$jobs" >>"$log" 2>&1
}

# Runs the tests whose ctest names match $1 (an -R regex) or, with -E and
# $2, all but those: status 0 when every one passed.
run_tests() {
    if [ "$1" = -E ]; then
        (cd "$build" && ctest -j"$jobs" -E "$2" --timeout 300 --output-on-failure) >>"$log" 2>&1
    else
        (cd "$build" && ctest -j"$jobs" -R "$1" --timeout 300 --no-tests=error --output-on-failure) \
            >>"$log" 2>&1
    fi
}

# Runs again the tests that failed in the last run: status 0 when each now
# passes. A test that fails once under load and passes again has not
# caught the change, which is there both times.
rerun_failed() {
    (cd "$build" && ctest -j"$jobs" --rerun-failed --timeout 300 --output-on-failure) >>"$log" 2>&1 \
        && return 0
    return 1
}

# ---- The list: records of "key: value" lines, blank lines between ----

names=() files=() froms=() tos=() tests=() sames=()
add_record() {
    [ -n "$name" ] || return 0
    if [ -z "$file" ] || [ -z "$from" ] || [ -z "$tested" ]; then
        echo "mutants.list: \"$name\" lacks file, from or tests" >&2
        exit 2
    fi
    names+=("$name") files+=("$file") froms+=("$from") tos+=("$to") tests+=("$tested")
    sames+=("$same")
}
name="" file="" from="" to="" tested="" same=""
while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
        '#'*) continue ;;
        '')
            add_record
            name="" file="" from="" to="" tested="" same=""
            continue ;;
    esac
    key="${line%%:*}"
    value="${line#*:}"
    value="${value#"${value%%[![:space:]]*}"}"   # leading blanks
    value="${value%"${value##*[![:space:]]}"}"   # trailing blanks
    case "$key" in
        name) name="$value" ;;
        file) file="$value" ;;
        from) from="${from:+$from$'\n'}$value" ;;
        to) to="${to:+$to$'\n'}$value" ;;
        tests) tested="$value" ;;
        same) same="$value" ;;
        *) echo "mutants.list: unknown key \"$key\" in: $line" >&2; exit 2 ;;
    esac
done <"$list"
add_record

if $check_only; then
    found=0 lost=0
    for i in "${!names[@]}"; do
        count=0
        [ ! -f "$top/${files[$i]}" ] ||
            count="$(MUT_DRY=1 replace_once "$top/${files[$i]}" "${froms[$i]}" "${tos[$i]}")"
        if [ "$count" = 1 ]; then
            found=$((found + 1))
        else
            lost=$((lost + 1))
            [ "$count" = 0 ] && verdict=missing || verdict=ambiguous
            printf '%-9s %2d. %s: %s times in %s\n' "$verdict" $((i + 1)) "${names[$i]}" \
                "$count" "${files[$i]}"
        fi
    done
    echo "$found passed, $lost failed"
    [ "$lost" -eq 0 ]
    exit
fi

# ---- The program as it is: built, and passing every test named ----

started=$SECONDS
echo "scratch copy in $scratch"
rm -rf "$logs"
mkdir -p "$logs"
sync_copy
if [ ! -f "$build/CMakeCache.txt" ]; then
    # shellcheck disable=SC2086  # words of their own
    cmake -S "$src" -B "$build" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo ${MUTANTS_CMAKE_ARGS:-} \
            >>"$log" 2>&1 || { tail -40 "$log"; exit 2; }
fi
build_copy || { tail -40 "$log"; echo "the program as it is does not build"; exit 2; }
selected=()
all_tests=""
for i in "${!names[@]}"; do
    if [ -z "$only" ] || grep -qE -- "$only" <<<"${names[$i]}"; then
        selected+=("$i")
        all_tests="${all_tests:+$all_tests|}${tests[$i]}"
    fi
done
if [ ${#selected[@]} -eq 0 ]; then
    echo "no change of the list matches \"$only\""
    exit 2
fi
if ! run_tests "$all_tests"; then
    grep -E 'tests failed|\*\*\*|Failed|No tests' "$log" | tail -20
    echo "the tests named fail on the program as it is: no change can be judged"
    exit 2
fi
echo "the program as it is: built, the tests named pass ($((SECONDS - started)) s)"

# ---- Each change ----

passed=0 failed=0
for i in "${selected[@]}"; do
    name="${names[$i]}" file="${files[$i]}"
    one_started=$SECONDS
    log="$logs/$((i + 1))"
    note=""
    if [ ! -f "$src/$file" ]; then
        verdict=missing note="no file $file"
    else
        cp "$src/$file" "$scratch/original"
        count="$(replace_once "$src/$file" "${froms[$i]}" "${tos[$i]}")"
        if [ "$count" = 0 ]; then
            verdict=missing note="its text is no longer in $file"
        elif [ "$count" != 1 ]; then
            verdict=ambiguous note="its text is in $file $count times"
        else
            applied="$file"
            if ! build_copy; then
                verdict=broken note="it does not build"
            elif ! run_tests "${tests[$i]}" && ! rerun_failed; then
                verdict=caught
            elif ! run_tests -E "$UNIT_EXCLUDE" && ! rerun_failed; then
                verdict=caught note="by the unit suite, not by the tests named"
            else
                verdict=survived
                [ -z "${sames[$i]}" ] || note="changes nothing a user could see"
            fi
            if grep -qE '[1-9][0-9]* tests failed' "$log" && [ "$verdict" = survived ]; then
                note="${note:+$note; }a test failed once and passed again: $log"
            fi
            restore
        fi
    fi
    if [ "$verdict" = caught ] || { [ "$verdict" = survived ] && [ -n "${sames[$i]}" ]; }; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
    printf '%-9s %2d. %s (%d s)%s\n' "$verdict" $((i + 1)) "$name" $((SECONDS - one_started)) \
        "${note:+: $note}"
done
# The copy as the tree is, for the next run in MUTANTS_DIR.
[ -z "${MUTANTS_DIR:-}" ] || build_copy
echo "mutation pass: $((SECONDS - started)) s in all"
[ -z "${MUTANTS_DIR:-}" ] || echo "each change's build and tests: $logs/<its number>"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
