#!/usr/bin/env bash
# Runs every test: the unit and real-terminal tests of a normal build (which
# also builds the benchmarks, the Debian package and a second copy of the
# program to compare), the same suite built with the POSIX forms of the
# Linux-only host calls, the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and short runs of the fuzz targets on their
# committed corpora.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# Whether program $1 is installed (the file system tools lie in sbin).
have() {
    PATH="$PATH:/usr/sbin:/sbin" command -v "$1" >/dev/null
}

# Installs what the tests need where this machine lacks it.
ensure_tools() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v make >/dev/null || missing+=(make)
    command -v g++ >/dev/null || missing+=(g++)
    command -v tmux >/dev/null || missing+=(tmux)
    command -v screen >/dev/null || missing+=(screen)
    command -v clang++ >/dev/null || missing+=(clang)
    command -v python3 >/dev/null || missing+=(python3)
    /usr/bin/python3 -c 'import pyte' 2>/dev/null || missing+=(python3-pyte)
    [ -e /usr/share/i18n/charmaps/ISO-8859-1.gz ] || missing+=(locales)
    command -v strace >/dev/null || missing+=(strace)
    command -v pgrep >/dev/null && command -v ps >/dev/null || missing+=(procps)
    command -v setpriv >/dev/null && command -v setarch >/dev/null || missing+=(util-linux)
    command -v readelf >/dev/null || missing+=(binutils)
    command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
    command -v lintian >/dev/null || missing+=(lintian)
    command -v git >/dev/null || missing+=(git)
    # ACLs and extended attributes, and the file systems of the matrix.
    have setfacl || missing+=(acl)
    have setfattr || missing+=(attr)
    have mkfs.ext4 || missing+=(e2fsprogs)
    have mkfs.xfs || missing+=(xfsprogs)
    have mkfs.btrfs || missing+=(btrfs-progs)
    have mkfs.vfat || missing+=(dosfstools)
    have fusefat || missing+=(fusefat)
    have mount.exfat-fuse || missing+=(exfat-fuse)
    have mkfs.exfat || missing+=(exfatprogs)
    have mkntfs || missing+=(ntfs-3g)
    have bindfs || missing+=(bindfs)
    [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    command -v pkg-config >/dev/null || missing+=(pkg-config)
    [ -e /usr/include/vterm.h ] || missing+=(libvterm-dev)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
        || missing+=(libclang-rt-14-dev)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -qq
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
}

# Builds in `build` with the cmake options given and runs the tests there;
# CTEST_EXCLUDE, when set, names the tests to leave out.
run_suite() {
    local build="$1"; shift
    cmake -S "$top" -B "$build" -DBUILD_TESTING=ON "$@" >/dev/null
    cmake --build "$build" -j"$jobs"
    (cd "$build" && ctest --output-on-failure -j"$jobs" ${CTEST_EXCLUDE:+-E "$CTEST_EXCLUDE"})
}

# The calls that only Linux has, which a portable build must not make.
linux_only_calls() {
    nm -D --undefined-only "$1" | grep -E ' (pipe2|syscall|renameat2|prctl|[fl]?(get|set|list|remove)xattr)(@|$)' || true
}

ensure_tools
# As root every test can run, so a test that would skip fails instead
# (tests/test_support.h, SKIP_OR_FAIL): CI runs as root, and a run there
# must not pass without the tests that need it.
if [ "$(id -u)" -eq 0 ]; then
    export TRELD_NO_SKIP=1
fi
echo "== normal build =="
# The benchmarks are built here too, so that they keep building; their
# timings are judged by nobody but bench/run_all.sh.
run_suite "$top/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELD_BENCH=ON
echo "== POSIX forms of the Linux-only host calls =="
# The same suite on the fallbacks that other systems build (the packaging
# tests build the program alone with the defaults, so they add nothing here).
# From here on the system-call sweep fails each call with the five basic
# errors only: the first suite takes every error, and the two others, the
# same code built otherwise, would triple the time of the whole run.
export TRELD_SWEEP_ERRORS=basic
CTEST_EXCLUDE='^packaging\.' run_suite "$top/build-portable" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELD_PORTABLE=ON
calls="$(linux_only_calls "$top/build-portable/treld-start")"
if [ -n "$calls" ]; then
    echo "the portable build still calls what only Linux has:"
    echo "$calls"
    exit 1
fi
echo "== AddressSanitizer and UndefinedBehaviorSanitizer =="
CXX=clang++ run_suite "$top/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DTRELD_SANITIZE=ON
if [ -x "$top/fuzz/run_short.sh" ]; then
    echo "== short fuzz runs =="
    "$top/fuzz/run_short.sh" "$top/build-fuzz"
fi
echo "all tests passed"
