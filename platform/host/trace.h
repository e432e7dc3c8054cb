// The trace of what the layer does on the host, for the user who wants to
// know why a file was not found or could not be written: when TRELD_TRACE
// names a file, one line per service is appended to it. Each service makes
// one call here; with no trace file the call is one comparison. The trace
// is told plain names, paths and error numbers, so that every service may
// call it, and its lines call none: only its opening, which stands apart,
// walks to the file, as the names of the drives are walked.
#pragma once

#include "platform/host/failure.h"

#include <cstddef>

// The services that write a line of their own.
enum TraceService {
    TRACE_OPEN_READ,  // a file opened for reading
    TRACE_PROBE,      // a file opened for reading only to see that it opens
    TRACE_CREATE,     // the copy that will replace a file, created
    TRACE_EXEC,       // a program run and waited for
};

// A DOS name as a line tells it: the host path that it was translated into,
// or why it has none.
struct TraceName {
    const char* dos_name;    // null: the service was given no name
    const char* host_path;   // "" when the name has no host path
    char drive;              // the letter of the drive that the name names
    const char* drive_root;  // that drive's root; null when the drive is not mapped
    bool drive_ready;        // that root is a directory
    const char* drive_refused;  // why the walk to that root refused it; null: it did not
    bool names_directory;    // the name ends in a separator: it cannot name a file
    const char* refused;     // why the walk of the name refused what it found; null: it did not
    int verified;            // once a miss has re-spelled the name, the leading
                             //   characters of host_path known to be spelled as
                             //   on the host; else -1
};

// One mapped drive on the start line.
struct TraceDrive {
    char letter;       // its letter
    const char* root;  // its host directory
    bool ready;        // the directory is there
    const char* refused;  // why the walk to it refused it; null: it did not
};

// The trace file's descriptor; -1 when there is none.
extern int trace_fd;

// Opens the file that TRELD_TRACE names (platform/host/trace_file.cpp). A
// name that cannot be used is reported once on standard error, and the
// program runs without a trace.
void trace_begin();

// Takes descriptor `fd` as the trace file, its lines then saying this
// process's id.
void trace_take(int fd);

// One line on standard error saying why `value`, as TRELD_TRACE gives it,
// cannot name the trace: `why`, or else error number `error`. Written as a
// start-up refusal is, the name escaped as in a line, so that a long name
// loses its start and a name never acts on a terminal.
void trace_refuse(const char* value, const char* why, int error);

// The start line: the `count` mapped drives, the current directory and PATH
// as the program sees them, and whether DOS_PATH gave PATH.
void trace_write_start(const TraceDrive* drives, int count, const char* current_directory,
                       const char* path, bool from_dos_path);
// A service's line tells why it failed from its `failure`: the reason, or
// else the host call and its error.
void trace_write_name(TraceService service, const TraceName* name, bool ok, Failure failure);
void trace_write_exec(const TraceName* name, int result, int error);
void trace_write_replace(const char* copy_path, const TraceName* final_name, bool ok,
                         Failure failure);
// What became of a copy that was not put in place.
enum TraceDrop {
    TRACE_DROP_REMOVED,  // its name removed
    TRACE_DROP_LEFT,     // its name names another program's file now, left as it is
    TRACE_DROP_EMPTIED,  // the directory lets no name go (append-only): emptied
};

void trace_write_drop(const char* copy_path, TraceDrop outcome);
void trace_write_not_kept(const char* path, const char* what, const char* name);
void trace_write_scan(const char* directory, const char* wanted, size_t length, bool read_whole,
                      const char* spelling, int error);
void trace_write_critical(const char* kind, char drive, int error_code, int status_word,
                          const char* answer);
void trace_write_exit(int status);

// The line of a copy that was not put in place, and what became of it.
inline void trace_drop(const char* copy_path, TraceDrop outcome)
{
    if (trace_fd >= 0)
        trace_write_drop(copy_path, outcome);
}

// The line of what the file at host path `path`, just replaced, did not
// keep: `what` in words and, when it has one, the `name` of what it was.
inline void trace_not_kept(const char* path, const char* what, const char* name)
{
    if (trace_fd >= 0)
        trace_write_not_kept(path, what, name);
}

// The line of a directory scanned for `wanted` (`length` characters) without
// regard to case: whether it was read to its end (else `error` says why)
// and, when an entry matched, the host's `spelling` (null: none matched).
inline void trace_scan(const char* directory, const char* wanted, size_t length, bool read_whole,
                       const char* spelling, int error)
{
    if (trace_fd >= 0)
        trace_write_scan(directory, wanted, length, read_whole, spelling, error);
}

// The line of a critical error: its `kind` in words, the letter of its
// drive ('\0' when it is not a disk error), its code and status word, and
// the handler's `answer` in words.
inline void trace_critical(const char* kind, char drive, int error_code, int status_word,
                           const char* answer)
{
    if (trace_fd >= 0)
        trace_write_critical(kind, drive, error_code, status_word, answer);
}

inline void trace_exit(int status)
{
    if (trace_fd >= 0)
        trace_write_exit(status);
}
