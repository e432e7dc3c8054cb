// The host calls of osdep.h with Linux's own: getdents64 into a fixed
// buffer, so that a directory scan allocates nothing, renameat2 with
// RENAME_NOREPLACE, pipe2, and O_PATH for a directory that is only searched.
#include "platform/osdep.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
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

}  // namespace

int osdep_pipe_cloexec(int fds[2])
{
    return pipe2(fds, O_CLOEXEC);
}

int osdep_rename_no_replace(int directory, const char* from, const char* to)
{
    if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    return osdep_rename_by_link(directory, from, to);
}

int osdep_open_search(int directory, const char* name)
{
    return openat(directory, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int osdep_scan_directory(const char* path, void (*visit)(const char* name, void* context),
                         void* context)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long bytes;
    while ((bytes = syscall(SYS_getdents64, fd, scan_buffer, sizeof scan_buffer)) != 0) {
        if (bytes < 0 && errno == EINTR)
            continue;
        if (bytes < 0) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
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
