#!/usr/bin/env bash
# The design directory on one file system of the matrix: the typical run
# (the design directory's and the working directory's files rewritten), a
# copy of the template and a created file, through the real binary in a
# tmux pane. A rewritten file must keep the mode, owner, group, access ACL
# and extended attributes it had, as far as the file system keeps them; a
# new file must get what any new file made there gets.
# Usage: matrix.sh FILE-SYSTEM treld-start LOGO.EXE
# FILE-SYSTEM: ext4 xfs btrfs tmpfs overlay fat exfat ntfs bindfs
# bindfs-open (a bindfs that makes every file 0666 and ignores chmod, so
# that a copy cannot be given an old file's narrower mode).
# TRELD_HOST_CALLS=posix says that the binary takes the POSIX forms of the
# host calls, which carry no ACLs or extended attributes: a rewritten file
# is then held to its mode, owner and group alone.
#
# Everything is mounted in a private mount namespace under the test's own
# temporary directory, and unmounted, with its loop device detached, when
# the test ends, failed or not. Without root the test is skipped (status
# 77) with a line saying so, and fails under TRELD_NO_SKIP; as root, a
# machine that cannot mount (no loop devices, no /dev/fuse, a tool missing,
# a mount refused) fails the test with a line saying what is missing or the
# error the mount met.
set -euo pipefail

FS="${1:-}"
shift || true

missing() {
    echo "FAIL: the $FS file system cannot be tried here: $*"
    exit 1
}

case "$FS" in
ext4 | xfs | btrfs | tmpfs | overlay | fat | exfat | ntfs | bindfs | bindfs-open) ;;
*) echo "usage: matrix.sh FILE-SYSTEM treld-start LOGO.EXE"; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    [ -z "${TRELD_NO_SKIP:-}" ] || missing "mounting needs root"
    echo "SKIP: the $FS file system: mounting needs root"
    exit 77
fi
if [ -z "${TRELD_MATRIX_NAMESPACE:-}" ]; then
    command -v unshare >/dev/null || missing "unshare is missing (util-linux)"
    # unshare's own complaint names the error (in a chroot, for one, the
    # root is no mount point and cannot be made private).
    error="$(unshare --mount --propagation private true 2>&1)" \
        || missing "no private mount namespace: ${error:-unshare failed}"
    TRELD_MATRIX_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$FS" "$@"
fi

tool() {
    command -v "$1" >/dev/null || missing "$1 is missing (tests/run_all.sh installs $2)"
}
needs_loop() {
    [ -e /dev/loop-control ] || missing "no loop devices (/dev/loop-control)"
    tool losetup mount
}
needs_fuse() {
    [ -e /dev/fuse ] || missing "no /dev/fuse"
}
tool getfacl acl
tool getfattr attr
case "$FS" in
ext4) needs_loop; tool mkfs.ext4 e2fsprogs ;;
xfs) needs_loop; tool mkfs.xfs xfsprogs ;;
btrfs) needs_loop; tool mkfs.btrfs btrfs-progs ;;
fat) needs_fuse; tool mkfs.vfat dosfstools; tool fusefat fusefat ;;
exfat) needs_loop; needs_fuse; tool mkfs.exfat exfatprogs; tool mount.exfat-fuse exfat-fuse ;;
ntfs) needs_fuse; tool mkntfs ntfs-3g; tool ntfs-3g ntfs-3g ;;
bindfs | bindfs-open) needs_fuse; tool bindfs bindfs ;;
esac

source "$(dirname "$0")/../terminal/lib.sh" "$@"

MOUNTS=()
LOOP=""
unmount_all() {
    tmux -L "$SOCKET" kill-server 2>/dev/null || true
    local i
    for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
        local tries
        for tries in 1 2 3 4 5 6 7 8 9 10; do
            umount "${MOUNTS[$i]}" 2>/dev/null && break
            sleep 0.2
        done
        mountpoint -q "${MOUNTS[$i]}" && umount -l "${MOUNTS[$i]}" 2>/dev/null || true
    done
    [ -z "$LOOP" ] || losetup -d "$LOOP" 2>/dev/null || true
    cleanup
}
trap unmount_all EXIT

make_tree
DRIVE="$TREE/d"
IMAGES="$TREE/images"
mkdir -p "$IMAGES"

# Where the scenarios' directories are laid out: the mounted drive, or for
# overlayfs its lower layer, so that the rewrites copy files up.
SEED="$DRIVE"

# Runs mount command "$@"; when it fails, the test fails with the command's
# own complaint, which names the error the mount met. (Its output goes to a
# file, not a pipe: a FUSE daemon keeps running after the mount.)
mount_with() {
    local status=0
    "$@" >/dev/null 2>"$TREE/mount.err" || status=$?
    [ "$status" -eq 0 ] || missing "$1 failed (status $status): $(tr '\n' ' ' < "$TREE/mount.err")"
}

image() {
    truncate -s "$2" "$IMAGES/$1"
    echo "$IMAGES/$1"
}

