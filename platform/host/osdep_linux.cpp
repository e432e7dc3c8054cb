// The host calls of osdep.h with Linux's own: getdents64 into a fixed
// buffer, so that a directory scan allocates nothing, renameat2 with
// RENAME_NOREPLACE, pipe2, O_PATH for a directory that is only searched,
// and the extended attribute calls, through which a file's ACL and
// attributes are read and given, into fixed buffers too; a session's
// processes are found in /proc.
#include "platform/host/osdep.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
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

// /proc is scanned into a buffer of its own, since a signal's handler
// scans it while a directory scan of the program's may be under way; one
// read takes the names of some 2,000 processes.
alignas(8) unsigned char process_buffer[65536];

enum {
    // A process forked while a scan goes by may lie behind it (its pid
    // wrapped round): the scan is made again while it finds any.
    SESSION_SCANS = 3,
    PID_DIGITS_MAX = 10,
};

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

// The namespaces whose attributes a copy carries over.
const char* const CARRIED_NAMESPACES[] = {"user.", "security."};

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

// The pid that the name of a directory of /proc is, or -1 for any other.
static long pid_of(const char* name)
{
    long value = 0;
    const char* digit = name;
    for (; *digit >= '0' && *digit <= '9' && digit - name < PID_DIGITS_MAX; ++digit)
        value = value * 10 + (*digit - '0');
    return digit == name || *digit != '\0' ? -1 : value;
}

// One scan of /proc: SIGKILL to each process of `session` (Linux's getsid
// answers for a process of any session). Gives whether it found any; a
// process killed and not yet reaped is found again.
static bool kill_session_once(int proc, pid_t session)
{
    bool found = false;
    lseek(proc, 0, SEEK_SET);
    long bytes;
    while ((bytes = syscall(SYS_getdents64, proc, process_buffer, sizeof process_buffer)) != 0) {
        if (bytes < 0 && errno == EINTR)
            continue;
        if (bytes < 0)
            break;
        for (long offset = 0; offset < bytes;) {
            const DirectoryEntry* entry =
                reinterpret_cast<const DirectoryEntry*>(process_buffer + offset);
            offset += entry->record_length;
            long pid = pid_of(entry->name);
            if (pid > 1 && getsid(static_cast<pid_t>(pid)) == session) {
                kill(static_cast<pid_t>(pid), SIGKILL);
                found = true;
            }
        }
    }
    return found;
}

void osdep_end_session(pid_t session)
{
    if (session <= 1)
        return;
    int saved_errno = errno;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc >= 0) {
        for (int scan = 0; scan < SESSION_SCANS && kill_session_once(proc, session); ++scan) {
        }
        close(proc);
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

int osdep_attributes_copy(int from, int to)
{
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
        if (fsetxattr(to, name, attribute_value, static_cast<size_t>(length), 0) != 0 &&
            !osdep_attribute_refused(errno))
            return errno;
    }
    return 0;
}
