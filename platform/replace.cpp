// The safe replacement of a file: a locked copy beside it, put in its place
// by one atomic rename once it is complete on disk.
#include "platform/textfile.h"

#include "platform/critical.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file a replacement writes: the final name, or the target of the link
// that the final name is.
struct ReplaceTarget {
    char path[HOST_PATH_LIMIT];
    int exists;        // 1 when the target exists.
    int through_link;  // 1 when the final name is a symbolic link.
    struct stat info;  // The target's status, when it exists.
};

// Attempts at taking a copy that another process replaced under us.
const int LOCK_ATTEMPTS = 3;

int call_lstat(const char* path, void* context)
{
    return lstat(path, static_cast<struct stat*>(context));
}

}  // namespace

// Resolves a dangling link by one step of readlink, relative to its directory.
static int link_target_dangling(const char* link, char* out)
{
    char value[HOST_PATH_LIMIT];
    ssize_t length = readlink(link, value, sizeof value - 1);
    if (length <= 0)
        return -1;
    value[length] = '\0';
    if (value[0] == '/') {
        memcpy(out, value, static_cast<size_t>(length) + 1);
        return 0;
    }
    char directory[HOST_PATH_LIMIT];
    host_path_directory(link, directory);
    size_t directory_length = strlen(directory);
    if (directory_length + 1 + static_cast<size_t>(length) >= HOST_PATH_LIMIT)
        return -1;
    memcpy(out, directory, directory_length);
    out[directory_length] = '/';
    memcpy(out + directory_length + 1, value, static_cast<size_t>(length) + 1);
    return 0;
}

// Finds the file that replacing `final_name` writes. 0 or -1.
static int replace_target_find(const char* final_name, ReplaceTarget* target, int* drive)
{
    HostName name;
    if (file_host_name(final_name, &name) != 0)
        return -1;
    *drive = name.drive;
    target->through_link = 0;
    target->exists = host_name_call(&name, call_lstat, &target->info, 0) == 0;
    if (!target->exists && errno != ENOENT)
        return -1;
    memcpy(target->path, name.path, static_cast<size_t>(name.length) + 1);
    if (!target->exists || !S_ISLNK(target->info.st_mode))
        return 0;
    target->through_link = 1;
    if (realpath(name.path, target->path) == nullptr &&
        (errno != ENOENT || link_target_dangling(name.path, target->path) != 0))
        return -1;
    target->exists = stat(target->path, &target->info) == 0;
    return 0;
}

// Reports a failure of a host call on `drive` that cannot be retried.
static void report_disk_error(int drive, int error, int writing)
{
    int tries = CRITICAL_RETRY_LIMIT;
    critical_retry(drive, error, writing, &tries);
}

// Puts the copy's name beside `target`: its directory and the copy's own last
// component.
static int temporary_beside(HostName* temp, const char* target)
{
    char last[HOST_PATH_LIMIT];
    const char* slash = strrchr(temp->path, '/');
    size_t last_length = strlen(slash);
    memcpy(last, slash, last_length + 1);
    char directory[HOST_PATH_LIMIT];
    host_path_directory(target, directory);
    size_t directory_length = strlen(directory);
    if (directory_length == 1 && directory[0] == '/')
        directory_length = 0;
    if (directory_length + last_length >= HOST_PATH_LIMIT)
        return -1;
    memcpy(temp->path, directory, directory_length);
    memcpy(temp->path + directory_length, last, last_length + 1);
    temp->length = static_cast<int>(directory_length + last_length);
    temp->verified = static_cast<int>(directory_length);
    temp->folded = 0;
    return 0;
}

// Takes the copy open at `fd` for this process: 1 when it is locked and its
// name still names it, 0 when the name was replaced meanwhile (try again),
// -1 when another process holds it or it is not a private file. A hard link
// is refused, as emptying it would empty another name's file.
static int temporary_take(int fd, const char* path)
{
    struct stat opened;
    struct stat named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &opened) != 0)
        return -1;
    if (lstat(path, &named) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return 0;
    // Another user's copy (in a shared directory) is not ours to fill: our
    // settings would be left in a file we may not remove.
    if (opened.st_uid != geteuid() && geteuid() != 0)
        return -1;
    return opened.st_nlink == 1 ? 1 : -1;
}

