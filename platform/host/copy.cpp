// The copy that takes a file's place, from its creation to its rename or
// its removal: the states are drawn in copy.h.
#include "platform/host/copy.h"

#include "platform/host/attributes.h"
#include "platform/host/critical.h"
#include "platform/host/place.h"
#include "platform/host/trace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Attempts at making a copy: a leftover removed, or a copy that another
// process removed or replaced under us, is followed by another.
const int LOCK_ATTEMPTS = 3;
// Attempts at removing a copy that is not put in place.
const int REMOVE_ATTEMPTS = 3;
// The permission bits, before the umask, of a copy that will replace a
// file, and of one that will be a new file.
const mode_t COPY_MODE = 0600;
const mode_t NEW_FILE_MODE = 0666;

// What became of a copy's name.
enum RemoveResult {
    REMOVE_DONE,      // The name is gone.
    REMOVE_NOT_OURS,  // The name names another file now, which is left as it is.
    REMOVE_FAILED,    // The host would not remove it (an append-only directory).
};

// What became of an attempt at taking a copy for this process.
enum TakeResult {
    TAKE_DONE,     // Locked, and its name still names it.
    TAKE_AGAIN,    // The name was replaced meanwhile: try again.
    TAKE_HELD,     // Another process holds it: it is that process's copy.
    TAKE_REFUSED,  // Not a private file of this user.
    TAKE_FAILED,   // A host call failed.
};

}  // namespace

void copy_clear(TempCopy* copy)
{
    copy->state = COPY_NONE;
    copy->fd = -1;
    copy->reader = -1;
    copy->directory = -1;
    copy->drive = 0;
    copy->path[0] = '\0';
    copy_sum_begin(&copy->written);
}

// The copy's name in its directory: the last component of its host path.
static const char* copy_name(const TempCopy* copy)
{
    const char* slash = strrchr(copy->path, '/');
    return slash != nullptr ? slash + 1 : copy->path;
}

static RemoveResult copy_remove(int fd, int directory, const char* name);

// ---- Created ----

// Takes the file open at `fd`, named `name` in `directory`, for this
// process: a copy it has just made, or one left behind that it is to
// remove. A hard link is refused, as removing it would take a name of
// another file; so is what is not a regular file or is read-only (DOS's
// read-only attribute binds every user, root included). What stands in the
// way goes into `*failure`.
static TakeResult copy_take(int fd, int directory, const char* name, Failure* failure)
{
    struct stat opened;
    struct stat named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error != EWOULDBLOCK) {
            *failure = failed_call("flock", error);
            return TAKE_FAILED;
        }
        *failure = {error, nullptr, "locked: another process is writing its copy"};
        return TAKE_HELD;
    }
    if (fstat(fd, &opened) != 0) {
        *failure = failed_call("fstat", errno);
        return TAKE_FAILED;
    }
    if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return TAKE_AGAIN;
    if (!S_ISREG(opened.st_mode)) {
        *failure = refused("not a regular file");
        return TAKE_REFUSED;
    }
    if ((opened.st_mode & 0222) == 0) {
        *failure = refused("read-only: no write permission bit is set");
        return TAKE_REFUSED;
    }
    // Another user's copy (in a shared directory) is not ours to remove.
    if (opened.st_uid != geteuid() && geteuid() != 0) {
        *failure = refused("another user's leftover copy");
        return TAKE_REFUSED;
    }
    if (opened.st_nlink != 1) {
        *failure = refused("a leftover copy with other names (hard links)");
        return TAKE_REFUSED;
    }
    return TAKE_DONE;
}

