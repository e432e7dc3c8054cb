#!/usr/bin/env bash
# The README's first command on a really fresh Debian 12: a root made by
# debootstrap with git, ca-certificates and sudo only, the project's commit
# cloned into it, and ./example/run.sh run there in an 80 x 25
# pseudo-terminal (a tmux pane on this host whose command is chrooted) until
# the form shows, then ended with ESC: once as root, once as an ordinary
# user with sudo, each in its own copy of the fresh root, so that each run
# installs what the build needs itself.
# Usage: fresh_debian.sh <source tree>   (as root)
# The commit checked out in the source tree is what is cloned; changes not
# committed are not tried. A Debian mirror that cannot be reached
# (TRELD_DEBIAN_MIRROR, deb.debian.org by default) is a skip: status 77 and
# one line saying so.
set -euo pipefail

TOP="$(realpath "$1")"
MIRROR="${TRELD_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
# How long one run may take to show the form: the tool chain installed over
# the network and the program built.
FORM_SECONDS="${TRELD_FRESH_FORM_SECONDS:-900}"

fail() {
    echo "FAIL: fresh Debian 12: $*"
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot)"
for tool in debootstrap tmux git wget unshare; do
    command -v "$tool" >/dev/null || fail "$tool is missing (tests/run_all.sh installs it)"
done
if ! wget -q -T 20 -t 2 -O /dev/null "$MIRROR/dists/bookworm/Release"; then
    echo "SKIP: the Debian mirror $MIRROR cannot be reached: no fresh Debian 12 root made"
    exit 77
fi

# The mounts into the roots (/proc, /dev) stay in a private mount namespace
# and go with it.
if [ -z "${TRELD_FRESH_NAMESPACE:-}" ]; then
    error="$(unshare --mount --propagation private true 2>&1)" \
        || fail "no private mount namespace: ${error:-unshare failed}"
    TRELD_FRESH_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

WORK="$(mktemp -d /var/tmp/treld-fresh-XXXXXX)"
SOCKET="treld-fresh-$$"
cleanup() {
    tmux -L "$SOCKET" kill-server 2>/dev/null || true
    local root
    for root in "$WORK"/root-*; do
        [ -d "$root" ] || continue
        umount -R "$root/dev" 2>/dev/null || umount -l "$root/dev" 2>/dev/null || true
        umount "$root/proc" 2>/dev/null || umount -l "$root/proc" 2>/dev/null || true
    done
    rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

commit="$(git -C "$TOP" rev-parse HEAD)" || fail "$TOP is not a git tree"
started=$SECONDS
echo "debootstrap bookworm from $MIRROR (git, ca-certificates, sudo)"
if ! debootstrap --variant=minbase --include=git,ca-certificates,sudo bookworm \
        "$WORK/base" "$MIRROR" > "$WORK/debootstrap.log" 2>&1; then
    tail -n 20 "$WORK/debootstrap.log"
    fail "debootstrap failed (its last lines above)"
fi
echo "fresh root made in $((SECONDS - started)) s"

# Makes root $1, a copy of the fresh one, ready to enter: the host's name
# servers, /proc, and /dev with the host's pseudo-terminals.
make_root() {
    cp -a "$WORK/base" "$1"
    cp -L /etc/resolv.conf "$1/etc/resolv.conf"
    mount -t proc proc "$1/proc"
    mount --rbind /dev "$1/dev"
}

# Clones the project, at this commit, into directory $2 of root $1, owned
# by user $3.
clone_into() {
    git clone -q --no-hardlinks "$TOP" "$1$2" || fail "cannot clone $TOP into the fresh root"
    git -C "$1$2" checkout -q --detach "$commit" || fail "the clone has no commit $commit"
    chroot "$1" chown -R "$3:" "$2"
}

# The pane's text, history and all.
pane() {
    tmux -L "$SOCKET" capture-pane -p -S - -t "$1" 2>/dev/null || true
}

# Runs ./example/run.sh in root $1 as user $2 (root or another) in directory
# $3 of the root, in an 80 x 25 pane, to the form; then ESC, and the script
# must end with status 0 and list the definition files.
run_example() {
    local root="$1" user="$2" dir="$3" session="$2" start=$SECONDS
    local command="cd '$dir' && ./example/run.sh; echo \\\$? > /tmp/example-status; exec sleep 3600"
    # A login shell (PATH as /etc/profile gives it) with the user's HOME
    # and the pane's TERM. chroot --userspec keeps the pane as the
    # controlling terminal, where runuser -c would start a new session
    # without one.
    local uid home
    uid="$(chroot "$root" id -u "$user")"
    home="$(chroot "$root" getent passwd "$user" | cut -d: -f6)"
    tmux -u -L "$SOCKET" new-session -d -s "$session" -x 80 -y 25 \
        "chroot --userspec=$uid:$uid '$root' env -i HOME='$home' USER='$user' LOGNAME='$user' TERM=\"\$TERM\" bash -l -c \"$command\""
    local end=$((SECONDS + FORM_SECONDS))
    until pane "$session" | grep -q "Press <ESC> to EXIT"; do
        if [ -s "$root/tmp/example-status" ]; then
            pane "$session" | tail -n 25
            fail "as $user: ./example/run.sh ended with status $(cat "$root/tmp/example-status") before the form showed (its last lines above)"
        fi
        if [ "$SECONDS" -ge "$end" ]; then
            pane "$session" | tail -n 25
            fail "as $user: no form within $FORM_SECONDS s (the pane's last lines above)"
        fi
        sleep 1
    done
    echo "as $user: the form after $((SECONDS - start)) s; $(pane "$session" | grep -m 1 '^installing: ' || echo 'nothing installed')"
    tmux -L "$SOCKET" send-keys -t "$session" Escape
    end=$((SECONDS + 60))
    until [ -s "$root/tmp/example-status" ]; do
        [ "$SECONDS" -lt "$end" ] || { pane "$session" | tail -n 25; fail "as $user: ESC did not end the example"; }
        sleep 0.2
    done
    local status
    status="$(cat "$root/tmp/example-status")"
    if [ "$status" != 0 ] || ! pane "$session" | grep -q "The example tree stays in"; then
        pane "$session" | tail -n 25
        fail "as $user: ./example/run.sh ended with status $status after ESC, without its listing (its last lines above)"
    fi
    echo "as $user: ./example/run.sh ended with status 0 and listed the definition files"
}

make_root "$WORK/root-root"
clone_into "$WORK/root-root" /root/treld-start root
run_example "$WORK/root-root" root /root/treld-start

# An ordinary user, with sudo as a desktop installation gives the first
# user (no password asked: nobody is there to type one).
make_root "$WORK/root-user"
chroot "$WORK/root-user" useradd -m -s /bin/bash builder
echo 'builder ALL=(ALL:ALL) NOPASSWD: ALL' > "$WORK/root-user/etc/sudoers.d/builder"
chmod 0440 "$WORK/root-user/etc/sudoers.d/builder"
clone_into "$WORK/root-user" /home/builder/treld-start builder
run_example "$WORK/root-user" builder /home/builder/treld-start
echo "fresh Debian 12: both runs in $((SECONDS - started)) s"
