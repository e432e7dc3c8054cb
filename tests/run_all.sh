#!/usr/bin/env bash
# Runs every test: the unit and real-terminal tests of a normal build (which
# also builds the benchmarks, the Debian package and a second copy of the
# program to compare), the same suite built with the POSIX forms of the
# Linux-only host calls, the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the suite as a 32-bit x86 program, short runs
# of the fuzz targets on their committed corpora, and, as root, the
# README's first command on a fresh Debian 12 (tests/fresh/).
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
source "$top/tools/needs.sh"

# Whether this host builds and runs the 32-bit x86 suite: an x86-64 Debian
# host, with Debian's cross compiler and the :i386 libraries.
i386_host() {
    [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ]
}

# Installs what the tests need where this machine lacks it.
ensure_tools() {
    need_build_tools
    need_command tmux tmux
    need_command screen screen
    need_command clang++ clang
    need_command python3 python3
    /usr/bin/python3 -c 'import pyte' 2>/dev/null || NEEDED_PACKAGES+=(python3-pyte)
    need_file /usr/share/i18n/charmaps/ISO-8859-1.gz locales
    need_command strace strace
    need_command pgrep procps
    need_command ps procps
    need_command setpriv util-linux
    need_command setarch util-linux
    need_command readelf binutils
    need_command dpkg-shlibdeps dpkg-dev
    need_command lintian lintian
    need_command git git
    # ACLs and extended attributes, and the file systems of the matrix.
    need_command setfacl acl
    need_command setfattr attr
    need_command mkfs.ext4 e2fsprogs
    need_command mkfs.xfs xfsprogs
    need_command mkfs.btrfs btrfs-progs
    need_command mkfs.vfat dosfstools
    need_command fusefat fusefat
    need_command mount.exfat-fuse exfat-fuse
    need_command mkfs.exfat exfatprogs
    need_command mkntfs ntfs-3g
    need_command bindfs bindfs
    need_file /usr/include/gtest/gtest.h libgtest-dev
    need_file '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' libclang-rt-14-dev
    if i386_host; then
        need_command i686-linux-gnu-g++ g++-i686-linux-gnu
        need_file /usr/lib/i386-linux-gnu/pkgconfig/vterm.pc libvterm-dev:i386
        need_file /usr/lib/i386-linux-gnu/libgtest.a libgtest-dev:i386
    fi
    # The fresh machine's proof makes a Debian root, which only root can.
    if [ "$(id -u)" -eq 0 ]; then
        need_command debootstrap debootstrap
    fi
    install_needs
}

# Builds in `build` with the cmake options given and runs the tests there;
# CTEST_EXCLUDE, when set, names the tests to leave out.
run_suite() {
    local build="$1"; shift
    cmake -S "$top" -B "$build" -DBUILD_TESTING=ON "$@" >/dev/null
    cmake --build "$build" -j"$jobs"
    local status=0
    (cd "$build" && ctest --output-on-failure -j"$jobs" ${CTEST_EXCLUDE:+-E "$CTEST_EXCLUDE"}) || status=$?
    skip_reasons "$build/Testing/Temporary/LastTest.log"
    return "$status"
}

# One line for each test that ctest's log $1 shows skipped, with the reason
# the test gave: GoogleTest's line after "Skipped", or a script's "SKIP:"
# line (ctest's own log marks no skip).
skip_reasons() {
    [ -f "$1" ] || return 0
    awk '
        /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; skipped = 0; after = 0; next }
        after { reason = $0; after = 0 }
        /: Skipped$/ { skipped = 1; after = 1 }
        /^SKIP: / { skipped = 1; reason = substr($0, 7) }
        /^<end of output>$/ && skipped { print "skipped " name ": " reason; skipped = 0 }
    ' "$1"
}

# The calls that only Linux has, which a portable build must not make.
linux_only_calls() {
    nm -D --undefined-only "$1" | grep -E ' (pipe2|syscall|renameat2|prctl|fstatfs(64)?|[fl]?(get|set|list|remove)xattr)(@|$)' || true
}

# Each step of the run: its title, then whether it failed or was skipped.
FAILED=()
SKIPPED=()

# Runs step $1 (its title) as command "${@:2}" with its own set -e, so that
# a failed step is noted and the run goes on to the end. A step that cannot
# run here exits with status 77 after a line saying why: a skip, and a
# failure under TRELD_NO_SKIP.
step() {
    local title="$1" status=0 started=$SECONDS
    shift
    echo "== $title =="
    set +e
    (set -e; "$@")
    status=$?
    set -e
    if [ "$status" -eq 77 ]; then
        skipped "$title"
    elif [ "$status" -ne 0 ]; then
        echo "== $title: failed (status $status) after $((SECONDS - started)) s =="
        FAILED+=("$title")
    else
        echo "== $title: passed in $((SECONDS - started)) s =="
    fi
}

