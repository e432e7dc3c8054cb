// The host calls of osdep.h with POSIX alone, for hosts other than Linux:
// readdir (whose directory stream the C library allocates), a hard link and
// an unlink for the rename that never replaces, pipe with the
// close-on-exec flag set after it, which is as good in a process of one
// thread, and a directory opened for reading where Linux searches it.
// POSIX has no calls for ACLs and extended attributes: a file is taken to
// carry none, so that a copy keeps the owner and the mode alone.
#include "platform/host/osdep.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int osdep_pipe_cloexec(int fds[2])
{
    if (pipe(fds) != 0)
        return -1;
    if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0)
        return 0;
    int error = errno;
    close(fds[0]);
    close(fds[1]);
    errno = error;
    return -1;
}

int osdep_rename_no_replace(int directory, const char* from, const char* to)
{
    return osdep_rename_by_link(directory, from, to);
}

// Without O_PATH a directory is opened for reading, which its read
// permission must allow.
int osdep_open_search(int directory, const char* name)
{
    return openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int osdep_scan_directory(const char* path, void (*visit)(const char* name, void* context),
                         void* context)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // readdir gives null at the end and on an error alike; only errno tells.
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(directory);
        if (entry == nullptr)
            break;
        visit(entry->d_name, context);
    }
    int error = errno;
    closedir(directory);
    errno = error;
    return error == 0 ? 0 : -1;
}

int osdep_acl_read(int, AccessAcl* acl)
{
    acl->length = 0;
    return 0;
}

int osdep_acl_write(int, const AccessAcl*)
{
    errno = ENOTSUP;
    return -1;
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

int osdep_attributes_copy(int, int)
{
    return 0;
}
