# What a script of this tree needs from the machine, and the Debian
# packages that hold it; sourced by example/run.sh and tests/run_all.sh.
# A script names what it needs (need_command, need_file, or the set of
# need_build_tools), then install_needs installs, with apt, the packages of
# whatever is missing: as root, or through sudo for an ordinary user.

NEEDED_PACKAGES=()

# Package $2 holds command $1 (looked for in sbin too, where the file
# system tools lie).
need_command() {
    PATH="$PATH:/usr/sbin:/sbin" command -v "$1" >/dev/null || NEEDED_PACKAGES+=("$2")
}

# Package $2 holds a file matching pattern $1.
need_file() {
    compgen -G "$1" >/dev/null || NEEDED_PACKAGES+=("$2")
}

# What the program is built with: CMake, make, a C++ compiler, pkg-config
# and the one library it needs besides the C and C++ libraries.
need_build_tools() {
    need_command cmake cmake
    need_command make make
    need_command c++ g++
    need_command pkg-config pkg-config
    need_file /usr/include/vterm.h libvterm-dev
}

# Installs the packages noted as needed, each once. Packages of another
# architecture (name:arch) have their architecture added to dpkg's first.
install_needs() {
    [ ${#NEEDED_PACKAGES[@]} -gt 0 ] || return 0
    local packages sudo="" arch
    read -r -a packages <<< "$(printf '%s\n' "${NEEDED_PACKAGES[@]}" | sort -u | tr '\n' ' ')"
    NEEDED_PACKAGES=()
    echo "installing: ${packages[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "cannot install ${packages[*]}: not root and no sudo (run as root, or install sudo)" >&2
            return 1
        fi
        sudo=sudo
    fi
    for arch in $(printf '%s\n' "${packages[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
        [ "$arch" = "$(dpkg --print-architecture)" ] \
            || grep -qx "$arch" <<< "$(dpkg --print-foreign-architectures)" \
            || $sudo dpkg --add-architecture "$arch"
    done
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}"
}