skipped() {
    if [ -n "${TRELD_NO_SKIP:-}" ]; then
        echo "== $1: skipped, which fails under TRELD_NO_SKIP =="
        FAILED+=("$1 (skipped)")
    else
        SKIPPED+=("$1")
    fi
}

normal_suite() {
    # The benchmarks are built here too, so that they keep building; their
    # timings are judged by nobody but bench/run_all.sh.
    run_suite "$top/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELD_BENCH=ON
}

portable_suite() {
    # The same suite on the fallbacks that other systems build, the
    # rewrite's scan in its plain form among them (the packaging tests
    # build the program alone with the defaults, so they add nothing here).
    CTEST_EXCLUDE='^packaging\.' run_suite "$top/build-portable" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELD_PORTABLE=ON -DTRELD_PORTABLE_SCAN=ON
    local calls
    calls="$(linux_only_calls "$top/build-portable/treld-start")"
    if [ -n "$calls" ]; then
        echo "the portable build still calls what only Linux has:"
        echo "$calls"
        return 1
    fi
}

sanitize_suite() {
    CXX=clang++ run_suite "$top/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DTRELD_SANITIZE=ON
}

# The calls whose offsets, sizes, inode numbers or times are 32 bits wide
# in a 32-bit program built without the large-file and 64-bit-time names
# (poll is not among them: its time-out is an int of milliseconds, and the C
# library has one form of it).
narrow_calls() {
    nm -D --undefined-only "$1" \
        | grep -E ' (open|openat|creat|lseek|pread|pwrite|truncate|ftruncate|stat|fstat|lstat|fstatat|statfs|fstatfs|readdir|fcntl|ioctl|time|clock_gettime|nanosleep|localtime_r|gmtime_r|select|pselect|ppoll|futimens|utimensat)(@|$)' || true
}

i386_suite() {
    if ! i386_host; then
        echo "SKIP: the 32-bit x86 suite is built on x86-64 Debian hosts alone"
        return 77
    fi
    local build="$top/build-i386" calls
    # A kernel without 32-bit support builds the program but runs none of it
    # (the tests' list is read from the test program as it is built).
    mkdir -p "$build"
    printf 'int main() { return 0; }\n' > "$build/probe.cpp"
    i686-linux-gnu-g++ "$build/probe.cpp" -o "$build/probe"
    if ! "$build/probe" 2>/dev/null; then
        cmake -S "$top" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_TOOLCHAIN_FILE="$top/tests/cross/i686-linux-gnu.cmake" >/dev/null
        cmake --build "$build" -j"$jobs" --target treld-start
        echo "SKIP: this kernel runs no 32-bit x86 program: the i386 program is built, its tests are not"
        return 77
    fi
    # The system-call sweep with every error, the package and the
    # reproducible build are the same code as the normal build's and are left
    # to it: here the 32-bit program's types are what is tried, on every
    # other test, the file systems of the matrix among them.
    TRELD_SWEEP_ERRORS=basic CTEST_EXCLUDE='^packaging\.' run_suite "$build" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$top/tests/cross/i686-linux-gnu.cmake"
    [[ "$(readelf -h "$build/treld-start")" =~ Class:[[:space:]]*ELF32.*Machine:[[:space:]]*Intel\ 80386 ]] \
        || { echo "the i386 build did not make a 32-bit x86 program"; return 1; }
    calls="$(narrow_calls "$build/treld-start")"
    if [ -n "$calls" ]; then
        echo "the 32-bit program calls the forms with 32-bit offsets or times:"
        echo "$calls"
        return 1
    fi
}

fresh_machine() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: needs root (debootstrap and chroot make the fresh Debian 12 machine)"
        return 77
    fi
    "$top/tests/fresh/fresh_debian.sh" "$top"
}

ensure_tools
# As root every test can run, so a test that would skip fails instead
# (tests/test_support.h, SKIP_OR_FAIL): CI runs as root, and a run there
# must not pass without the tests that need it.
if [ "$(id -u)" -eq 0 ]; then
    export TRELD_NO_SKIP=1
fi
step "normal build" normal_suite
# From here on the system-call sweep fails each call with the five basic
# errors only: the first suite takes every error, and the others, the same
# code built otherwise, would triple the time of the whole run.
export TRELD_SWEEP_ERRORS=basic
step "POSIX forms of the Linux-only host calls" portable_suite
step "AddressSanitizer and UndefinedBehaviorSanitizer" sanitize_suite
step "32-bit x86 (i386) build" i386_suite
if [ -x "$top/fuzz/run_short.sh" ]; then
    step "short fuzz runs" "$top/fuzz/run_short.sh" "$top/build-fuzz"
fi
step "both README commands on a fresh Debian 12" fresh_machine

[ ${#SKIPPED[@]} -eq 0 ] || echo "skipped here: ${SKIPPED[*]}"
if [ ${#FAILED[@]} -gt 0 ]; then
    echo "FAILED: ${FAILED[*]}"
    exit 1
fi
echo "all tests passed"