// Opens `name` in `directory` for reading and writing (a copy is read back
// through another descriptor), never through a symbolic link, with the
// further open flags `flags` (O_CREAT | O_EXCL: a new file of permission
// bits `mode` before the umask). A disk error is put to the
// critical-error handler, which may have the call made again. The
// descriptor, or minus the error number.
static int copy_open_name(int directory, const char* name, int flags, mode_t mode, int drive)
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
// once it is gone; else what stands in the way, `*failure` saying why.
static TakeResult leftover_remove(int directory, const char* name, int drive, int creation,
                                  Failure* failure)
{
    // The file is not even locked to look at it while another launcher may
    // be making it: that launcher's own lock would then fail.
    if (creation >= 0 && flock(creation, LOCK_EX | LOCK_NB) != 0) {
        *failure = refused("locked: another process is making its copy");
        return TAKE_HELD;
    }
    int fd = copy_open_name(directory, name, 0, 0, drive);
    TakeResult taken = TAKE_AGAIN;  // Removed meanwhile, when not there.
    if (fd < 0 && fd != -ENOENT) {
        *failure = failure_of(-fd);
        taken = TAKE_FAILED;
    }
    if (fd >= 0)
        taken = copy_take(fd, directory, name, failure);
    if (taken == TAKE_DONE) {
        taken = TAKE_AGAIN;
        if (copy_remove(fd, directory, name) == REMOVE_FAILED) {
            *failure = refused("a leftover copy that cannot be removed");
            taken = TAKE_REFUSED;
        }
    }
    if (fd >= 0)
        close(fd);
    if (creation >= 0)
        flock(creation, LOCK_SH | LOCK_NB);
    return taken;
}

// Makes the copy and locks it: its descriptor in `*opened`, else -1 there
// and the failure. A copy that this call made is removed again when a host
// call fails on it, unless another process has taken it meanwhile.
static Failure copy_open(int directory, const char* name, mode_t mode, int drive, int* opened)
{
    int creation = creation_lock(directory);
    Failure failure = failure_of(REFUSED);
    *opened = -1;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        int fd = copy_open_name(directory, name, O_CREAT | O_EXCL, mode, drive);
        TakeResult taken = TAKE_AGAIN;
        failure = failure_of(REFUSED);
        if (fd == -EEXIST)
            taken = leftover_remove(directory, name, drive, creation, &failure);
        else if (fd >= 0)
            taken = copy_take(fd, directory, name, &failure);
        else
            failure = failure_of(-fd);
        if (fd >= 0 && (taken == TAKE_FAILED || taken == TAKE_REFUSED))
            copy_remove(fd, directory, name);
        if (fd >= 0 && taken != TAKE_DONE)
            close(fd);
        if (fd >= 0 && taken == TAKE_DONE) {
            *opened = fd;
            failure = SUCCEEDED;
        }
        if (taken != TAKE_AGAIN || (fd < 0 && fd != -EEXIST))
            break;
    }
    if (creation >= 0)
        close(creation);
    return failure;
}

Failure copy_make(TempCopy* copy, int directory, const char* path, bool replaces, int drive)
{
    if (copy->state != COPY_NONE)
        return failure_of(EINVAL);
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    int fd;
    if (Failure failed = copy_open(directory, name, replaces ? COPY_MODE : NEW_FILE_MODE, drive, &fd);
        failed.error != 0)
        return failed;
    copy_clear(copy);
    copy->fd = fd;
    copy->directory = directory;
    copy->drive = drive;
    size_t length = strnlen(path, sizeof copy->path - 1);
    memcpy(copy->path, path, length);
    copy->path[length] = '\0';
    copy->state = COPY_CREATED;
    return SUCCEEDED;
}

ssize_t copy_write(TempCopy* copy, const unsigned char* bytes, size_t count)
{
    if (copy->state != COPY_CREATED)
        return -EINVAL;
    ssize_t written = write(copy->fd, bytes, count);
    if (written < 0)
        return -errno;
    copy_sum_add(&copy->written, bytes, static_cast<size_t>(written));
    return written;
}

// ---- Written ----

