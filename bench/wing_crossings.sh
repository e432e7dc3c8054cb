#!/usr/bin/env bash
# The crossings between the two wings of platform/ for running a program,
# read from a build's object files with nm: the terminal wing's functions
# that the host wing's process.cpp calls, the host wing's functions whose
# addresses it hands over (a callback the terminal wing would call up), and
# every host-wing function that an object of the terminal wing calls.
# Usage: bench/wing_crossings.sh BUILD_DIR
set -euo pipefail
build="$(realpath "$1")"
# The library's objects as its archive is made of them (an object of a file
# since moved may still lie in the build directory).
members="$(tr ' ' '\n' < "$build/CMakeFiles/treld_core.dir/link.txt" | grep '\.o$' | sed "s#^#$build/#")"
objects_of() { echo "$members" | grep "/treld_core.dir/platform/$1/[^/]*\.o$"; }

# The symbols defined by the objects of folder $1 of platform/, or
# referenced by object $1.
defined() { nm --defined-only $(objects_of "$1") | awk '$2 ~ /[TtWw]/ { print $3 }' | sort -u; }
referenced() { nm --undefined-only "$1" | awk '{ print $2 }' | sort -u; }

terminal="$(defined terminal)"
host="$(defined host)"
process="$(objects_of host | grep '/process\.cpp\.o$')"
down="$(comm -12 <(referenced "$process") <(echo "$terminal"))"
# A host function defined outside process.cpp whose address process.cpp
# takes rather than calling it: a callback it may hand over.
handed="$(objdump -dr "$process" | awk '$2 ~ /^R_X86_64_(32S?|PC32|(REX_)?GOTPCRELX?)$/ { print $3 }' |
    sed -E 's/[-+]0x[0-9a-f]+$//' | sort -u |
    comm -12 - <(comm -23 <(echo "$host") <(nm --defined-only "$process" | awk '{ print $3 }' | sort -u)))"
up="$(for o in $(objects_of terminal); do referenced "$o"; done | sort -u | comm -12 - <(echo "$host"))"
count() { [ -z "$1" ] && echo 0 || echo "$1" | wc -l; }
echo "host wing to terminal wing, calls from process.cpp: $(count "$down") ($(echo $down))"
echo "host functions whose address process.cpp takes: $(count "$handed") ($(echo $handed))"
echo "terminal wing to host wing, functions called: $(count "$up") ($(echo $up))"
