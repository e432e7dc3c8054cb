// The trace of what the layer does on the host, for the user who wants to
// know why a file was not found or could not be written: when TRELD_TRACE
// names a file, one line per service is appended to it. Each service makes
// one call here; with no trace file the call is one comparison.
#pragma once

#include "platform/host/drives.h"

#include <cerrno>

// The services that write a line of their own.
enum TraceService {
    TRACE_OPEN_READ,  // a file opened for reading
    TRACE_PROBE,      // a file opened for reading only to see that it opens
    TRACE_CREATE,     // the copy that will replace a file, created
    TRACE_EXEC,       // a program run and waited for
};

// The trace file's descriptor; -1 when there is none.
extern int trace_fd;
// Why the service under way fails where errno does not tell (a directory
// where a file was wanted, say); consumed by the service's line.
extern const char* trace_reason;
// The host call that failed, when the service makes more than one (the copy
// is opened, locked, checked, synced and renamed); consumed likewise.
extern const char* trace_call;

// Opens the file that TRELD_TRACE names and writes the start line: the drive
// table, the current directory and PATH. A name that cannot be used is
// reported once on standard error, and the program runs without a trace.
void trace_begin();

void trace_write_name(TraceService service, const char* dos_name, const HostName* name, bool ok,
                      int error);
void trace_write_exec(const char* dos_name, const HostName* name, int result, int error);
void trace_write_replace(const char* copy_path, const char* final_name, const char* target,
                         bool ok, int error);
void trace_write_drop(const char* copy_path);
void trace_write_scan(const char* directory, const char* wanted, size_t length, ScanResult found,
                      const char* spelling, int error);
void trace_write_critical(int error_code, int status_word, int action, bool returned_straight);
void trace_write_exit(int status);

// Notes why the service under way fails.
inline void trace_why(const char* reason)
{
    if (trace_fd >= 0)
        trace_reason = reason;
}

// Notes the host call `call` (its host name, "fsync") that has just failed
// in the service under way.
inline void trace_failed(const char* call)
{
    if (trace_fd >= 0)
        trace_call = call;
}

// The line of a service on DOS name `dos_name`, which `name` holds as
// translated (its path empty when it was not), and whether it succeeded.
inline void trace_name(TraceService service, const char* dos_name, const HostName* name, bool ok)
{
    if (trace_fd >= 0)
        trace_write_name(service, dos_name, name, ok, errno);
}

// The line of a program run: -1 when it could not be started, else its
// termination code.
inline void trace_exec(const char* dos_name, const HostName* name, int result)
{
    if (trace_fd >= 0)
        trace_write_exec(dos_name, name, result, errno);
}

// The line of a copy put in place of `final_name` (host file `target`, ""
// when it did not resolve), or not.
inline void trace_replace(const char* copy_path, const char* final_name, const char* target,
                          bool ok)
{
    if (trace_fd >= 0)
        trace_write_replace(copy_path, final_name, target, ok, errno);
}

// The line of a copy removed without being put in place.
inline void trace_drop(const char* copy_path)
{
    if (trace_fd >= 0)
        trace_write_drop(copy_path);
}

// The line of a directory scanned for `wanted` (`length` characters) without
// regard to case, and what it found: with SCAN_FOUND the host's `spelling`.
inline void trace_scan(const char* directory, const char* wanted, size_t length, ScanResult found,
                       const char* spelling)
{
    if (trace_fd >= 0)
        trace_write_scan(directory, wanted, length, found, spelling, errno);
}

// The line of a critical error and the handler's answer.
inline void trace_critical(int error_code, int status_word, int action, bool returned_straight)
{
    if (trace_fd >= 0)
        trace_write_critical(error_code, status_word, action, returned_straight);
}

inline void trace_exit(int status)
{
    if (trace_fd >= 0)
        trace_write_exit(status);
}
