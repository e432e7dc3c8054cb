// The safe replacement of a file: a locked copy beside it, put in its place
// by one atomic rename once it is complete on disk.
#include "platform/textfile.h"

#include "platform/critical.h"
#include "platform/osdep.h"
#include "platform/platform.h"
#include "platform/trace.h"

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
    bool exists;        // The target exists.
    bool through_link;  // The final name is a symbolic link.
    struct stat info;   // The target's status, when it exists.
};

// Attempts at taking a copy that another process replaced under us.
const int LOCK_ATTEMPTS = 3;
// Symbolic links followed from one name, as many as the host follows.
const int LINK_LIMIT = 40;

int call_lstat(const char* path, void* context)
{
    return lstat(path, static_cast<struct stat*>(context));
}

}  // namespace

// A symbolic link is followed only when it belongs to the user or to root:
// the rule the host applies to links in shared sticky directories, applied
// everywhere, as the program resolves the name itself. Another user's link
// would otherwise make this user write a file of that user's choosing.
static bool link_trusted(const struct stat* info)
{
    return info->st_uid == geteuid() || info->st_uid == 0;
}

// Puts the value of link `link` in front of the `rest` still to be resolved
// (`rest` may be empty). 0, or -1 when it cannot be read or does not fit.
static int link_expand(const char* link, char* rest)
{
    char value[HOST_PATH_LIMIT];
    ssize_t length = readlink(link, value, sizeof value - 1);
    if (length <= 0)
        return -1;
    size_t rest_length = strlen(rest);
    if (static_cast<size_t>(length) + 1 + rest_length >= HOST_PATH_LIMIT) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memmove(rest + length + 1, rest, rest_length + 1);
    memcpy(rest, value, static_cast<size_t>(length));
    rest[length] = '/';
    return 0;
}

// Takes the next component of `rest` off into `component`; 0 once none is
// left.
static size_t component_take(char* rest, char* component)
{
    size_t start = 0;
    while (rest[start] == '/')
        ++start;
    size_t length = 0;
    while (rest[start + length] != '\0' && rest[start + length] != '/')
        ++length;
    memcpy(component, rest + start, length);
    component[length] = '\0';
    memmove(rest, rest + start + length, strlen(rest + start + length) + 1);
    return length;
}

// Follows the symbolic link at host path `link` to the file it finally
// names, one component at a time, so that every link on the way is looked
// at: each must be trusted, and the end must be an existing regular file.
// Its path goes to `out`, its status to `info`. 0, or -1: a link that leads
// nowhere is never followed, and so never makes a file where it points.
static int link_follow(const char* link, char* out, struct stat* info)
{
    char directory[HOST_PATH_LIMIT];
    host_path_directory(link, directory);
    if (realpath(directory, out) == nullptr)
        return -1;
    size_t length = strcmp(out, "/") == 0 ? 0 : strlen(out);
    char rest[HOST_PATH_LIMIT] = {};
    if (link_expand(link, rest) != 0)
        return -1;
    int links = 1;
    if (rest[0] == '/')
        length = 0;
    char component[HOST_PATH_LIMIT];
    size_t taken;
    while ((taken = component_take(rest, component)) > 0) {
        if (taken == 1 && component[0] == '.')
            continue;
        if (taken == 2 && component[0] == '.' && component[1] == '.') {
            while (length > 0 && out[length - 1] != '/')
                --length;
            if (length > 0)
                --length;
            continue;
        }
        if (length + 1 + taken >= HOST_PATH_LIMIT) {
            errno = ENAMETOOLONG;
            return -1;
        }
        out[length] = '/';
        memcpy(out + length + 1, component, taken + 1);
        if (lstat(out, info) != 0)
            return -1;
        if (!S_ISLNK(info->st_mode)) {
            length += 1 + taken;
            continue;
        }
        if (!link_trusted(info) || ++links > LINK_LIMIT) {
            trace_why("a symbolic link on the way belongs to another user, or links loop");
            errno = EACCES;
            return -1;
        }
        if (link_expand(out, rest) != 0)
            return -1;
        out[length] = '\0';
        if (rest[0] == '/')
            length = 0;
    }
    out[length] = '\0';
    if (length == 0 || lstat(out, info) != 0)
        return -1;
    if (!S_ISREG(info->st_mode)) {
        trace_why("the symbolic link leads to what is not a regular file");
        errno = EACCES;
        return -1;
    }
    return 0;
}

