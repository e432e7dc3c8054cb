// The host calls of osdep.h with Linux's own: getdents64 into a fixed
// buffer, so that a directory scan allocates nothing, renameat2 with
// RENAME_NOREPLACE, pipe2, O_PATH for a directory that is only searched,
// openat2 (Linux 5.6 and later) for a directory path resolved in one call
// that refuses every link,
// and the extended attribute calls, through which a file's ACL and
// attributes are read and given, into fixed buffers too; the launcher takes
// in its child's orphans as a child subreaper and finds its children in
// /proc/self/task/TID/children; a file system's kind comes from fstatfs.
#include "platform/osdep.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// One directory entry as getdents64 returns it.
struct DirectoryEntry {
    unsigned long long inode;
    long long offset;
    unsigned short record_length;
    unsigned char type;
    char name[1];
};

// Directory scans read into this buffer.
alignas(8) unsigned char scan_buffer[32768];

enum {
    // Children taken from one read of the list; more come at the next.
    CHILDREN_AT_ONCE = 256,
    PID_DIGITS_MAX = 10,
};

// The list of children is read into a buffer of its own, since a signal's
// handler reads it while a directory scan of the program's may be under
// way: a pid and a space for each child taken at once.
char children_text[CHILDREN_AT_ONCE * (PID_DIGITS_MAX + 1)];

// The attribute that holds a file's access ACL.
const char ACCESS_ACL_NAME[] = "system.posix_acl_access";

// The access ACL's form: a 4-byte version, then entries of 8 bytes, each a
// 2-byte tag, 2 bytes of permission bits (read 4, write 2, execute 1) and a
// 4-byte user or group id, every number little-endian.
const size_t ACL_HEADER_SIZE = 4;
const size_t ACL_ENTRY_SIZE = 8;
const unsigned ACL_TAG_GROUP_OBJ = 0x04;
const unsigned ACL_TAG_MASK = 0x10;

// The names of a file's extended attributes, and one attribute's value, as
// the host gives them; each as large as the host's own limit.
char attribute_names[65536];
unsigned char attribute_value[ATTRIBUTE_VALUE_LIMIT];

// The namespaces whose attributes a copy carries over. Only a privileged
// process sees the trusted namespace at all.
const char* const CARRIED_NAMESPACES[] = {"user.", "security.", "trusted."};

// statfs's f_type of the kernel's FAT and exFAT file systems, whose times
// cannot show a change made soon after the one before: FAT keeps two
// seconds, exFAT ten milliseconds at best.
const long FAT_MAGIC = 0x4d44;
const long EXFAT_MAGIC = 0x2011BAB0;

// Whether error `error` of an attribute call says that there is none: none
// on the file, or none on the file system.
bool attribute_absent(int error)
{
    return error == ENODATA || error == ENOTSUP || error == ENOSYS;
}

}  // namespace

