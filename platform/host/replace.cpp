// The safe replacement of a file, as the steps of its commit: the copy
// (copy.h) is made beside the file, written, and put in its place by one
// atomic rename once it is complete on disk and proven, and only while the
// name still leads to the directory it was made in and to the very file
// that was read, unchanged.
#include "platform/host/textfile.h"

#include "platform/host.h"
#include "platform/host/copy.h"
#include "platform/osdep.h"
#include "platform/host/place.h"
#include "platform/host/trace.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Finds the file that replacing `final_name` writes: nothing there, or a
// regular file, or a link that may be followed to one. The place that the
// file's open read handle keeps is taken, unless `fresh` asks for the walk
// from the root again (the check just before the rename). No failure, with
// target->directory open, or the failure.
static Failure replace_target_find(const char* final_name, HostPlace* target, int* drive,
                                   bool fresh)
{
    HostName name;
    name.path[0] = '\0';
    name.refused = nullptr;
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
        return {error, nullptr, name.refused};
    }
    *drive = name.drive;
    if (!target->exists || S_ISREG(target->info.st_mode))
        return SUCCEEDED;
    close(target->directory);
    target->directory = -1;
    return refused(target->through_link ? "the symbolic link leads to what is not a regular file"
                                        : "not a regular file");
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

// The copy goes in the directory of the file that it replaces, under the
// last component of `temp` as the host spells it (a leftover of another
// spelling is taken up). The copy in `*file`, or the failure.
static Failure temporary_create(const char* temp_name, const char* final_name, HostName* temp,
                                DosFile** file)
{
    HostPlace target;
    int drive;
    temp->path[0] = '\0';
    if (temp_name == nullptr)
        return failure_of(EINVAL);
    if (Failure failed = replace_target_find(final_name, &target, &drive, false);
        failed.error != 0)
        return failed;
    int error = file_host_name(temp_name, temp);
    if (error == 0)
        error = temporary_beside(temp, target.path);
    if (error == 0)
        error = temporary_spell(temp, target.directory);
    if (error != 0) {
        close(target.directory);
        return failure_of(error);
    }
    // The handle comes first, so that no copy is made that could not be
    // kept track of.
    *file = file_allocate(-1, FILE_TEMPORARY, temp->drive);
    Failure failure =
        *file != nullptr
            ? copy_make(&(*file)->copy, target.directory, temp->path, target.exists, drive)
            : NO_FREE_HANDLE;
    if (failure.error != 0) {
        if (*file != nullptr)
            file_release(*file);
        *file = nullptr;
        close(target.directory);
        return failure;
    }
    file_place_keep(*file, &target, final_name);
    return SUCCEEDED;
}

DosFile* dos_create_temporary(const char* temp_name, const char* final_name)
{
    HostName temp;
    DosFile* file = nullptr;
    Failure failure = temporary_create(temp_name, final_name, &temp, &file);
    trace_name(TRACE_CREATE, temp_name, &temp, failure.error == 0, failure);
    return file;
}

// Whether the name resolves, as the copy is put in place, to the directory
// that the copy was made in: one moved or replaced meanwhile (by another
// directory, or by a link) neither keeps the copy nor receives it. No
// failure, or the refusal.
static Failure directory_unchanged(const HostPlace* target, const DosFile* copy)
{
    struct stat now;
    struct stat then;
    if (fstat(target->directory, &now) == 0 && fstat(copy->copy.directory, &then) == 0 &&
        now.st_dev == then.st_dev && now.st_ino == then.st_ino)
        return SUCCEEDED;
    return refused("the directory was moved or replaced while the copy was written");
}

// Whether the target is what the copy may take the place of: the file that
// was read (`replaced`), unchanged, or nothing at all when `replaced` is null.
// No failure, or the refusal.
static Failure target_expected(const HostPlace* target, const DosFile* replaced)
{
    if (replaced == nullptr)
        return target->exists ? refused("a file of that name has appeared since") : SUCCEEDED;
    bool expected =
        target->exists && file_is_open(replaced) && host_same_file(&target->info, &replaced->opened);
    return expected ? SUCCEEDED : refused("the file has changed since it was read");
}