// Opens the copy afresh, through its directory's descriptor, for its
// read-back: some FUSE file systems (fusefat) give zeros through the
// descriptor that wrote a small file until another opens it. It is opened
// before the copy gets the old file's permissions, which may keep its
// writer out, and must be the copy written; the read-back never falls back
// on the writing descriptor. The failure, if any (the reader may then be
// open too).
static Failure copy_open_reader(TempCopy* copy)
{
    copy->reader = openat(copy->directory, copy_name(copy),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (copy->reader < 0)
        return failed_call("openat", errno);
    struct stat fresh;
    struct stat opened;
    if (fstat(copy->reader, &fresh) != 0 || fstat(copy->fd, &opened) != 0)
        return failed_call("fstat", errno);
    if (fresh.st_dev != opened.st_dev || fresh.st_ino != opened.st_ino)
        return refused("the copy's name no longer names the copy that was written");
    return SUCCEEDED;
}

// Closes the descriptor that wrote the copy, as some hosts (NFS) report a
// failed write only there, holding the lock through a duplicate, so that
// no other process empties the copy before the rename. The failure, if
// any.
static Failure copy_close_writer(TempCopy* copy)
{
    int lock_fd = dup(copy->fd);
    if (lock_fd < 0)
        return failed_call("dup", errno);
    int closed = close(copy->fd) == 0 ? 0 : errno;
    copy->fd = lock_fd;
    if (closed == 0)
        return SUCCEEDED;
    critical_report(copy->drive, closed, true);
    return failed_call("close", closed);
}

Failure copy_finish(TempCopy* copy, int old_fd, NotKept* not_kept)
{
    if (copy->state != COPY_CREATED)
        return failure_of(EINVAL);
    if (Failure failed = copy_open_reader(copy); failed.error != 0)
        return failed;
    if (Failure failed = attributes_carry(old_fd, copy->fd, not_kept); failed.error != 0)
        return failed;
    if (fsync(copy->fd) != 0) {
        int error = errno;
        critical_report(copy->drive, error, true);
        return failed_call("fsync", error);
    }
    if (Failure failed = copy_close_writer(copy); failed.error != 0)
        return failed;
    copy->state = COPY_WRITTEN;
    return SUCCEEDED;
}

// ---- Proven ----

Failure copy_sum_file(int fd, uint64_t length, unsigned char* buffer, size_t size, int drive,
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
            return failed_call("pread", error);
        }
    }
    return SUCCEEDED;
}

