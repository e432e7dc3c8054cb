# Shared steps of the packaging tests: a copy of the source tree and a small
# build of the program alone, without the tests.
# Usage from a test: source lib.sh "$@"  (arguments: source tree, C++ compiler, version)

set -euo pipefail
# A tool's output is searched as a here-string, never through a pipe into
# grep -q: grep ends at its first match, and the tool's write after that
# dies of SIGPIPE, which pipefail turns into a failure now and then.

SOURCE_DIR="$(realpath "$1")"
CXX_COMPILER="$2"
VERSION="$3"
WORK="$(mktemp -d /tmp/treld-build-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

# Copies the source tree, build directories and version control left out,
# to directory $1.
copy_tree() {
    mkdir -p "$1"
    tar -C "$SOURCE_DIR" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
}

# Configures source tree $1 in build directory $2 and builds the program,
# its manual page and its changelog.
build_program() {
    cmake -S "$1" -B "$2" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER="$CXX_COMPILER" >/dev/null
    cmake --build "$2" -j"$(nproc)" --target treld-start manual changelog >/dev/null
}