// Looked at again just before the rename, found afresh: another program may
// have written the file, or moved or replaced its directory, while the copy
// was made and synced. A program that does not take the launchers' lock gets
// its newer file kept. The failure, if any.
static Failure target_still_expected(const char* final_name, const DosFile* copy,
                                     const DosFile* replaced)
{
    HostPlace now;
    int drive;
    if (Failure failed = replace_target_find(final_name, &now, &drive, true); failed.error != 0)
        return failed;
    Failure failure = directory_unchanged(&now, copy);
    if (failure.error == 0 && replaced == nullptr && now.exists)
        failure = refused("a file of that name has appeared since");
    if (failure.error == 0 && replaced != nullptr &&
        !(now.exists && host_same_file(&now.info, &replaced->opened)))
        failure = refused("the file has changed while the copy was written");
    close(now.directory);
    return failure;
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
// nothing is read. The copy's buffer is free, the copy written out. The
// failure, if any.
static Failure source_unchanged(DosFile* copy, const DosFile* replaced)
{
    if (replaced == nullptr || !source_times_coarse(replaced))
        return SUCCEEDED;
    CopySum again;
    Failure failed = copy_sum_file(replaced->fd, replaced->read.bytes, copy->buffer,
                                   sizeof copy->buffer, replaced->drive, &again);
    if (failed.error != 0)
        return failed;
    if (!copy_sum_same(&again, &replaced->read))
        return refused("the file has changed while the copy was written (its bytes differ)");
    return SUCCEEDED;
}

// The copy is put in place in the directory it was made in, after every
// check, in this order: the target as expected; the copy written out; the
// target not read-only (for root too); the copy given the old file's
// attributes and synced; the name walked again and leading to the same
// directory and an unchanged target (its bytes read again where its times
// cannot tell); the copy proven, its read-back last; and the rename at
// once. What the copy could not be given goes into `not_kept`. The failure,
// if any.
static Failure temporary_commit(DosFile* temp, const char* final_name, const HostPlace* target,
                                const DosFile* replaced, NotKept* not_kept)
{
    if (Failure failed = directory_unchanged(target, temp); failed.error != 0)
        return failed;
    if (Failure failed = target_expected(target, replaced); failed.error != 0)
        return failed;
    if (int error = file_flush(temp); error != 0)
        return failed_call("write", error);
    if (target->exists && (target->info.st_mode & 0222) == 0)
        return refused("read-only: no write permission bit is set");
    if (Failure failed =
            copy_finish(&temp->copy, replaced != nullptr ? replaced->fd : -1, not_kept);
        failed.error != 0)
        return failed;
    if (Failure failed = target_still_expected(final_name, temp, replaced); failed.error != 0)
        return failed;
    if (Failure failed = source_unchanged(temp, replaced); failed.error != 0)
        return failed;
    // The handle's buffer is free: the copy has been written out.
    if (Failure failed = copy_prove(&temp->copy, temp->buffer, sizeof temp->buffer);
        failed.error != 0)
        return failed;
    return copy_commit(&temp->copy, target->last, replaced != nullptr);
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
    Failure failure = replace_target_find(final_name, &target, &drive, false);
    if (failure.error == 0) {
        failure = temporary_commit(temp, final_name, &target, replaced, &not_kept);
        close(target.directory);
    }
    if (failure.error != 0) {
        trace_replace(temp->copy.path, final_name, target.path, false, failure);
        copy_abandon(&temp->copy);
        file_release(temp);
        return -1;
    }
    trace_replace(temp->copy.path, final_name, target.path, true, SUCCEEDED);
    not_kept_trace(target.path, &target, &not_kept);
    copy_close(&temp->copy);
    file_release(temp);
    return 0;
}
