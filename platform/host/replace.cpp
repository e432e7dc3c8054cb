// The safe replacement of a file: a locked copy beside it, put in its place
// by one atomic rename once it is complete on disk.
#include "platform/host/textfile.h"

#include "platform/host.h"
#include "platform/host/attributes.h"
#include "platform/host/critical.h"
#include "platform/host/osdep.h"
#include "platform/host/place.h"
#include "platform/host/trace.h"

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

// Attempts at taking a copy that another process replaced under us.
const int LOCK_ATTEMPTS = 3;
// The permission bits, before the umask, of a copy that will replace a
// file, and of one that will be a new file.
const mode_t COPY_MODE = 0600;
const mode_t NEW_FILE_MODE = 0666;

int call_lstat(const char* path, void* context)
{
    return lstat(path, static_cast<struct stat*>(context)) == 0 ? 0 : -errno;
}

}  // namespace

// Finds the file that replacing `final_name` writes: nothing there, or a
// regular file, or a link that may be followed to one. 0, with
// target->directory open, or the error number.
static int replace_target_find(const char* final_name, HostPlace* target, int* drive)
{
    HostName name;
    target->path[0] = '\0';
    target->directory = -1;
    if (int error = file_host_name(final_name, &name))
        return error;
    *drive = name.drive;
    // The look-up gives the name as the host spells it, and the answers of
    // the critical-error handler on the way; the walk decides.
    struct stat named;
    int looked = host_name_call(&name, call_lstat, &named, false);
    if (looked < 0 && looked != -ENOENT)
        return -looked;
    if (int error = host_place_find(name.path, target)) {
        memcpy(target->path, name.path, static_cast<size_t>(name.length) + 1);
        return error;
    }
    if (!target->exists || S_ISREG(target->info.st_mode))
        return 0;
    trace_why(target->through_link ? "the symbolic link leads to what is not a regular file"
                                   : "not a regular file");
    close(target->directory);
    target->directory = -1;
    return REFUSED;
}

// Puts the copy's name beside `target`: its directory and the copy's own last
// component. 0, or ENAMETOOLONG.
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
        return ENAMETOOLONG;
    memcpy(temp->path, directory, directory_length);
    memcpy(temp->path + directory_length, last, last_length + 1);
    temp->length = static_cast<int>(directory_length + last_length);
    temp->verified = static_cast<int>(directory_length);
    temp->folded = false;
    return 0;
}

// What became of an attempt at taking a copy for this process.
enum TakeResult {
    TAKE_DONE,     // Locked, and its name still names it.
    TAKE_AGAIN,    // The name was replaced meanwhile: try again.
    TAKE_HELD,     // Another process holds it: it is that process's copy.
    TAKE_REFUSED,  // Not a private file of this user.
    TAKE_FAILED,   // A host call failed: *error says why.
};

// Takes the copy open at `fd`, named `name` in `directory`, for this
// process. A hard link is refused, as emptying it would empty another
// name's file; so is what is not a regular file or is read-only (DOS's
// read-only attribute binds every user, root included).
static TakeResult temporary_take(int fd, int directory, const char* name, int* error)
{
    struct stat opened;
    struct stat named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno;
        if (*error != EWOULDBLOCK) {
            trace_failed("flock", *error);
            return TAKE_FAILED;
        }
        trace_why("locked: another process is writing its copy");
        return TAKE_HELD;
    }
    if (fstat(fd, &opened) != 0) {
        *error = trace_failed("fstat", errno);
        return TAKE_FAILED;
    }
    if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return TAKE_AGAIN;
    if (!S_ISREG(opened.st_mode)) {
        trace_why("not a regular file");
        return TAKE_REFUSED;
    }
    if ((opened.st_mode & 0222) == 0) {
        trace_why("read-only: no write permission bit is set");
        return TAKE_REFUSED;
    }
    // Another user's copy (in a shared directory) is not ours to fill: our
    // settings would be left in a file we may not remove.
    if (opened.st_uid != geteuid() && geteuid() != 0) {
        trace_why("another user's leftover copy");
        return TAKE_REFUSED;
    }
    if (opened.st_nlink != 1)
        trace_why("a leftover copy with other names (hard links)");
    return opened.st_nlink == 1 ? TAKE_DONE : TAKE_REFUSED;
}