mount_drive() {
    case "$FS" in
    ext4) mkfs.ext4 -q -F "$(image ext4.img 8M)"; mount_with mount -o loop "$IMAGES/ext4.img" "$DRIVE" ;;
    xfs) mkfs.xfs -q "$(image xfs.img 300M)"; mount_with mount -o loop "$IMAGES/xfs.img" "$DRIVE" ;;
    btrfs) mkfs.btrfs -q --mixed "$(image btrfs.img 16M)" >/dev/null 2>&1
        mount_with mount -o loop "$IMAGES/btrfs.img" "$DRIVE" ;;
    tmpfs) mount_with mount -t tmpfs -o size=8m tmpfs "$DRIVE" ;;
    overlay)
        mkdir -p "$TREE/layers/lower" "$TREE/layers/upper" "$TREE/layers/work"
        SEED="$TREE/layers/lower"
        ;;
    fat) mkfs.vfat "$(image fat.img 2M)" >/dev/null; mount_with fusefat -o rw+ "$IMAGES/fat.img" "$DRIVE" ;;
    exfat)
        local status=0
        LOOP="$(losetup -f --show "$(image exfat.img 4M)" 2>"$TREE/mount.err")" || status=$?
        [ "$status" -eq 0 ] || missing "losetup failed (status $status): $(tr '\n' ' ' < "$TREE/mount.err")"
        mkfs.exfat "$LOOP" >/dev/null
        mount_with mount.exfat-fuse "$LOOP" "$DRIVE"
        ;;
    ntfs) mkntfs -q -F -f "$(image ntfs.img 4M)" >/dev/null 2>&1; mount_with ntfs-3g "$IMAGES/ntfs.img" "$DRIVE" ;;
    bindfs) mkdir -p "$TREE/bound"; SEED="$TREE/bound"; mount_with bindfs "$TREE/bound" "$DRIVE" ;;
    bindfs-open)
        mkdir -p "$TREE/bound"; SEED="$TREE/bound"
        mount_with bindfs --create-with-perms=a+rw --chmod-ignore "$TREE/bound" "$DRIVE"
        ;;
    esac
    MOUNTS+=("$DRIVE")
}

# Overlayfs is mounted once its lower layer holds the scenarios.
mount_overlay() {
    local layers="$TREE/layers"
    mount_with mount -t overlay overlay \
        -o "lowerdir=$layers/lower,upperdir=$layers/upper,workdir=$layers/work" "$DRIVE"
    MOUNTS+=("$DRIVE")
}

# What the host attached to file $1: mode, owner and group, access ACL,
# extended attributes of the user and security namespaces (each as the
# tools show it, or their complaint where the file system keeps none).
attachments() {
    stat -c 'mode %a owner %u group %g' "$1"
    { getfacl --omit-header --absolute-names "$1" 2>&1 || true; } | sed "s|$1|FILE|g"
    { getfattr --absolute-names -d -m '^(user|security)\.' "$1" 2>&1 || true; } | sed "s|$1|FILE|g"
}

# Gives file $1 what a team's file may carry, as far as the file system
# takes it.
attach_all() {
    chgrp 50 "$1" 2>/dev/null || true
    chmod 0640 "$1" 2>/dev/null || true
    setfacl -m u:1234:rw-,g::r-- "$1" 2>/dev/null || true
    setfattr -n user.project -v bridge "$1" 2>/dev/null || true
}

# A team's directory: setgid, group 50, a default ACL, where taken.
share_directory() {
    chgrp 50 "$1" 2>/dev/null || true
    chmod 02775 "$1" 2>/dev/null || true
    setfacl -d -m u:1234:rw "$1" 2>/dev/null || true
}

DESIGN_OLD='X=1\r\n@USER PATH NAME\r\nD:\\OLD\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n'
TEMPLATE='@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\OLD\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n'

seed_scenarios() {
    mkdir -p "$SEED/TYPICAL" "$SEED/TEMPLATE" "$SEED/CREATED" "$SEED/NARROW" "$SEED/OPEN"
    printf "$DESIGN_OLD" > "$SEED/TYPICAL/treld.def"
    attach_all "$SEED/TYPICAL/treld.def"
    share_directory "$SEED/TEMPLATE"
    share_directory "$SEED/CREATED"
    printf "$DESIGN_OLD" > "$SEED/NARROW/treld.def"
    chmod 0600 "$SEED/NARROW/treld.def" 2>/dev/null || true
    printf "$DESIGN_OLD" > "$SEED/OPEN/treld.def"
    chmod 0666 "$SEED/OPEN/treld.def" 2>/dev/null || true
}