// Whether the copy is still this run's own by its name and size, just
// before its read-back: the copy's name still names the file that was
// written (no other file was put there), that file has no other name (no
// hard link was made to it, which would become a second name of the new
// file), and it holds as many bytes as were written (no other program
// truncated or extended it). Its status goes into `seen`. The failure, if
// any.
static Failure copy_still_ours(const TempCopy* copy, struct stat* seen)
{
    struct stat& opened = *seen;
    struct stat named;
    if (fstat(copy->fd, &opened) != 0)
        return failed_call("fstat", errno);
    if (fstatat(copy->directory, copy_name(copy), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return refused("the copy's name no longer names the copy that was written");
    if (opened.st_nlink != 1)
        return refused("the copy has another name: a hard link was made to it");
    if (static_cast<uint64_t>(opened.st_size) != copy->written.bytes)
        return refused("the copy does not hold the bytes written: another program changed its size");
    return SUCCEEDED;
}

// The copy read back from its start to its end through its reader and
// `buffer` (`size` bytes) gives the sum of what was written (no other
// program wrote into it). (Blocks of four times the text files' buffer
// read back no faster.) The failure, if any.
static Failure copy_read_back(const TempCopy* copy, unsigned char* buffer, size_t size)
{
    CopySum back;
    Failure failed = copy_sum_file(copy->reader, UINT64_MAX, buffer, size, copy->drive, &back);
    if (failed.error != 0)
        return failed;
    if (!copy_sum_same(&back, &copy->written))
        return refused("the copy does not hold the bytes written: another program wrote into it");
    return SUCCEEDED;
}

// Whether the copy is, after its read-back, as it was before it: a read
// sees no change made to a part already read, and no rename over the
// copy's name or new link to it, so its status taken once more catches
// what came during the reads (a write changes its times, a rename leaves
// it no name, a link gives it a second). The failure, if any.
static Failure copy_unchanged_since(const TempCopy* copy, const struct stat* before)
{
    struct stat now;
    if (fstat(copy->reader, &now) != 0)
        return failed_call("fstat", errno);
    if (!host_same_file(&now, before) || now.st_nlink != before->st_nlink)
        return refused(
            "the copy changed while it was read back: another program wrote, renamed or linked it");
    return SUCCEEDED;
}

Failure copy_prove(TempCopy* copy, unsigned char* buffer, size_t size)
{
    if (copy->state != COPY_WRITTEN)
        return failure_of(EINVAL);
    struct stat before;
    if (Failure failed = copy_still_ours(copy, &before); failed.error != 0)
        return failed;
    if (Failure failed = copy_read_back(copy, buffer, size); failed.error != 0)
        return failed;
    if (Failure failed = copy_unchanged_since(copy, &before); failed.error != 0)
        return failed;
    copy->state = COPY_PROVEN;
    return SUCCEEDED;
}

// ---- Committed ----

// Syncs the copy's directory, so that the rename survives a crash.
static void directory_sync(const TempCopy* copy)
{
    int fd = openat(copy->directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fsync(fd) != 0)
        critical_report(copy->drive, errno, true);
    close(fd);
}

Failure copy_commit(TempCopy* copy, const char* target, bool replace)
{
    if (copy->state != COPY_PROVEN)
        return failure_of(EINVAL);
    int directory = copy->directory;
    const char* name = copy_name(copy);
    int renamed = replace ? (renameat(directory, name, directory, target) == 0 ? 0 : errno)
                          : osdep_rename_no_replace(directory, name, target);
    if (renamed != 0) {
        critical_report(copy->drive, renamed, true);
        return failed_call(replace ? "renameat" : "renameat2", renamed);
    }
    copy->state = COPY_COMMITTED;
    directory_sync(copy);
    return SUCCEEDED;
}

// Closes the copy's descriptors: it has ended.
static void copy_release(TempCopy* copy)
{
    if (copy->fd >= 0)
        close(copy->fd);
    if (copy->reader >= 0)
        close(copy->reader);
    if (copy->directory >= 0)
        close(copy->directory);
    copy_clear(copy);
}

void copy_close(TempCopy* copy)
{
    copy_release(copy);
}

// ---- Removed ----

// Removes name `name` in directory `directory` while it names the file
// open at `fd`: each attempt looks the name up through the directory's
// descriptor and removes it at once if it is that file's.
static RemoveResult copy_remove(int fd, int directory, const char* name)
{
    struct stat opened;
    if (fstat(fd, &opened) != 0)
        return REMOVE_FAILED;
    // A failed removal is tried again, so that a passing failure leaves no
    // copy behind.
    for (int attempt = 0; attempt < REMOVE_ATTEMPTS; ++attempt) {
        struct stat named;
        if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return REMOVE_DONE;
            continue;
        }
        if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
            return REMOVE_NOT_OURS;
        if (unlinkat(directory, name, 0) == 0 || errno == ENOENT)
            return REMOVE_DONE;
    }
    return REMOVE_FAILED;
}

void copy_abandon(TempCopy* copy)
{
    if (copy->state == COPY_NONE || copy->state == COPY_COMMITTED)
        return;
    while (ftruncate(copy->fd, 0) != 0 && errno == EINTR) {
    }
    RemoveResult removed = copy_remove(copy->fd, copy->directory, copy_name(copy));
    trace_drop(copy->path, removed == REMOVE_DONE       ? TRACE_DROP_REMOVED
                           : removed == REMOVE_NOT_OURS ? TRACE_DROP_LEFT
                                                        : TRACE_DROP_EMPTIED);
    copy_release(copy);
}