// Opens the copy `name` in `directory` for reading and writing (it is read
// back before it is put in place), never through a symbolic link; makes it,
// as the host names it, with permission bits `mode` (before the umask) when
// there is none. *created says whether this call made it. A disk error is
// put to the critical-error handler, which may have the call made again.
// The descriptor, or minus the error number.
static int temporary_open_name(int directory, const char* name, mode_t mode, int drive,
                               bool* created)
{
    *created = false;
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int tries = 0;
    for (;;) {
        int fd = openat(directory, name, flags, mode);
        if (fd >= 0) {
            *created = (flags & O_CREAT) != 0;
            return fd;
        }
        int error = errno;
        if (error == ENOENT && (flags & O_CREAT) == 0) {
            // Made only by this call, so that it knows the file is its own.
            flags |= O_CREAT | O_EXCL;
            continue;
        }
        if (error == EINTR || critical_retry(drive, error, true, &tries))
            continue;
        return -error;
    }
}

// Whether a copy left behind by an earlier run, now taken, is removed and
// made anew, so that it is made as any new file of its directory is: one
// that holds bytes may have been given another file's owner, mode and ACL,
// and another user's is not the writer's. An empty one of the user's own
// is as the directory made it, and may be another launcher's that it has
// only just made and not yet locked, so it is taken up as it is.
static bool leftover_remade(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 && (info.st_size > 0 || info.st_uid != geteuid());
}

// Opens the copy, made with permission bits `mode`: never one that another
// process has locked, so that its copy is not emptied under it. One left
// behind by an earlier run is taken and, as leftover_remade says, made
// anew. A copy that this call made is removed again when a host call fails
// on it, unless another process has taken it meanwhile; one that cannot be
// taken is left as it is. The descriptor, or minus the error number: one
// refused or held by another process fails as a file that may not be
// written, whose reason the trace gives.
static int temporary_open(int directory, const char* name, mode_t mode, int drive)
{
    int error = REFUSED;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        bool created;
        int fd = temporary_open_name(directory, name, mode, drive, &created);
        if (fd < 0)
            return fd;
        error = REFUSED;
        TakeResult taken = temporary_take(fd, directory, name, &error);
        if (taken == TAKE_DONE && !created && leftover_remade(fd)) {
            temporary_remove(fd, directory, name);
            close(fd);
            continue;
        }
        if (taken == TAKE_DONE && ftruncate(fd, 0) == 0)
            return fd;
        if (taken == TAKE_DONE)
            error = trace_failed("ftruncate", errno);
        if (created && (taken == TAKE_DONE || taken == TAKE_FAILED || taken == TAKE_REFUSED))
            temporary_remove(fd, directory, name);
        close(fd);
        if (taken != TAKE_AGAIN)
            return -error;
    }
    return -error;
}

// The copy goes in the directory of the file that it replaces, under the
// last component of `temp` as the host spells it (a leftover of another
// spelling is taken up). 0 with the copy in `*file`, or the error number.
static int temporary_create(const char* temp_name, const char* final_name, HostName* temp,
                            DosFile** file)
{
    HostPlace target;
    int drive;
    temp->path[0] = '\0';
    if (temp_name == nullptr)
        return EINVAL;
    if (int error = replace_target_find(final_name, &target, &drive))
        return error;
    int error = file_host_name(temp_name, temp);
    struct stat named;
    if (error == 0 && !target.through_link) {
        int looked = host_name_call(temp, call_lstat, &named, true);
        error = looked < 0 && looked != -ENOENT ? -looked : 0;
    }
    if (error == 0)
        error = temporary_beside(temp, target.path);
    if (error != 0) {
        close(target.directory);
        return error;
    }
    const char* name = strrchr(temp->path, '/') + 1;
    // A copy that will replace a file is private to its writer until it
    // has that file's permissions; a new file is made as the directory
    // makes any.
    mode_t mode = target.exists ? COPY_MODE : NEW_FILE_MODE;
    int fd = temporary_open(target.directory, name, mode, drive);
    if (fd < 0) {
        close(target.directory);
        return -fd;
    }
    *file = file_allocate(fd, FILE_TEMPORARY, temp->drive);
    if (*file == nullptr) {
        unlinkat(target.directory, name, 0);
        close(target.directory);
        return EMFILE;
    }
    memcpy((*file)->temporary_path, temp->path, static_cast<size_t>(temp->length) + 1);
    (*file)->directory_fd = target.directory;
    return 0;
}

DosFile* dos_create_temporary(const char* temp_name, const char* final_name)
{
    HostName temp;
    DosFile* file = nullptr;
    int error = temporary_create(temp_name, final_name, &temp, &file);
    trace_name(TRACE_CREATE, temp_name, &temp, error == 0, error);
    return file;
}

