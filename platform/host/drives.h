// The drive table and the translation between DOS names and host paths, as
// the file, environment and process services of the layer use them.
#pragma once

#include "platform/host.h"
#include "platform/host/place.h"
#include "platform/host/trace.h"

#include <cstddef>

enum {
    DRIVE_COUNT = 26,
};

// A DOS name translated into a host path.
struct HostName {
    char path[HOST_PATH_LIMIT];  // The host path, no trailing '/' except for "/".
    int length;                  // Characters in path.
    int drive;                   // Drive of the name, 0 = A.
    int verified;                // Where the walk found the path lacking a component in
                                 //   every spelling: the index of the '/' before it; else
                                 //   its length.
    bool names_directory;        // The name ended in a separator: it cannot name a file.
    bool folded;                 // The walk has looked for it in every spelling: a second
                                 //   look finds no more.
    const char* refused;         // Why the last walk of it refused what it found; null:
                                 //   it did not.
};

// Translates `dos_name` into `name`, spelled as given. Returns 0, or the
// error number: ENODEV for an unmapped drive, ENAMETOOLONG for a path too
// long for the host, ENOENT for a drive that stays not ready once the
// critical-error handler has been asked.
int host_name_from_dos(const char* dos_name, HostName* name);

// Both calls below first call platform_hooks.before_host_call
// (platform/hooks.h), as a file operation may take a while.

// Where `name` leads: its path walked from the root, each component
// matched without regard to case, every symbolic link on the way followed
// only when it belongs to the user or to root (platform/host/place.h says
// how `end` is taken). `name` takes the spelling found. A disk error is
// reported to the critical-error handler, which may have the walk made
// again; a name missing because its drive's directory has gone waits for
// the drive as a drive that is not ready. 0 with place->directory open,
// or the error number.
int host_name_place(HostName* name, PlaceEnd end, HostPlace* place, bool writing);

// A host call on a path: 0 or more on success, or minus the error number.
typedef int (*HostCall)(const char* path, void* context);

// Runs `call` on the exact spelling of `name`; when that finds no such file,
// takes the spelling that host_name_place finds and, if the name then
// exists, runs `call` again. A disk error is
// reported to the critical-error handler, which may have the call retried.
// Returns what the last call returned: 0 or more, or minus the error number.
int host_name_call(HostName* name, HostCall call, void* context, bool writing);

// Writes the DOS name of the absolute host directory `host` (`length`
// characters) into `out`: its drive, a colon and the path below the drive's
// root with '\' separators. Returns its length, or minus the error number:
// ENOENT when `host` is not absolute or leads nowhere, ENODEV when the
// directory lies under no mapped drive, ENAMETOOLONG when it or its name does
// not fit (the name in `size` bytes).
int host_directory_to_dos(const char* host, size_t length, char* out, size_t size);

// Copies the directory part of host path `path` (everything before its last
// '/'; "/" for a name in the root, "." for a name without '/') into `out` of
// HOST_PATH_LIMIT bytes.
void host_path_directory(const char* path, char* out);

// What the trace tells of a drive.
enum DriveState {
    DRIVE_UNMAPPED,
    DRIVE_NOT_READY,  // mapped to a host directory that is not there
    DRIVE_READY,
};

// The state of drive `number` (0 = A) and, when it is mapped, its root and
// why the walk to it refused it (null: it did not; a root that is not there
// is not ready for want of it).
DriveState drive_state(int number, const char** root, const char** refused);

// The current drive (0 = A); *below is the current directory below its
// root, "" or "/a/b".
int drive_current(const char** below);

// Drive table and current directory. As a step of dos_start_up it answers
// as that service does: 0, or -1 after writing one line on standard error
// when the current directory lies under no mapped drive.
int drives_begin();

// ---- What the trace is told of a name ----

// DOS name `dos_name` (null: none) as the trace tells it, with `host_path`
// the host path it was translated into ("" when it was not): when there is
// none, its drive's state says why.
TraceName drive_trace_path(const char* dos_name, const char* host_path);

// The same for a name translated into `name` (its path empty when it was
// not), with what the translation found on the way.
TraceName drive_trace_name(const char* dos_name, const HostName* name);

// The line of a service on DOS name `dos_name`, which `name` holds as
// translated: whether it succeeded, and else its failure.
inline void trace_name(TraceService service, const char* dos_name, const HostName* name, bool ok,
                       Failure failure)
{
    if (trace_fd >= 0) {
        TraceName told = drive_trace_name(dos_name, name);
        trace_write_name(service, &told, ok, failure);
    }
}

// The line of a program run: `result` -1 when it could not be started (then
// `error` says why), else its termination code.
inline void trace_exec(const char* dos_name, const HostName* name, int result, int error)
{
    if (trace_fd >= 0) {
        TraceName told = drive_trace_name(dos_name, name);
        trace_write_exec(&told, result, error);
    }
}

// The line of a copy put in place of `final_name` (host file `target`, ""
// when it did not resolve), or not, for `failure`.
inline void trace_replace(const char* copy_path, const char* final_name, const char* target,
                          bool ok, Failure failure)
{
    if (trace_fd >= 0) {
        TraceName told = drive_trace_path(final_name, target);
        trace_write_replace(copy_path, &told, ok, failure);
    }
}
