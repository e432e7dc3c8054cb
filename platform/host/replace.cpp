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
    // The handle comes first, so that no copy is made that could not be
    // kept track of.
    *file = file_allocate(-1, FILE_TEMPORARY, temp->drive);
    error = *file != nullptr
                ? copy_make(&(*file)->copy, target.directory, temp->path, target.exists, drive)
                : EMFILE;
    if (error != 0) {
        if (*file != nullptr)
            file_release(*file);
        *file = nullptr;
        close(target.directory);
        return error;
    }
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

// Whether the name resolves, as the copy is put in place, to the directory
// that the copy was made in: one moved or replaced meanwhile (by another
// directory, or by a link) neither keeps the copy nor receives it.
static bool directory_unchanged(const HostPlace* target, const DosFile* copy)
{
    struct stat now;
    struct stat then;
    if (fstat(target->directory, &now) == 0 && fstat(copy->copy.directory, &then) == 0 &&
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
        target->exists && file_is_open(replaced) && host_same_file(&target->info, &replaced->opened);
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
    if (expected && replaced != nullptr && !(now.exists && host_same_file(&now.info, &replaced->opened))) {
        trace_why("the file has changed while the copy was written");
        expected = false;
    }
    close(now.directory);
    return expected ? 0 : REFUSED;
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
    if (int error = copy_sum_file(replaced->fd, replaced->read.bytes, copy->buffer,
                                  sizeof copy->buffer, replaced->drive, &again))
        return error;
    if (!copy_sum_same(&again, &replaced->read)) {
        trace_why("the file has changed while the copy was written (its bytes differ)");
        return REFUSED;
    }
    return 0;
}

// The copy is put in place in the directory it was made in, after every
// check, in this order: the target as expected; the copy written out; the
// target not read-only (for root too); the copy given the old file's
// attributes and synced; the name walked again and leading to the same
// directory and an unchanged target (its bytes read again where its times
// cannot tell); the copy proven, its read-back last; and the rename at
// once. What the copy could not be given goes into `not_kept`. 0, or the
// error number.
static int temporary_commit(DosFile* temp, const char* final_name, const HostPlace* target,
                            const DosFile* replaced, NotKept* not_kept)
{
    if (!directory_unchanged(target, temp) || !target_expected(target, replaced))
        return REFUSED;
    if (file_flush(temp) != 0)
        return trace_failed("write", temp->write_error);
    if (target->exists && (target->info.st_mode & 0222) == 0) {
        trace_why("read-only: no write permission bit is set");
        return REFUSED;
    }
    if (int error = copy_finish(&temp->copy, replaced != nullptr ? replaced->fd : -1, not_kept))
        return error;
    if (int error = target_still_expected(final_name, temp, replaced))
        return error;
    if (int error = source_unchanged(temp, replaced))
        return error;
    // The handle's buffer is free: the copy has been written out.
    if (int error = copy_prove(&temp->copy, temp->buffer, sizeof temp->buffer))
        return error;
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
    int error = replace_target_find(final_name, &target, &drive, false);
    if (error == 0) {
        error = temporary_commit(temp, final_name, &target, replaced, &not_kept);
        close(target.directory);
    }
    if (error != 0) {
        trace_replace(temp->copy.path, final_name, target.path, false, error);
        copy_abandon(&temp->copy);
        file_release(temp);
        return -1;
    }
    trace_replace(temp->copy.path, final_name, target.path, true, 0);
    not_kept_trace(target.path, &target, &not_kept);
    copy_close(&temp->copy);
    file_release(temp);
    return 0;
}
