// The safe replacement of a file: a locked copy beside it, put in its place
// by one atomic rename once it is complete on disk.
#include "platform/host/textfile.h"

#include "platform/host.h"
#include "platform/host/attributes.h"
#include "platform/host/critical.h"
#include "platform/osdep.h"
#include "platform/host/place.h"
#include "platform/host/trace.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Attempts at making a copy: a leftover removed, or a copy that another
// process removed or replaced under us, is followed by another.
const int LOCK_ATTEMPTS = 3;
// The permission bits, before the umask, of a copy that will replace a
// file, and of one that will be a new file.
const mode_t COPY_MODE = 0600;
const mode_t NEW_FILE_MODE = 0666;

}  // namespace

// Finds the file that replacing `final_name` writes: nothing there, or a
// regular file, or a link that may be followed to one. The place that the
// file's open read handle keeps is taken, unless `fresh` asks for the walk
// from the root again (the check just before the rename). 0, with
// target->directory open, or the error number.
static int replace_target_find(const char* final_name, HostPlace* target, int* drive, bool fresh)
{
    HostName name;
    name.path[0] = '\0';
    target->path[0] = '\0';
    target->directory = -1;
    int error = 0;
    if (fresh) {
        error = file_host_name(final_name, &name);
        if (error == 0)
            error = host_name_place(&name, PLACE_END_FILE, target, false);
    } else {
        error = file_place_find(final_name, &name, target, false);
    }
    if (error != 0) {
        memcpy(target->path, name.path, strlen(name.path) + 1);
        return error;
    }
    *drive = name.drive;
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

// Spells the copy's last component as the directory open at `directory`
// spells it, where a file of that name in another case is there (a
// leftover, which is then taken up). 0, or the error number.
static int temporary_spell(HostName* temp, int directory)
{
    char* slash = strrchr(temp->path, '/');
    char shown[HOST_PATH_LIMIT];
    host_path_directory(temp->path, shown);
    struct stat named;
    int error = host_place_spelling(directory, shown, slash + 1, &named);
    return error == ENOENT ? 0 : error;
}

// What became of an attempt at taking a copy for this process.
enum TakeResult {
    TAKE_DONE,     // Locked, and its name still names it.
    TAKE_AGAIN,    // The name was replaced meanwhile: try again.
    TAKE_HELD,     // Another process holds it: it is that process's copy.
    TAKE_REFUSED,  // Not a private file of this user.
    TAKE_FAILED,   // A host call failed: *error says why.
};

// Takes the file open at `fd`, named `name` in `directory`, for this
// process: a copy it has just made, or one left behind that it is to
// remove. A hard link is refused, as removing it would take a name of
// another file; so is what is not a regular file or is read-only (DOS's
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
    // Another user's copy (in a shared directory) is not ours to remove.
    if (opened.st_uid != geteuid() && geteuid() != 0) {
        trace_why("another user's leftover copy");
        return TAKE_REFUSED;
    }
    if (opened.st_nlink != 1)
        trace_why("a leftover copy with other names (hard links)");
    return opened.st_nlink == 1 ? TAKE_DONE : TAKE_REFUSED;
}

// Opens `name` in `directory` for reading and writing (a copy is read back
// through another descriptor), never through a symbolic link, with the
// further open flags `flags` (O_CREAT | O_EXCL: a new file of permission
// bits `mode` before the umask). A disk error is put to the
// critical-error handler, which may have the call made again. The
// descriptor, or minus the error number.
static int temporary_open_name(int directory, const char* name, int flags, mode_t mode, int drive)
{
    flags |= O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int tries = 0;
    for (;;) {
        int fd = openat(directory, name, flags, mode);
        if (fd >= 0)
            return fd;
        int error = errno;
        if (error == EINTR || (error != EEXIST && critical_retry(drive, error, true, &tries)))
            continue;
        return -error;
    }
}