// Whether `now` is the file `then` was, unchanged: the same file, of the
// same size, written and changed at the same times.
static bool same_file(const struct stat* now, const struct stat* then)
{
    return now->st_dev == then->st_dev && now->st_ino == then->st_ino &&
           now->st_size == then->st_size && now->st_mtim.tv_sec == then->st_mtim.tv_sec &&
           now->st_mtim.tv_nsec == then->st_mtim.tv_nsec &&
           now->st_ctim.tv_sec == then->st_ctim.tv_sec &&
           now->st_ctim.tv_nsec == then->st_ctim.tv_nsec;
}

// Whether the name resolves, as the copy is put in place, to the directory
// that the copy was made in: one moved or replaced meanwhile (by another
// directory, or by a link) neither keeps the copy nor receives it.
static bool directory_unchanged(const HostPlace* target, const DosFile* copy)
{
    struct stat now;
    struct stat then;
    if (fstat(target->directory, &now) == 0 && fstat(copy->directory_fd, &then) == 0 &&
        now.st_dev == then.st_dev && now.st_ino == then.st_ino)
        return true;
    trace_why("the directory was moved or replaced while the copy was written");
    return false;
}

// Whether the target is what the copy may take the place of: the file that
// was read (`replaced`), unchanged, or nothing at all when `replaced` is null.
static bool target_expected(const HostPlace* target, const DosFile* replaced)
{
    if (replaced == nullptr) {
        if (target->exists)
            trace_why("a file of that name has appeared since");
        return !target->exists;
    }
    bool expected =
        target->exists && file_is_open(replaced) && same_file(&target->info, &replaced->opened);
    if (!expected)
        trace_why("the file has changed since it was read");
    return expected;
}

// Looked at again just before the rename, found afresh: another program may
// have written the file, or moved or replaced its directory, while the copy
// was made and synced. A program that does not take the launchers' lock gets
// its newer file kept. 0, or the error number.
static int target_still_expected(const char* final_name, const DosFile* copy,
                                 const DosFile* replaced)
{
    HostPlace now;
    int drive;
    if (int error = replace_target_find(final_name, &now, &drive))
        return error;
    bool expected = directory_unchanged(&now, copy);
    if (expected && replaced == nullptr && now.exists) {
        trace_why("a file of that name has appeared since");
        expected = false;
    }
    if (expected && replaced != nullptr && !(now.exists && same_file(&now.info, &replaced->opened))) {
        trace_why("the file has changed while the copy was written");
        expected = false;
    }
    close(now.directory);
    return expected ? 0 : REFUSED;
}

// Makes the copy ready to take the target's place: the target must not be
// read-only (for root too), and the copy is on disk with what the host
// attached to the file it replaces (`replaced`, null for a new file). 0, or
// the error number.
static int temporary_prepare(DosFile* file, const HostPlace* target, const DosFile* replaced)
{
    if (file_flush(file) != 0)
        return trace_failed("write", file->write_error);
    if (target->exists && (target->info.st_mode & 0222) == 0) {
        trace_why("read-only: no write permission bit is set");
        return REFUSED;
    }
    if (int error = attributes_carry(replaced != nullptr ? replaced->fd : -1, file->fd))
        return error;
    if (fsync(file->fd) != 0) {
        int error = trace_failed("fsync", errno);
        critical_report(file->drive, error, true);
        return error;
    }
    return 0;
}