int osdep_pipe_cloexec(int fds[2])
{
    return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

bool osdep_adopt_orphans(bool adopt)
{
    return prctl(PR_SET_CHILD_SUBREAPER, adopt ? 1 : 0, 0, 0, 0) == 0;
}

// "/proc/self/task/TID/children" into `out`, of the process's one thread,
// whose id is the pid; digits by hand, as a signal's handler may ask.
static void children_path(char* out)
{
    static const char head[] = "/proc/self/task/";
    static const char tail[] = "/children";
    std::memcpy(out, head, sizeof head - 1);
    char* at = out + sizeof head - 1;
    char digits[PID_DIGITS_MAX];
    int count = 0;
    for (unsigned long pid = static_cast<unsigned long>(getpid()); count == 0 || pid != 0; pid /= 10)
        digits[count++] = static_cast<char>('0' + pid % 10);
    while (count > 0)
        *at++ = digits[--count];
    std::memcpy(at, tail, sizeof tail);
}

// The caller's children into `pids`, as many as one read gives; 0 when it
// has none or the host keeps no list. A pid cut off at the buffer's end is
// left for the next read.
static size_t list_children(pid_t* pids)
{
    char path[sizeof "/proc/self/task//children" + PID_DIGITS_MAX];
    children_path(path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t got;
    while ((got = read(fd, children_text, sizeof children_text)) < 0 && errno == EINTR) {
    }
    close(fd);
    size_t count = 0;
    long pid = 0;
    for (ssize_t at = 0; at < got && count < CHILDREN_AT_ONCE; ++at) {
        char c = children_text[at];
        if (c >= '0' && c <= '9') {
            pid = pid * 10 + (c - '0');
        } else {
            if (pid > 1)
                pids[count++] = static_cast<pid_t>(pid);
            pid = 0;
        }
    }
    return count;
}

// Kills child `pid` with its process group, unless that is the caller's,
// and reaps it: its own children are the caller's from then on.
static void end_child(pid_t pid)
{
    pid_t group = getpgid(pid);
    if (group > 1 && group != getpgrp())
        kill(-group, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void osdep_end_descendants()
{
    int saved_errno = errno;
    pid_t children[CHILDREN_AT_ONCE];
    size_t count;
    while ((count = list_children(children)) > 0)
        for (size_t k = 0; k < count; ++k)
            end_child(children[k]);
    // Without a list, those that have ended at least.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved_errno;
}

int osdep_rename_no_replace(int directory, const char* from, const char* to)
{
    if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    return osdep_rename_by_link(directory, from, to);
}

// A directory only searched is opened without needing read permission.
extern const int OSDEP_SEARCH_ACCESS = O_PATH;

// Whether the kernel has shown that it lacks openat2 (before 5.6), or its
// resolve flags (E2BIG: a smaller struct open_how).
static bool openat2_missing;

int osdep_open_directory_exact(const char* path)
{
    if (openat2_missing)
        return -ENOSYS;
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno == EINTR)
            continue;
        if (errno == ENOSYS || errno == E2BIG) {
            openat2_missing = true;
            return -ENOSYS;
        }
        return -errno;
    }
}

// The search descriptor cannot be read: the directory is opened for reading
// through it, so that what is read is the directory it was opened on.
int osdep_scan_directory(int directory, void (*visit)(const char* name, void* context),
                         void* context)
{
    int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    long bytes;
    while ((bytes = syscall(SYS_getdents64, fd, scan_buffer, sizeof scan_buffer)) != 0) {
        if (bytes < 0 && errno == EINTR)
            continue;
        if (bytes < 0) {
            int error = errno;
            close(fd);
            return error;
        }
        for (long offset = 0; offset < bytes;) {
            const DirectoryEntry* entry =
                reinterpret_cast<const DirectoryEntry*>(scan_buffer + offset);
            offset += entry->record_length;
            visit(entry->name, context);
        }
    }
    close(fd);
    return 0;
}

int osdep_acl_read(int fd, AccessAcl* acl)
{
    acl->length = 0;
    ssize_t length = fgetxattr(fd, ACCESS_ACL_NAME, acl->bytes, sizeof acl->bytes);
    if (length >= 0) {
        acl->length = static_cast<size_t>(length);
        return 0;
    }
    return attribute_absent(errno) ? 0 : errno;
}

int osdep_acl_write(int fd, const AccessAcl* acl)
{
    return fsetxattr(fd, ACCESS_ACL_NAME, acl->bytes, acl->length, 0) == 0 ? 0 : errno;
}

int osdep_acl_remove(int fd)
{
    if (fremovexattr(fd, ACCESS_ACL_NAME) == 0)
        return 0;
    return attribute_absent(errno) ? 0 : errno;
}

// The tag and the permission bits of entry `at` of `acl`.
static unsigned acl_entry_tag(const AccessAcl* acl, size_t at)
{
    return acl->bytes[at] | acl->bytes[at + 1] << 8;
}

static unsigned acl_entry_bits(const AccessAcl* acl, size_t at)
{
    return acl->bytes[at + 2] | acl->bytes[at + 3] << 8;
}

mode_t osdep_acl_group_bits(const AccessAcl* acl)
{
    unsigned group = 0;
    unsigned mask = 07;
    for (size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= acl->length; at += ACL_ENTRY_SIZE) {
        if (acl_entry_tag(acl, at) == ACL_TAG_GROUP_OBJ)
            group = acl_entry_bits(acl, at);
        else if (acl_entry_tag(acl, at) == ACL_TAG_MASK)
            mask = acl_entry_bits(acl, at);
    }
    return static_cast<mode_t>((group & mask & 07) << 3);
}

void osdep_acl_limit_group(AccessAcl* acl, mode_t group_bits)
{
    for (size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= acl->length; at += ACL_ENTRY_SIZE) {
        if (acl_entry_tag(acl, at) == ACL_TAG_GROUP_OBJ) {
            unsigned bits = acl_entry_bits(acl, at) & ((group_bits >> 3) & 07);
            acl->bytes[at + 2] = static_cast<unsigned char>(bits);
            acl->bytes[at + 3] = 0;
        }
    }
}

// Whether attribute `name` is of a namespace that a copy carries over.
static bool attribute_carried(const char* name)
{
    for (const char* prefix : CARRIED_NAMESPACES) {
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            return true;
    }
    return false;
}

// Notes attribute `name` as not kept.
static void not_kept_add(NotKept* not_kept, const char* name)
{
    if (not_kept->count < NOT_KEPT_NAMES) {
        char* to = not_kept->names[not_kept->count];
        size_t length = strnlen(name, ATTRIBUTE_NAME_SIZE - 1);
        memcpy(to, name, length);
        to[length] = '\0';
    }
    ++not_kept->count;
}

int osdep_attributes_copy(int from, int to, NotKept* not_kept)
{
    not_kept->count = 0;
    ssize_t listed = flistxattr(from, attribute_names, sizeof attribute_names);
    if (listed < 0)
        return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(attribute_names + at)) + 1) {
        const char* name = attribute_names + at;
        if (!attribute_carried(name))
            continue;
        ssize_t length = fgetxattr(from, name, attribute_value, sizeof attribute_value);
        if (length < 0 && errno == ENODATA)
            continue;  // Removed since the list was read.
        if (length < 0)
            return errno;
        if (fsetxattr(to, name, attribute_value, static_cast<size_t>(length), 0) == 0)
            continue;
        if (!osdep_attribute_refused(errno))
            return errno;
        not_kept_add(not_kept, name);
    }
    return 0;
}

bool osdep_times_coarse(int fd)
{
    struct statfs info;
    if (fstatfs(fd, &info) != 0)
        return false;
    return static_cast<long>(info.f_type) == FAT_MAGIC || static_cast<long>(info.f_type) == EXFAT_MAGIC;
}
