// Text files: open, create, read and write through a handle's buffer with
// the DOS text-mode conversions, close, delete and rename.
#include "platform/textfile.h"

#include "platform/critical.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DosFile file_pool[FILE_POOL_SIZE];

const int CONTROL_Z = 0x1A;

// Flags of an open(2) call made through host_name_call.
struct OpenRequest {
    int flags;
    mode_t mode;
};

int call_open(const char* path, void* context)
{
    const OpenRequest* request = static_cast<const OpenRequest*>(context);
    return open(path, request->flags | O_CLOEXEC, request->mode);
}

int call_lstat(const char* path, void* context)
{
    return lstat(path, static_cast<struct stat*>(context));
}

int call_unlink(const char* path, void* context)
{
    (void)context;
    return unlink(path);
}

}  // namespace

// ---- The handle table ----

DosFile* file_allocate(int fd, int mode, int drive)
{
    for (DosFile& file : file_pool) {
        if (file.mode != FILE_FREE)
            continue;
        file.mode = mode;
        file.fd = fd;
        file.drive = drive;
        file.at_end = 0;
        file.failed = 0;
        file.position = 0;
        file.length = 0;
        file.temporary_path[0] = '\0';
        return &file;
    }
    close(fd);
    return nullptr;
}

// Every character read or written asks this, so it is a plain test of the
// handle rather than a search of the table.
int file_is_open(const DosFile* file)
{
    return file != nullptr && file->mode != FILE_FREE;
}

void file_release(DosFile* file)
{
    file->mode = FILE_FREE;
    file->fd = -1;
}

int file_host_name(const char* dos_name, HostName* name)
{
    if (dos_name == nullptr || host_name_from_dos(dos_name, name) != 0)
        return -1;
    if (name->names_directory) {
        errno = EISDIR;
        return -1;
    }
    return 0;
}

// Whether the open `fd` is a regular file, and when `for_writing`, one whose
// permission bits grant someone write: DOS's read-only attribute binds every
// user, root included.
static int file_usable(int fd, int for_writing)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return !for_writing || (info.st_mode & 0222) != 0;
}

// ---- Opening ----

// O_NONBLOCK keeps a FIFO under a file's name from hanging the open; it
// changes nothing for the regular files that are accepted.
DosFile* dos_open_read(const char* dos_name)
{
    HostName name;
    if (file_host_name(dos_name, &name) != 0)
        return nullptr;
    OpenRequest request = {O_RDONLY | O_NONBLOCK, 0};
    int fd = host_name_call(&name, call_open, &request, 0);
    if (fd < 0)
        return nullptr;
    if (!file_usable(fd, 0)) {
        close(fd);
        return nullptr;
    }
    return file_allocate(fd, FILE_READ, name.drive);
}

int file_open_for_writing(HostName* name, int extra_flags)
{
    OpenRequest request = {O_WRONLY | O_NONBLOCK | extra_flags, 0};
    int fd = host_name_call(name, call_open, &request, 1);
    if (fd < 0 && errno == ENOENT) {
        // No spelling of it exists: it is made as the system names it.
        request.flags |= O_CREAT;
        request.mode = 0666;
        fd = host_name_call(name, call_open, &request, 1);
    }
    if (fd >= 0 && !file_usable(fd, 1)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

DosFile* dos_create_write(const char* dos_name)
{
    HostName name;
    if (file_host_name(dos_name, &name) != 0)
        return nullptr;
    int fd = file_open_for_writing(&name, 0);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    return file_allocate(fd, FILE_WRITE, name.drive);
}

// ---- Reading and writing ----

// Refills the buffer. 0 at the end of the file or on a read error, which
// reads as the end.
static int file_fill(DosFile* file)
{
    int tries = 0;
    for (;;) {
        ssize_t bytes = read(file->fd, file->buffer, sizeof file->buffer);
        if (bytes > 0) {
            file->position = 0;
            file->length = static_cast<size_t>(bytes);
            return 1;
        }
        if (bytes == 0)
            return 0;
        if (errno != EINTR && !critical_retry(file->drive, errno, 0, &tries))
            return 0;
    }
}

int dos_read_char(DosFile* file)
{
    if (!file_is_open(file) || file->mode != FILE_READ || file->at_end)
        return -1;
    for (;;) {
        if (file->position == file->length && !file_fill(file)) {
            file->at_end = 1;
            return -1;
        }
        int c = file->buffer[file->position++];
        if (c == '\r')
            continue;
        if (c == CONTROL_Z) {
            file->at_end = 1;
            return -1;
        }
        return c;
    }
}

int file_flush(DosFile* file)
{
    size_t done = 0;
    int tries = 0;
    while (!file->failed && done < file->length) {
        ssize_t bytes = write(file->fd, file->buffer + done, file->length - done);
        if (bytes > 0)
            done += static_cast<size_t>(bytes);
        else if (bytes < 0 && (errno == EINTR || critical_retry(file->drive, errno, 1, &tries)))
            continue;
        else
            file->failed = 1;
    }
    file->length = 0;
    return file->failed ? -1 : 0;
}

// Once a write has failed the rest is dropped: the close reports the failure.
static void file_put(DosFile* file, unsigned char c)
{
    if (file->length == sizeof file->buffer && file_flush(file) != 0)
        return;
    if (!file->failed)
        file->buffer[file->length++] = c;
}

void dos_write_char(DosFile* file, int c)
{
    if (!file_is_open(file) || file->mode == FILE_READ)
        return;
    if (c == '\n')
        file_put(file, '\r');
    file_put(file, static_cast<unsigned char>(c));
}

int dos_close(DosFile* file)
{
    if (!file_is_open(file))
        return -1;
    // A copy closed without being committed is not left behind.
    if (file->mode == FILE_TEMPORARY)
        return temporary_abandon(file);
    int result = 0;
    if (file->mode == FILE_WRITE && file_flush(file) != 0)
        result = -1;
    if (close(file->fd) != 0) {
        int tries = CRITICAL_RETRY_LIMIT;
        critical_retry(file->drive, errno, file->mode == FILE_WRITE, &tries);
        result = -1;
    }
    file_release(file);
    return result;
}

// ---- Deleting and renaming ----

// A read-only file is not deleted, as DOS refuses to.
int dos_delete(const char* dos_name)
{
    HostName name;
    struct stat info;
    if (file_host_name(dos_name, &name) != 0 || host_name_call(&name, call_lstat, &info, 0) != 0)
        return -1;
    if (S_ISDIR(info.st_mode) || (!S_ISLNK(info.st_mode) && (info.st_mode & 0222) == 0))
        return -1;
    return host_name_call(&name, call_unlink, nullptr, 1) == 0 ? 0 : -1;
}

// Renames without ever replacing: a file system that cannot refuse in the
// rename itself gets a hard link and an unlink, which refuse just the same.
static int rename_no_replace(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(from, to) != 0)
        return -1;
    return unlink(from);
}

// The new name must not exist in any spelling, and both names must lie on
// one drive.
int dos_rename(const char* old_name, const char* new_name)
{
    HostName from;
    HostName to;
    struct stat info;
    if (file_host_name(old_name, &from) != 0 || file_host_name(new_name, &to) != 0 ||
        from.drive != to.drive)
        return -1;
    if (host_name_call(&from, call_lstat, &info, 0) != 0)
        return -1;
    if (host_name_call(&to, call_lstat, &info, 0) == 0 || errno != ENOENT)
        return -1;
    int tries = 0;
    while (rename_no_replace(from.path, to.path) != 0) {
        if (!critical_retry(from.drive, errno, 1, &tries))
            return -1;
    }
    return 0;
}