// A descriptor to read the copy back through: one opened afresh on its
// name when that is the copy, as some FUSE file systems (fusefat) give
// zeros through the descriptor that wrote a small file until another opens
// it; else the copy's own (its permissions may now keep its writer out).
static int temporary_reader(const DosFile* file)
{
    int fd = openat(file->directory_fd, temporary_name(file),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat fresh;
    struct stat opened;
    if (fd >= 0 && fstat(fd, &fresh) == 0 && fstat(file->fd, &opened) == 0 &&
        fresh.st_dev == opened.st_dev && fresh.st_ino == opened.st_ino)
        return fd;
    if (fd >= 0)
        close(fd);
    return file->fd;
}

// Reads the copy back from its start and sums it into `sum`. The buffer is
// free: the copy has been written out. (Blocks of four times its size read
// back no faster.) 0, or the error number when it cannot be read to its end.
static int temporary_sum_back(DosFile* file, CopySum* sum)
{
    copy_sum_begin(sum);
    off_t offset = 0;
    int tries = 0;
    int reader = temporary_reader(file);
    int result = 0;
    for (;;) {
        ssize_t bytes = pread(reader, file->buffer, sizeof file->buffer, offset);
        int error = bytes < 0 ? errno : 0;
        if (bytes > 0) {
            copy_sum_add(sum, file->buffer, static_cast<size_t>(bytes));
            offset += bytes;
        } else if (bytes == 0) {
            break;
        } else if (error != EINTR && !critical_retry(file->drive, error, false, &tries)) {
            result = trace_failed("pread", error);
            break;
        }
    }
    if (reader != file->fd)
        close(reader);
    return result;
}

// Whether the copy is still this run's own, just before it is put in place
// (synced): the copy's name still names the file that was written (no
// other file was put there), it holds as many bytes as were written (no
// other program truncated or extended it), and read back it gives the sum
// of what was written (no other program wrote into it). 0, or the error
// number.
static int temporary_proven(DosFile* file)
{
    struct stat opened;
    struct stat named;
    if (fstat(file->fd, &opened) != 0)
        return trace_failed("fstat", errno);
    if (fstatat(file->directory_fd, temporary_name(file), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        trace_why("the copy's name no longer names the copy that was written");
        return REFUSED;
    }
    if (static_cast<uint64_t>(opened.st_size) != file->written.bytes) {
        trace_why("the copy does not hold the bytes written: another program changed its size");
        return REFUSED;
    }
    CopySum back;
    if (int error = temporary_sum_back(file, &back))
        return error;
    if (!copy_sum_same(&back, &file->written)) {
        trace_why("the copy does not hold the bytes written: another program wrote into it");
        return REFUSED;
    }
    return 0;
}

// Syncs the copy's directory, so that the rename survives a crash.
static void directory_sync(const DosFile* file)
{
    int fd = openat(file->directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fsync(fd) != 0)
        critical_report(file->drive, errno, true);
    close(fd);
}

// Closes the copy's descriptor (a failed close fails the commit) and renames
// the copy to `target` in its directory, all the while holding the lock
// through a duplicate, so that no other process empties the copy before the
// rename. Without `replace` the rename fails when the target exists. 0, or
// the error number.
static int temporary_rename(DosFile* file, const char* target, bool replace)
{
    int lock_fd = dup(file->fd);
    if (lock_fd < 0)
        return trace_failed("dup", errno);
    int closed = close(file->fd) == 0 ? 0 : errno;
    file->fd = lock_fd;
    if (closed != 0) {
        trace_failed("close", closed);
        critical_report(file->drive, closed, true);
        return closed;
    }
    int directory = file->directory_fd;
    const char* name = temporary_name(file);
    int renamed = replace ? (renameat(directory, name, directory, target) == 0 ? 0 : errno)
                          : osdep_rename_no_replace(directory, name, target);
    if (renamed != 0) {
        trace_failed(replace ? "renameat" : "renameat2", renamed);
        critical_report(file->drive, renamed, true);
        return renamed;
    }
    return 0;
}

// The copy is put in place in the directory it was made in, after every
// check: the target as expected, the copy synced and proven this run's own,
// the name found again and leading to the same directory and target; nothing
// else comes between the last check and the rename. 0, or the error number.
static int temporary_commit(DosFile* temp, const char* final_name, const HostPlace* target,
                            const DosFile* replaced)
{
    if (!directory_unchanged(target, temp) || !target_expected(target, replaced))
        return REFUSED;
    if (int error = temporary_prepare(temp, target, replaced))
        return error;
    if (int error = temporary_proven(temp))
        return error;
    if (int error = target_still_expected(final_name, temp, replaced))
        return error;
    return temporary_rename(temp, target->last, replaced != nullptr);
}

int dos_commit_temporary(DosFile* temp, const char* final_name, const DosFile* replaced)
{
    if (!file_is_open(temp))
        return -1;
    if (temp->mode != FILE_TEMPORARY) {
        dos_close(temp);
        return -1;
    }
    HostPlace target;
    int drive;
    int error = replace_target_find(final_name, &target, &drive);
    if (error == 0) {
        error = temporary_commit(temp, final_name, &target, replaced);
        close(target.directory);
    }
    if (error != 0) {
        trace_replace(temp->temporary_path, final_name, target.path, false, error);
        return temporary_abandon(temp);
    }
    directory_sync(temp);
    trace_replace(temp->temporary_path, final_name, target.path, true, 0);
    close(temp->fd);
    close(temp->directory_fd);
    file_release(temp);
    return 0;
}