// Opens the copy: never through a symbolic link, and never one that another
// process has locked, so that its copy is not emptied under it.
static int temporary_open(HostName* temp)
{
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        int fd = file_open_for_writing(temp, O_NOFOLLOW);
        if (fd < 0)
            return -1;
        int taken = temporary_take(fd, temp->path);
        if (taken == 1 && ftruncate(fd, 0) == 0)
            return fd;
        close(fd);
        if (taken != 0)
            return -1;
    }
    return -1;
}

DosFile* dos_create_temporary(const char* temp_name, const char* final_name)
{
    ReplaceTarget target;
    HostName temp;
    int drive;
    if (temp_name == nullptr || replace_target_find(final_name, &target, &drive) != 0 ||
        file_host_name(temp_name, &temp) != 0)
        return nullptr;
    if (target.through_link && temporary_beside(&temp, target.path) != 0)
        return nullptr;
    int fd = temporary_open(&temp);
    if (fd < 0)
        return nullptr;
    DosFile* file = file_allocate(fd, FILE_TEMPORARY, temp.drive);
    if (file == nullptr) {
        unlink(temp.path);
        return nullptr;
    }
    memcpy(file->temporary_path, temp.path, static_cast<size_t>(temp.length) + 1);
    return file;
}

// Removes the copy, if its name still names it, and closes it.
int temporary_abandon(DosFile* file)
{
    struct stat opened;
    struct stat named;
    if (fstat(file->fd, &opened) == 0 && lstat(file->temporary_path, &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        unlink(file->temporary_path);
    close(file->fd);
    file_release(file);
    return -1;
}

// The permission bits of a new file: what the process's umask leaves of
// read and write for all.
static mode_t new_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Makes the copy ready to take the target's place: the target must not be
// read-only (for root too), and the copy is on disk with the owner and the
// permission bits of the file it replaces, or of a file made new (a copy
// left behind by another run may have others). The owner is given where the
// user may give it: root rewriting a user's file leaves it the user's.
static int temporary_prepare(DosFile* file, const ReplaceTarget* target)
{
    if (file_flush(file) != 0)
        return -1;
    if (target->exists && (target->info.st_mode & 0222) == 0)
        return -1;
    uid_t owner = target->exists ? target->info.st_uid : geteuid();
    gid_t group = target->exists ? target->info.st_gid : getegid();
    if (fchown(file->fd, owner, group) != 0) {
        // Not every host lets the owner be given (a user namespace, say);
        // the copy is then the writer's, as any new file is.
    }
    mode_t mode = target->exists ? (target->info.st_mode & 0777) : new_file_mode();
    if (fchmod(file->fd, mode) != 0)
        return -1;
    if (fsync(file->fd) != 0) {
        report_disk_error(file->drive, errno, 1);
        return -1;
    }
    return 0;
}

// Syncs the directory of `path`, so that the rename survives a crash.
static void directory_sync(const char* path, int drive)
{
    char directory[HOST_PATH_LIMIT];
    host_path_directory(path, directory);
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fsync(fd) != 0)
        report_disk_error(drive, errno, 1);
    close(fd);
}

// Closes the copy's descriptor (a failed close fails the commit) and renames
// the copy over the target, all the while holding the lock through a
// duplicate, so that no other process empties the copy before the rename.
static int temporary_rename(DosFile* file, const char* target)
{
    int lock_fd = dup(file->fd);
    if (lock_fd < 0)
        return -1;
    int closed = close(file->fd);
    file->fd = lock_fd;
    if (closed != 0) {
        report_disk_error(file->drive, errno, 1);
        return -1;
    }
    if (rename(file->temporary_path, target) != 0) {
        report_disk_error(file->drive, errno, 1);
        return -1;
    }
    return 0;
}

int dos_commit_temporary(DosFile* temp, const char* final_name)
{
    if (!file_is_open(temp))
        return -1;
    if (temp->mode != FILE_TEMPORARY) {
        dos_close(temp);
        return -1;
    }
    ReplaceTarget target;
    int drive;
    if (replace_target_find(final_name, &target, &drive) != 0 ||
        temporary_prepare(temp, &target) != 0 || temporary_rename(temp, target.path) != 0)
        return temporary_abandon(temp);
    directory_sync(target.path, drive);
    close(temp->fd);
    file_release(temp);
    return 0;
}