// Finds the file that replacing `final_name` writes: nothing there, or a
// regular file, or a link that may be followed to one. 0 or -1.
static int replace_target_find(const char* final_name, ReplaceTarget* target, int* drive)
{
    HostName name;
    target->path[0] = '\0';
    if (file_host_name(final_name, &name) != 0)
        return -1;
    *drive = name.drive;
    target->through_link = false;
    target->exists = host_name_call(&name, call_lstat, &target->info, false) == 0;
    if (!target->exists && errno != ENOENT)
        return -1;
    memcpy(target->path, name.path, static_cast<size_t>(name.length) + 1);
    if (!target->exists)
        return 0;
    if (S_ISLNK(target->info.st_mode)) {
        target->through_link = true;
        if (!link_trusted(&target->info)) {
            trace_why("a symbolic link that belongs to another user");
            errno = EACCES;
            return -1;
        }
        return link_follow(name.path, target->path, &target->info);
    }
    if (!S_ISREG(target->info.st_mode))
        trace_why("not a regular file");
    return S_ISREG(target->info.st_mode) ? 0 : -1;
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
    temp->folded = false;
    return 0;
}

// What became of an attempt at taking a copy for this process.
enum TakeResult {
    TAKE_DONE,     // Locked, and its name still names it.
    TAKE_AGAIN,    // The name was replaced meanwhile: try again.
    TAKE_HELD,     // Another process holds it: it is that process's copy.
    TAKE_REFUSED,  // Not a private file of this user.
    TAKE_FAILED,   // A host call failed.
};

// Takes the copy open at `fd` for this process. A hard link is refused, as
// emptying it would empty another name's file.
static TakeResult temporary_take(int fd, const char* path)
{
    struct stat opened;
    struct stat named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            trace_why("locked: another process is writing its copy");
        return errno == EWOULDBLOCK ? TAKE_HELD : TAKE_FAILED;
    }
    if (fstat(fd, &opened) != 0)
        return TAKE_FAILED;
    if (lstat(path, &named) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return TAKE_AGAIN;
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

// Opens the copy: never through a symbolic link, and never one that another
// process has locked, so that its copy is not emptied under it. A copy that
// this call made is removed again when a host call fails on it, unless
// another process has taken it meanwhile; one left behind by another run is
// left as it is.
static int temporary_open(HostName* temp)
{
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        bool created;
        int fd = file_open_for_writing(temp, O_NOFOLLOW, &created);
        if (fd < 0)
            return -1;
        TakeResult taken = temporary_take(fd, temp->path);
        if (taken == TAKE_DONE && ftruncate(fd, 0) == 0)
            return fd;
        if (created && (taken == TAKE_DONE || taken == TAKE_FAILED))
            temporary_remove(fd, temp->path);
        close(fd);
        if (taken != TAKE_AGAIN)
            return -1;
    }
    return -1;
}

static DosFile* temporary_create(const char* temp_name, const char* final_name, HostName* temp)
{
    ReplaceTarget target;
    int drive;
    temp->path[0] = '\0';
    if (temp_name == nullptr || replace_target_find(final_name, &target, &drive) != 0 ||
        file_host_name(temp_name, temp) != 0)
        return nullptr;
    if (target.through_link && temporary_beside(temp, target.path) != 0)
        return nullptr;
    int fd = temporary_open(temp);
    if (fd < 0)
        return nullptr;
    DosFile* file = file_allocate(fd, FILE_TEMPORARY, temp->drive);
    if (file == nullptr) {
        unlink(temp->path);
        return nullptr;
    }
    memcpy(file->temporary_path, temp->path, static_cast<size_t>(temp->length) + 1);
    return file;
}

