// The host calls of osdep.h with POSIX alone, for hosts other than Linux:
// readdir (whose directory stream the C library allocates), a hard link and
// an unlink for the rename that never replaces, pipe with the
// close-on-exec flag set after it, which is as good in a process of one
// thread, and a directory opened for reading where Linux searches it.
// No process takes in another's orphans and no process's children are
// listed: a child's session ends with its process group and the hang-up of
// its terminal alone.
// POSIX has no calls for ACLs and extended attributes: a file is taken to
// carry none, so that a copy keeps the owner and the mode alone.
#include "platform/osdep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int osdep_pipe_cloexec(int fds[2])
{
    if (pipe(fds) != 0)
        return errno;
    if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0)
        return 0;
    int error = errno;
    close(fds[0]);
    close(fds[1]);
    return error;
}

// An orphan goes to the system's first process.
bool osdep_adopt_orphans(bool)
{
    return false;
}

// POSIX lists no process's children: those that have ended are reaped; the
// child's group is killed and its terminal hung up by the caller, which is
// all there is here.
void osdep_end_descendants()
{
    int saved_errno = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved_errno;
}

int osdep_rename_no_replace(int directory, const char* from, const char* to)
{
    return osdep_rename_by_link(directory, from, to);
}

// Without O_PATH a directory is opened for reading, which its read
// permission must allow.
extern const int OSDEP_SEARCH_ACCESS = O_RDONLY;

// POSIX resolves no path in one call without following its links: the walk
// goes one component at a time.
int osdep_open_directory_exact(const char*)
{
    return -ENOSYS;
}

// The stream is given a descriptor of its own, which closedir closes, opened
// through the one given, so that what is read is the directory it names.
int osdep_scan_directory(int directory, void (*visit)(const char* name, void* context),
                         void* context)
{
    int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        int error = errno;
        close(fd);
        return error;
    }
    // readdir gives null at the end and on an error alike; only errno tells.
    int error;
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(stream);
        error = errno;
        if (entry == nullptr)
            break;
        visit(entry->d_name, context);
    }
    closedir(stream);
    return error;
}

int osdep_acl_read(int, AccessAcl* acl)
{
    acl->length = 0;
    return 0;
}

int osdep_acl_write(int, const AccessAcl*)
{
    return ENOTSUP;
}

int osdep_acl_remove(int)
{
    return 0;
}

mode_t osdep_acl_group_bits(const AccessAcl*)
{
    return 0;
}

void osdep_acl_limit_group(AccessAcl*, mode_t) {}

int osdep_attributes_copy(int, int, NotKept* not_kept)
{
    not_kept->count = 0;
    return 0;
}

// POSIX does not say which file system a file is on: the times' own
// resolution alone tells.
bool osdep_times_coarse(int)
{
    return false;
}