// Between the creation of a copy and its lock, another launcher would take
// the new, unlocked file for a leftover. So each launcher holds a shared
// lock on the copy's directory from before it makes its copy until the copy
// is locked, and a leftover is removed only under an exclusive one: an
// unlocked file found while another launcher holds the directory's lock
// may be that launcher's copy in the making. The lock is a courtesy among
// launchers: where the directory cannot be opened for it, or another
// program holds it exclusively, the copy is made without it.
static int creation_lock(int directory)
{
    int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Removes a file found at the copy's name: one left behind by an earlier
// run of this user (root: of any user), which no process holds locked and
// which no launcher is making (the exclusive lock on the directory,
// `creation`; -1: none held). Its bytes may be another run's settings, and
// a descriptor that another user opened on it before this run would reach
// whatever is written into it, so it is never written into. TAKE_AGAIN
// once it is gone; else what stands in the way, *error saying why.
static TakeResult leftover_remove(int directory, const char* name, int drive, int creation,
                                  int* error)
{
    // The file is not even locked to look at it while another launcher may
    // be making it: that launcher's own lock would then fail.
    if (creation >= 0 && flock(creation, LOCK_EX | LOCK_NB) != 0) {
        trace_why("locked: another process is making its copy");
        return TAKE_HELD;
    }
    int fd = temporary_open_name(directory, name, 0, 0, drive);
    TakeResult taken = TAKE_AGAIN;  // Removed meanwhile, when not there.
    if (fd < 0 && fd != -ENOENT) {
        *error = -fd;
        taken = TAKE_FAILED;
    }
    if (fd >= 0)
        taken = temporary_take(fd, directory, name, error);
    if (taken == TAKE_DONE) {
        taken = TAKE_AGAIN;
        if (temporary_remove(fd, directory, name) == REMOVE_FAILED) {
            trace_why("a leftover copy that cannot be removed");
            *error = REFUSED;
            taken = TAKE_REFUSED;
        }
    }
    if (fd >= 0)
        close(fd);
    if (creation >= 0)
        flock(creation, LOCK_SH | LOCK_NB);
    return taken;
}

// Makes the copy, with permission bits `mode`: always a new file, made by
// this call (O_EXCL), so that no descriptor opened before the rewrite
// reaches it. A copy left behind by an earlier run is removed first, as
// leftover_remove says; one that another process has locked is that
// process's copy, and is left to it. A copy that this call made is removed
// again when a host call fails on it, unless another process has taken it
// meanwhile. The descriptor, or minus the error number: one refused or
// held by another process fails as a file that may not be written, whose
// reason the trace gives.
static int temporary_open(int directory, const char* name, mode_t mode, int drive)
{
    int creation = creation_lock(directory);
    int error = REFUSED;
    int result = -REFUSED;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        int fd = temporary_open_name(directory, name, O_CREAT | O_EXCL, mode, drive);
        TakeResult taken = TAKE_AGAIN;
        error = REFUSED;
        if (fd == -EEXIST)
            taken = leftover_remove(directory, name, drive, creation, &error);
        else if (fd >= 0)
            taken = temporary_take(fd, directory, name, &error);
        else
            error = -fd;
        if (fd >= 0 && (taken == TAKE_FAILED || taken == TAKE_REFUSED))
            temporary_remove(fd, directory, name);
        if (fd >= 0 && taken != TAKE_DONE)
            close(fd);
        result = fd >= 0 && taken == TAKE_DONE ? fd : -error;
        if (taken != TAKE_AGAIN || (fd < 0 && fd != -EEXIST))
            break;
    }
    if (creation >= 0)
        close(creation);
    return result;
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
    if (int error = replace_target_find(final_name, &target, &drive, false))
        return error;
    int error = file_host_name(temp_name, temp);
    if (error == 0)
        error = temporary_beside(temp, target.path);
    if (error == 0)
        error = temporary_spell(temp, target.directory);
    if (error != 0) {
        close(target.directory);
        return error;
    }
    const char* name = strrchr(temp->path, '/') + 1;
    // A copy that will replace a file is private to its writer until it
    // has that file's permissions; a new file is made as the directory
    // makes any.
    mode_t mode = target.exists ? COPY_MODE : NEW_FILE_MODE;
    // The handle comes first, so that no copy is made that could not be
    // kept track of.
    *file = file_allocate(-1, FILE_TEMPORARY, temp->drive);
    int fd = *file != nullptr ? temporary_open(target.directory, name, mode, drive) : -EMFILE;
    if (fd < 0) {
        if (*file != nullptr)
            file_release(*file);
        *file = nullptr;
        close(target.directory);
        return -fd;
    }
    (*file)->fd = fd;
    memcpy((*file)->temporary_path, temp->path, static_cast<size_t>(temp->length) + 1);
    (*file)->directory_fd = target.directory;
    file_place_keep(*file, &target, final_name);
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
    if (int error = replace_target_find(final_name, &now, &drive, true))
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

// Opens the copy afresh, through its directory's descriptor, for its
// read-back: some FUSE file systems (fusefat) give zeros through the
// descriptor that wrote a small file until another opens it. It is opened
// before the copy gets the old file's permissions, which may keep its
// writer out, and must be the copy written; the read-back never falls back
// on the writing descriptor. 0 with the descriptor in `*reader`, or the
// error number (`*reader` may then be open too).
static int temporary_reader(const DosFile* file, int* reader)
{
    *reader = openat(file->directory_fd, temporary_name(file),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (*reader < 0)
        return trace_failed("openat", errno);
    struct stat fresh;
    struct stat opened;
    if (fstat(*reader, &fresh) != 0 || fstat(file->fd, &opened) != 0)
        return trace_failed("fstat", errno);
    if (fresh.st_dev != opened.st_dev || fresh.st_ino != opened.st_ino) {
        trace_why("the copy's name no longer names the copy that was written");
        return REFUSED;
    }
    return 0;
}

// Closes the descriptor that wrote the copy, as some hosts (NFS) report a
// failed write only there, holding the lock through a duplicate, so that
// no other process empties the copy before the rename. 0, or the error
// number.
static int temporary_writer_close(DosFile* file)
{
    int lock_fd = dup(file->fd);
    if (lock_fd < 0)
        return trace_failed("dup", errno);
    int closed = close(file->fd) == 0 ? 0 : errno;
    file->fd = lock_fd;
    if (closed != 0) {
        trace_failed("close", closed);
        critical_report(file->drive, closed, true);
    }
    return closed;
}

// Makes the copy ready to take the target's place: the target must not be
// read-only (for root too), and the copy is on disk with what the host
// attached to the file it replaces (`replaced`, null for a new file; what
// it could not be given in `not_kept`), its writing descriptor closed, and
// another open for its read-back in `*reader`. 0, or the error number.
static int temporary_prepare(DosFile* file, const HostPlace* target, const DosFile* replaced,
                             int* reader, NotKept* not_kept)
{
    if (file_flush(file) != 0)
        return trace_failed("write", file->write_error);
    if (target->exists && (target->info.st_mode & 0222) == 0) {
        trace_why("read-only: no write permission bit is set");
        return REFUSED;
    }
    if (int error = temporary_reader(file, reader))
        return error;
    if (int error = attributes_carry(replaced != nullptr ? replaced->fd : -1, file->fd, not_kept))
        return error;
    if (fsync(file->fd) != 0) {
        int error = trace_failed("fsync", errno);
        critical_report(file->drive, error, true);
        return error;
    }
    return temporary_writer_close(file);
}

// Sums `length` bytes of the file open at `fd` from its start into `sum`,
// through `buffer` (`size` bytes); fewer when the file is shorter. A disk
// error is put to the handler of drive `drive`. 0, or the error number
// when the file cannot be read.
static int file_sum(int fd, uint64_t length, unsigned char* buffer, size_t size, int drive,
                    CopySum* sum)
{
    copy_sum_begin(sum);
    off_t offset = 0;
    int tries = 0;
    while (static_cast<uint64_t>(offset) < length) {
        uint64_t left = length - static_cast<uint64_t>(offset);
        size_t want = left < size ? static_cast<size_t>(left) : size;
        ssize_t bytes = pread(fd, buffer, want, offset);
        int error = bytes < 0 ? errno : 0;
        if (bytes > 0) {
            copy_sum_add(sum, buffer, static_cast<size_t>(bytes));
            offset += bytes;
        } else if (bytes == 0) {
            break;
        } else if (error != EINTR && !critical_retry(drive, error, false, &tries)) {
            return trace_failed("pread", error);
        }
    }
    return 0;
}

// Whether the times of the file read cannot show a change made soon after
// the last: a file system known for it (FAT, exFAT), or times kept to
// whole seconds, as FUSE's FAT and exFAT and any host without finer ones
// keep them.
static bool source_times_coarse(const DosFile* source)
{
    return source->opened.st_mtim.tv_nsec == 0 || osdep_times_coarse(source->fd);
}

// Where the times of the file read (`replaced`) cannot show a change, its
// content must: it is read again and must give the sum kept while it was
// read for the copy. Elsewhere its size, inode and times have told, and
// nothing is read. The copy's buffer is free, the copy written out. 0, or
// the error number.
static int source_unchanged(DosFile* copy, const DosFile* replaced)
{
    if (replaced == nullptr || !source_times_coarse(replaced))
        return 0;
    CopySum again;
    if (int error = file_sum(replaced->fd, replaced->read.bytes, copy->buffer,
                             sizeof copy->buffer, replaced->drive, &again))
        return error;
    if (!copy_sum_same(&again, &replaced->read)) {
        trace_why("the file has changed while the copy was written (its bytes differ)");
        return REFUSED;
    }
    return 0;
}

// Whether the copy is still this run's own by its name and size, just
// before its read-back: the copy's name still names the file that was
// written (no other file was put there), that file has no other name (no
// hard link was made to it, which would become a second name of the new
// file), and it holds as many bytes as were written (no other program
// truncated or extended it). 0, or the error number.
static int temporary_still_ours(const DosFile* file)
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
    if (opened.st_nlink != 1) {
        trace_why("the copy has another name: a hard link was made to it");
        return REFUSED;
    }
    if (static_cast<uint64_t>(opened.st_size) != file->written.bytes) {
        trace_why("the copy does not hold the bytes written: another program changed its size");
        return REFUSED;
    }
    return 0;
}

// The proof, the last act before the rename: the copy read back from its
// start to its end through `reader` gives the sum of what was written (no
// other program wrote into it). The buffer is free: the copy has been
// written out. (Blocks of four times its size read back no faster.) 0, or
// the error number.
static int temporary_read_back(DosFile* file, int reader)
{
    CopySum back;
    if (int error = file_sum(reader, UINT64_MAX, file->buffer, sizeof file->buffer, file->drive,
                             &back))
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

// Renames the copy to `target` in its directory, as the first call after
// its read-back. Without `replace` the rename fails when the target exists;
// where the host cannot refuse that in the rename itself, at most three
// calls come before the one that puts the copy in place (osdep.h). 0, or
// the error number.
static int temporary_rename(DosFile* file, const char* target, bool replace)
{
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
// check, in this order: the target as expected; the copy given the old
// file's attributes and synced; the name found again and leading to the
// same directory and an unchanged target (its bytes read again where its
// times cannot tell); the copy's name, links and size; and last its
// read-back, right before the rename, with no path walked and no call in
// between. What the copy could not be given goes into `not_kept`. 0, or
// the error number.
static int temporary_commit(DosFile* temp, const char* final_name, const HostPlace* target,
                            const DosFile* replaced, NotKept* not_kept)
{
    if (!directory_unchanged(target, temp) || !target_expected(target, replaced))
        return REFUSED;
    int reader = -1;
    int error = temporary_prepare(temp, target, replaced, &reader, not_kept);
    if (error == 0)
        error = target_still_expected(final_name, temp, replaced);
    if (error == 0)
        error = source_unchanged(temp, replaced);
    if (error == 0)
        error = temporary_still_ours(temp);
    if (error == 0)
        error = temporary_read_back(temp, reader);
    if (error == 0)
        error = temporary_rename(temp, target->last, replaced != nullptr);
    if (reader >= 0)
        close(reader);
    return error;
}

// Tells the trace what the file replaced did not keep: its other names
// (hard links), which keep the old settings, and the extended attributes
// that the copy could not be given.
static void not_kept_trace(const char* path, const HostPlace* target, const NotKept* not_kept)
{
    if (target->exists && target->info.st_nlink > 1)
        trace_not_kept(path, "its other names (hard links) keep the old settings", nullptr);
    int told = not_kept->count < NOT_KEPT_NAMES ? not_kept->count : NOT_KEPT_NAMES;
    for (int i = 0; i < told; ++i)
        trace_not_kept(path, "extended attribute not kept, as this user may not give it:",
                       not_kept->names[i]);
    if (not_kept->count > told)
        trace_not_kept(path, "and more extended attributes not kept", nullptr);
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
    NotKept not_kept;
    not_kept.count = 0;
    int drive;
    int error = replace_target_find(final_name, &target, &drive, false);
    if (error == 0) {
        error = temporary_commit(temp, final_name, &target, replaced, &not_kept);
        close(target.directory);
    }
    if (error != 0) {
        trace_replace(temp->temporary_path, final_name, target.path, false, error);
        return temporary_abandon(temp);
    }
    directory_sync(temp);
    trace_replace(temp->temporary_path, final_name, target.path, true, 0);
    not_kept_trace(target.path, &target, &not_kept);
    close(temp->fd);
    close(temp->directory_fd);
    file_release(temp);
    return 0;
}