# Confirms the form with drive D:, directory \$1\ and name NEW; prints
# "ended" when the launcher ends at once with status 0, else what it
# showed.
confirm() {
    start_launcher "$TREE/c/WORK"
    wait_for "Press <ESC> to EXIT" || { echo "no form"; return; }
    send D : Enter "\\$1\\" Enter N E W Enter
    local end=$((SECONDS + WAIT_SECONDS))
    while [ "$SECONDS" -lt "$end" ]; do
        if [ -s "$TREE/status" ]; then
            echo "ended $(cat "$TREE/status")"
            tmux -L "$SOCKET" kill-server 2>/dev/null || true
            return
        fi
        if screen | grep -q "Bad path name"; then
            echo "Bad path name"
            tmux -L "$SOCKET" kill-server 2>/dev/null || true
            return
        fi
        if screen | grep -q "Can't create"; then
            echo "Can't create"
            tmux -L "$SOCKET" kill-server 2>/dev/null || true
            return
        fi
        sleep 0.05
    done
    echo "no end"
    tmux -L "$SOCKET" kill-server 2>/dev/null || true
}

# The design file after a rewrite with name NEW in directory \$1\.
design_new() {
    printf 'X=1\r\n@USER PATH NAME\r\nD:\\%s\\\r\n@USER DESIGN NAME\r\nNEW\r\n' "$1" | od -c
}

mount_drive
seed_scenarios
[ "$FS" != overlay ] || mount_overlay
mountpoint -q "$DRIVE" || missing "nothing is mounted at the drive"
echo "drive D: is $(stat -f -c %T "$DRIVE") ($FS)"
printf "$TEMPLATE" > "$TREE/c/TRELD/treld.def"
printf 'W=1\r\n' > "$TREE/c/WORK/treld.def"

if [ "$FS" = bindfs-open ]; then
    # Every file made here is 0666 and chmod does nothing: a copy of a file
    # of mode 600 would grant everybody its bytes, so it is not put in
    # place; a file of mode 666 is rewritten.
    check "the mount makes new files 0666" "666" \
        "$(: > "$DRIVE/probe"; stat -c %a "$DRIVE/probe"; rm -f "$DRIVE/probe")"
    check "a file of mode 600: refused" "Bad path name" "$(confirm NARROW)"
    check "a file of mode 600: kept" "$(printf "$DESIGN_OLD" | od -c)" \
        "$(od -c < "$DRIVE/NARROW/treld.def")"
    check "a file of mode 600: still 600" "600" "$(stat -c %a "$DRIVE/NARROW/treld.def")"
    check "a file of mode 666: rewritten" "ended 0" "$(confirm OPEN)"
    check "a file of mode 666: its new bytes" "$(design_new OPEN)" "$(od -c < "$DRIVE/OPEN/treld.def")"
    check "no copy left" "" "$(find "$DRIVE" -iname temp.tmp)"
    finish
    exit 0
fi

# The typical run: both files rewritten, the design file keeping what it
# carried.
before="$(attachments "$DRIVE/TYPICAL/treld.def")"
echo "the design file carries:"; echo "$before" | sed 's/^/    /'
check "typical run: ends" "ended 0" "$(confirm TYPICAL)"
check "typical run: the design file" "$(design_new TYPICAL)" "$(od -c < "$DRIVE/TYPICAL/treld.def")"
if [ "${TRELD_HOST_CALLS:-linux}" = posix ]; then
    check "typical run: the design file keeps its mode, owner and group" \
        "$(echo "$before" | head -n 1)" "$(attachments "$DRIVE/TYPICAL/treld.def" | head -n 1)"
else
    check "typical run: the design file keeps what it carried" "$before" \
        "$(attachments "$DRIVE/TYPICAL/treld.def")"
fi
check "typical run: the working directory's file" \
    "$(printf 'W=1\r\n\r\n@USER PATH NAME\r\nD:\\TYPICAL\\\r\n\r\n@USER DESIGN NAME\r\nNEW\r\n' | od -c)" \
    "$(od -c < "$TREE/c/WORK/treld.def")"

# A copy of the template, then a file created with no template: each made
# as a file that the shell makes there.
check "template's copy: ends" "ended 0" "$(confirm TEMPLATE)"
check "template's copy: its bytes" \
    "$(printf '@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\TEMPLATE\\\r\n@USER DESIGN NAME\r\nNEW\r\n' | od -c)" \
    "$(od -c < "$DRIVE/TEMPLATE/treld.def")"
: > "$DRIVE/TEMPLATE/ref.new"
check "template's copy: made as any new file" "$(attachments "$DRIVE/TEMPLATE/ref.new")" \
    "$(attachments "$DRIVE/TEMPLATE/treld.def")"
rm "$TREE/c/TRELD/treld.def"
check "created file: ends" "ended 0" "$(confirm CREATED)"
check "created file: its bytes" \
    "$(printf '@USER PATH NAME\r\nD:\\CREATED\\\r\n@USER DESIGN NAME\r\nNEW\r\n' | od -c)" \
    "$(od -c < "$DRIVE/CREATED/treld.def")"
: > "$DRIVE/CREATED/ref.new"
check "created file: made as any new file" "$(attachments "$DRIVE/CREATED/ref.new")" \
    "$(attachments "$DRIVE/CREATED/treld.def")"
check "no copy left" "" "$(find "$DRIVE" -iname temp.tmp)"
finish
