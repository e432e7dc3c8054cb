// The few host calls whose best form is Linux's own, beneath both wings:
// the host wing's files and the terminal wing's child program call them.
// osdep_linux.cpp gives them with Linux's calls, osdep_portable.cpp with
// POSIX alone; the build takes the first on Linux unless TRELD_PORTABLE
// asks for the second.
//
// How a host call answers, here and in every file of platform/host/ and
// platform/terminal/ that wraps one: its error is its value, never left in
// errno for the caller to read. A call that only acts gives 0, or the error
// number; a call whose answer is a descriptor, a length or a count gives
// that, or minus the error number; a question of fact (is there a medium,
// may the host keep an attribute) gives a bool, and an answer of more than
// two kinds an enum.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// The errno value of a drive that holds no medium (a card reader without its
// card, say), where the host has one; -1, which no call gives, elsewhere.
#ifdef ENOMEDIUM
constexpr int ERROR_NO_MEDIUM = ENOMEDIUM;
#else
constexpr int ERROR_NO_MEDIUM = -1;
#endif

// Opens a pipe whose two ends are closed on exec. 0, or the error number.
int osdep_pipe_cloexec(int fds[2]);

// Whether the calling process takes in the orphans among its descendants
// (`adopt`) or leaves them to the system's first process: where the host
// can (Linux's child subreaper), a process that a child program started
// becomes the caller's child when its own parent ends, whatever session
// or process group it went to, so that osdep_end_descendants reaches it.
// Gives whether the host does it.
bool osdep_adopt_orphans(bool adopt);

// Kills (SIGKILL) every child of the caller, each with its process group,
// and reaps it, until none is left: with orphans adopted, every descendant
// goes, level by level, in calls that grow with the descendants and not
// with the machine's processes. Where the host cannot list a process's
// children, only those that have ended are reaped. Only async-signal-safe
// calls: a signal's handler may call it.
void osdep_end_descendants();

// Renames `from` to `to`, both names in the directory open at `directory`
// (AT_FDCWD: host paths), unless `to` exists: never replaces anything. 0, or
// the error number (EEXIST when `to` exists).
int osdep_rename_no_replace(int directory, const char* from, const char* to);

// The same made of a hard link and an unlink, for a host or a file system
// that cannot refuse in the rename itself: the link refuses an existing `to`
// as the rename would. Where `from` cannot be unlinked after the link (an
// append-only directory), it stays as a second name of `to`. A file system without hard links (FAT, many FUSE
// file systems) has the name looked up just before a plain rename: a file
// that another program makes at `to` in between is replaced, which is the
// most such a file system allows (launchers are kept apart by the lock on
// their copy).
inline int osdep_rename_by_link(int directory, const char* from, const char* to)
{
    // Once linked, the file is in place whatever becomes of `from`: its
    // removal is tried again when it fails, and never fails the rename.
    if (linkat(directory, from, directory, to, 0) == 0) {
        for (int attempt = 0; attempt < 3 && unlinkat(directory, from, 0) != 0 && errno != ENOENT;
             ++attempt) {
        }
        return 0;
    }
    int error = errno;
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != ENOSYS)
        return error;
    struct stat info;
    if (fstatat(directory, to, &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

// How a directory only searched is opened: Linux's O_PATH, which needs no
// read permission, or O_RDONLY where the host has nothing better.
extern const int OSDEP_SEARCH_ACCESS;

// Opens directory `name` to search it, with the further open flags `flags`.
inline int osdep_open_searched(int directory, const char* name, int flags)
{
    int fd = openat(directory, name, OSDEP_SEARCH_ACCESS | O_DIRECTORY | O_CLOEXEC | flags);
    return fd >= 0 ? fd : -errno;
}

// Opens directory `name` in the directory open at `directory` (AT_FDCWD:
// a host path) only to look names up in it and to act on them by *at calls:
// never through a symbolic link at `name`, and without needing read
// permission where the host allows it. The descriptor is closed on exec.
// The descriptor, or minus the error number.
inline int osdep_open_search(int directory, const char* name)
{
    return osdep_open_searched(directory, name, O_NOFOLLOW);
}

// The same, but a symbolic link at `name` is followed, as the host follows
// links when it resolves a path.
inline int osdep_open_directory(int directory, const char* name)
{
    return osdep_open_searched(directory, name, 0);
}

// Opens directory `path` (absolute) to search it, as osdep_open_search
// does, in one call that follows no symbolic link anywhere on the path.
// The descriptor, or minus the error number: ELOOP for a link on the way,
// ENOSYS where the host has no such call, which is then not asked again.
int osdep_open_directory_exact(const char* path);

// Calls `visit` with each name in the directory open at `directory` (as
// osdep_open_search opens it; "." and ".." among the names), in the host's
// order, and `context`. 0 once every name has been given; the error number
// when the directory cannot be read to its end.
int osdep_scan_directory(int directory, void (*visit)(const char* name, void* context),
                         void* context);

// ---- What a file carries besides its bytes ----

// The largest value of an extended attribute (an access ACL among them)
// that the host gives.
constexpr size_t ATTRIBUTE_VALUE_LIMIT = 65536;

// The access ACL of a file in the host's own form.
struct AccessAcl {
    size_t length;  // 0: the file has none, or the host keeps none.
    unsigned char bytes[ATTRIBUTE_VALUE_LIMIT];
};

// Whether a call that gives a file an owner, a mode, an ACL or an extended
// attribute failed only because the host or the file system cannot keep it
// (FAT has no owners and no modes, many FUSE file systems no extended
// attributes) or does not let this user give it.
inline bool osdep_attribute_refused(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EPERM ||
           error == EACCES || error == EINVAL;
}

// Reads the access ACL of open file `fd` into `acl`. 0, or the error number.
int osdep_acl_read(int fd, AccessAcl* acl);

// Gives open file `fd` the access ACL `acl`, which is not empty. 0, or the
// error number.
int osdep_acl_write(int fd, const AccessAcl* acl);

// Takes the access ACL of open file `fd` away. 0 once it has none (or the
// host keeps none), or the error number.
int osdep_acl_remove(int fd);

// The permission bits that `acl` gives the file's group (its entry for the
// group, within its mask), as the group bits of a mode; and the entry cut
// down to the group bits `group_bits`.
mode_t osdep_acl_group_bits(const AccessAcl* acl);
void osdep_acl_limit_group(AccessAcl* acl, mode_t group_bits);

// The extended attributes that a copy could not be given, by name, for the
// trace to tell once the copy is in place.
enum {
    NOT_KEPT_NAMES = 8,          // names told; further ones are only counted
    ATTRIBUTE_NAME_SIZE = 256,   // the host's longest name, terminator included
};
struct NotKept {
    int count;  // attributes left out, told or not
    char names[NOT_KEPT_NAMES][ATTRIBUTE_NAME_SIZE];
};

// Copies the extended attributes of the user, security and trusted
// namespaces of open file `from` to open file `to`, leaving out those that
// `to` cannot take (osdep_attribute_refused), which are named in
// `not_kept`. 0, or the error number when one could not be read or a write
// failed otherwise.
int osdep_attributes_copy(int from, int to, NotKept* not_kept);

// Whether the file system of open file `fd` is one whose times are too
// coarse to show a change made within a second or two of the one before
// (FAT, exFAT), as far as the host says which file system it is.
bool osdep_times_coarse(int fd);