DosFile* dos_create_temporary(const char* temp_name, const char* final_name)
{
    HostName temp;
    DosFile* file = temporary_create(temp_name, final_name, &temp);
    trace_name(TRACE_CREATE, temp_name, &temp, file != nullptr);
    return file;
}

// The permission bits of a new file: what the process's umask leaves of
// read and write for all.
static mode_t new_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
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

// Whether the target is what the copy may take the place of: the file that
// was read (`replaced`), unchanged, or nothing at all when `replaced` is null.
static bool target_expected(const ReplaceTarget* target, const DosFile* replaced)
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

// Looked at again just before the rename: another program may have written
// the file while the copy was made and synced. A program that does not take
// the launchers' lock gets its newer file kept.
static bool target_still_expected(const ReplaceTarget* target, const DosFile* replaced)
{
    if (replaced == nullptr)
        return true;  // The rename itself refuses an existing name.
    struct stat now;
    bool expected = lstat(target->path, &now) == 0 && same_file(&now, &replaced->opened);
    if (!expected)
        trace_why("the file has changed while the copy was written");
    return expected;
}

// Makes the copy ready to take the target's place: the target must not be
// read-only (for root too), and the copy is on disk with the owner and the
// permission bits of the file it replaces, or of a file made new (a copy
// left behind by another run may have others). The owner is given where the
// user may give it: root rewriting a user's file leaves it the user's.
static int temporary_prepare(DosFile* file, const ReplaceTarget* target)
{
    if (file_flush(file) != 0) {
        trace_failed("write");
        return -1;
    }
    if (target->exists && (target->info.st_mode & 0222) == 0) {
        trace_why("read-only: no write permission bit is set");
        return -1;
    }
    uid_t owner = target->exists ? target->info.st_uid : geteuid();
    gid_t group = target->exists ? target->info.st_gid : getegid();
    if (fchown(file->fd, owner, group) != 0) {
        // Not every host lets the owner be given (a user namespace, say);
        // the copy is then the writer's, as any new file is.
    }
    mode_t mode = target->exists ? (target->info.st_mode & 0777) : new_file_mode();
    if (fchmod(file->fd, mode) != 0) {
        trace_failed("fchmod");
        return -1;
    }
    if (fsync(file->fd) != 0) {
        trace_failed("fsync");
        critical_report(file->drive, errno, true);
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
        critical_report(drive, errno, true);
    close(fd);
}

// Closes the copy's descriptor (a failed close fails the commit) and renames
// the copy to the target, all the while holding the lock through a
// duplicate, so that no other process empties the copy before the rename.
// Without `replace` the rename fails when the target exists.
static int temporary_rename(DosFile* file, const char* target, bool replace)
{
    int lock_fd = dup(file->fd);
    if (lock_fd < 0) {
        trace_failed("dup");
        return -1;
    }
    int closed = close(file->fd);
    file->fd = lock_fd;
    if (closed != 0) {
        trace_failed("close");
        critical_report(file->drive, errno, true);
        return -1;
    }
    int renamed = replace ? rename(file->temporary_path, target)
                          : osdep_rename_no_replace(file->temporary_path, target);
    if (renamed != 0) {
        trace_failed("rename");
        critical_report(file->drive, errno, true);
        return -1;
    }
    return 0;
}

int dos_commit_temporary(DosFile* temp, const char* final_name, const DosFile* replaced)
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
        !target_expected(&target, replaced) || temporary_prepare(temp, &target) != 0 ||
        !target_still_expected(&target, replaced) ||
        temporary_rename(temp, target.path, replaced != nullptr) != 0) {
        trace_replace(temp->temporary_path, final_name, target.path, false);
        return temporary_abandon(temp);
    }
    directory_sync(target.path, drive);
    trace_replace(temp->temporary_path, final_name, target.path, true);
    close(temp->fd);
    file_release(temp);
    return 0;
}
