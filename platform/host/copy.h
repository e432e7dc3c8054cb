// The copy that takes a file's place, from its creation to its rename or
// its removal. Its life:
//
//            copy_make
//   (none) ------------> CREATED --+ copy_write: what is written is summed
//                           |  <---+
//                           | copy_finish: opened afresh for the read-back,
//                           v   the old file's attributes given, synced,
//                        WRITTEN    the writing descriptor closed
//                           |
//                           | copy_prove: its name, links and size, then
//                           v   its read-back, the last act
//                        PROVEN
//                           |
//                           | copy_commit: renamed into place at once,
//                           v   the directory synced
//                       COMMITTED --> copy_close
//
// From any state before COMMITTED, copy_abandon ends it REMOVED: emptied,
// and its name removed while that name still names it. A step asked of a
// copy in another state fails (EINVAL) and changes nothing.
//
// Every call is made relative to the descriptor of the copy's directory,
// which the copy holds from its creation to its end. What it is checked
// against besides itself (the file it replaces, where the name now leads)
// is the safe replacement's (replace.cpp), which takes these steps in
// turn. Each step that can fail answers with its failure (failure.h): the
// error number, and the host call or the reason where the number alone
// does not say it.
#pragma once

#include "platform/host/copysum.h"
#include "platform/host/drives.h"
#include "platform/host/failure.h"
#include "platform/osdep.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum CopyState {
    COPY_NONE,  // No copy: the handle writes none, or it has ended.
    COPY_CREATED,
    COPY_WRITTEN,
    COPY_PROVEN,
    COPY_COMMITTED,
};

struct TempCopy {
    CopyState state;
    int fd;                      // Its writing descriptor, once WRITTEN a duplicate that keeps the lock.
    int reader;                  // Opened afresh for its read-back; else -1.
    int directory;               // Its directory, where every call on it is made; else -1.
    int drive;                   // The drive of its name, for disk errors.
    char path[HOST_PATH_LIMIT];  // Its host path.
    CopySum written;             // What has been written to it.
};

// No copy, as a new handle has it.
void copy_clear(TempCopy* copy);

// None to CREATED: makes the copy of host path `path` (its last component
// the name) in `directory`, on drive `drive`: always a new file, made by
// this call (O_EXCL), so that no descriptor opened before the rewrite
// reaches it, and locked. With `replaces` it is private to its writer
// (mode 0600) until it has the permissions of the file it replaces; else
// it is made as the directory makes any new file. A copy left behind by an
// earlier run is removed first, never written into; one that another
// process has locked is that process's copy, and is left to it. On success
// the copy holds `directory` until it ends; an error refused or held by
// another process is that of a file that may not be written.
Failure copy_make(TempCopy* copy, int directory, const char* path, bool replaces, int drive);

// Writes `count` bytes at `bytes` to the CREATED copy and sums what was
// written: the bytes written, as write() gives them, or minus the error
// number.
ssize_t copy_write(TempCopy* copy, const unsigned char* bytes, size_t count);

// CREATED to WRITTEN, with all of it written: opened afresh for its
// read-back, given what the file open at `old_fd` carries (-1: a new file,
// which keeps what its directory gave it; what cannot be given is named in
// `not_kept`), synced, and its writing descriptor closed (a duplicate
// keeps the lock).
Failure copy_finish(TempCopy* copy, int old_fd, NotKept* not_kept);

// WRITTEN to PROVEN, the last act before the rename: the copy's name still
// names the file written, which has no other name and holds as many bytes
// as were written, and read back from its start to its end through
// `buffer` (`size` bytes) it gives the sum of what was written. Its last
// call is the read-back's last read.
Failure copy_prove(TempCopy* copy, unsigned char* buffer, size_t size);

// PROVEN to COMMITTED: renames the copy to `target` in its directory as
// the next call after its proof (without `replace` never over an existing
// `target`; where the host cannot refuse that in the rename itself, at
// most three calls come before the one that puts the copy in place), then
// syncs the directory.
Failure copy_commit(TempCopy* copy, const char* target, bool replace);

// Ends a committed copy: its descriptors closed.
void copy_close(TempCopy* copy);

// Ends a copy that will not be put in place, REMOVED: empties it, so that
// no name of it keeps the settings (neither one that the host would not
// remove, in an append-only directory, nor one that another program gave
// it meanwhile), removes its own name if that still names it (the host
// removes only by name: a file that another program puts there between
// the look-up and the removal is removed in its place), traces what became
// of it, and closes its descriptors.
void copy_abandon(TempCopy* copy);

// Sums `length` bytes of the file open at `fd` from its start into `sum`,
// through `buffer` (`size` bytes); fewer when the file is shorter. A disk
// error is put to the handler of drive `drive`.
Failure copy_sum_file(int fd, uint64_t length, unsigned char* buffer, size_t size, int drive,
                      CopySum* sum);
