// The trace of what the layer does on the host: the file that TRELD_TRACE
// names gets one line per service, each line one write, so that runs sharing
// the file interleave whole lines.
//
// A line is "HH:MM:SS.uuuuuu treld-start[PID] SERVICE ...". Names stand in
// double quotes, every byte outside printable ASCII and every '"' and '%' in
// them as %XX, so that a line is one line and never acts on a terminal.
#include "platform/host/trace.h"

#include "platform/number.h"
#include "platform/refusal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

int trace_fd = -1;

namespace {

enum {
    // Room for the longest names the layer handles, each byte written as
    // %XX, and more; a longer line is cut and ends in "...".
    LINE_SIZE = 65536,
    CUT_MARK_ROOM = 5,  // "...", the line feed and the terminator
};

// Tables of characters rather than of pointers, so that loading the
// program has nothing to relocate in them.
const char SERVICE_NAMES[][12] = {"open-read", "probe", "create", "exec"};

char line[LINE_SIZE];
size_t line_length;
bool line_cut;
int trace_pid;

// The host's names of the errors that its calls give here.
struct ErrorName {
    int number;
    char name[14];
};

const ErrorName ERROR_NAMES[] = {
    {EPERM, "EPERM"}, {ENOENT, "ENOENT"}, {EINTR, "EINTR"}, {EIO, "EIO"}, {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"}, {ENOEXEC, "ENOEXEC"}, {EBADF, "EBADF"}, {ECHILD, "ECHILD"},
    {EAGAIN, "EAGAIN"}, {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"}, {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"}, {EEXIST, "EEXIST"}, {EXDEV, "EXDEV"}, {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"}, {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"}, {ETXTBSY, "ETXTBSY"}, {EFBIG, "EFBIG"}, {ENOSPC, "ENOSPC"},
    {EROFS, "EROFS"}, {EMLINK, "EMLINK"}, {ENAMETOOLONG, "ENAMETOOLONG"}, {ENOSYS, "ENOSYS"},
    {ENOTEMPTY, "ENOTEMPTY"}, {ELOOP, "ELOOP"}, {EOVERFLOW, "EOVERFLOW"}, {EDQUOT, "EDQUOT"},
    {ESTALE, "ESTALE"}, {EOPNOTSUPP, "EOPNOTSUPP"},
#ifdef ENOMEDIUM
    {ENOMEDIUM, "ENOMEDIUM"},
#endif
};

// ---- Building a line ----

void put_bytes(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (line_length >= LINE_SIZE - CUT_MARK_ROOM) {
            line_cut = true;
            return;
        }
        line[line_length++] = bytes[i];
    }
}

void put(const char* text)
{
    put_bytes(text, strlen(text));
}

static void put_digits(unsigned long number, unsigned base, int width)
{
    char digits[NUMBER_TEXT_MAX];
    put_bytes(digits, format_number(digits, number, base, width));
}

void put_number(long number)
{
    if (number < 0)
        put("-");
    put_digits(number < 0 ? 0UL - static_cast<unsigned long>(number)
                          : static_cast<unsigned long>(number),
               10, 1);
}

void put_hex(int number, int width)
{
    put("0x");
    put_digits(static_cast<unsigned>(number), 16, width);
}

// The bytes of a name, each outside printable ASCII and each '"' and '%' as
// %XX.
void put_escaped(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '%') {
            put_bytes(&bytes[i], 1);
            continue;
        }
        put("%");
        put_digits(c, 16, 2);
    }
}

void put_quoted_bytes(const char* bytes, size_t count)
{
    put("\"");
    put_escaped(bytes, count);
    put("\"");
}

void put_quoted(const char* text)
{
    put_quoted_bytes(text, strlen(text));
}

// The host's name and text of an error: "EACCES Permission denied".
void put_error(int error)
{
    const char* name = nullptr;
    for (const ErrorName& entry : ERROR_NAMES) {
        if (entry.number == error)
            name = entry.name;
    }
    if (name != nullptr) {
        put(name);
    } else {
        put("error ");
        put_number(error);
    }
    put(" ");
    put(strerror(error));
}

// The error of the call that failed, after that call's name when the service
// made more than one: "fsync: EIO Input/output error".
void put_call_error(Failure failure)
{
    if (failure.call != nullptr) {
        put(failure.call);
        put(": ");
    }
    put_error(failure.error);
}

void put_drive(char letter)
{
    char name[3] = {letter, ':', '\0'};
    put(name);
}

void line_begin(const char* service)
{
    line_length = 0;
    line_cut = false;
    struct timespec now;
    struct tm local;
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &local);
    put_digits(static_cast<unsigned long>(local.tm_hour), 10, 2);
    put(":");
    put_digits(static_cast<unsigned long>(local.tm_min), 10, 2);
    put(":");
    put_digits(static_cast<unsigned long>(local.tm_sec), 10, 2);
    put(".");
    put_digits(static_cast<unsigned long>(now.tv_nsec / 1000), 10, 6);
    put(" ");
    put("treld-start[");
    put_number(trace_pid);
    put("] ");
    put(service);
}

// Writes the line in one call. A trace that cannot be written ends quietly:
// standard error is the screen by now.
void line_end()
{
    if (line_cut)
        put_bytes("...", 3);
    line[line_length++] = '\n';
    if (write(trace_fd, line, line_length) != static_cast<ssize_t>(line_length)) {
        close(trace_fd);
        trace_fd = -1;
    }
}

// ---- What a line says ----

// Why a DOS name has no host path.
void put_unresolved(const TraceName* name, int error)
{
    put("no host path: ");
    if (name->drive_root == nullptr) {
        put("drive ");
        put_drive(name->drive);
        put(" is not mapped (DOS_DRIVE_");
        char letter[2] = {name->drive, '\0'};
        put(letter);
        put(" is not set)");
    } else if (!name->drive_ready) {
        put("drive ");
        put_drive(name->drive);
        put(" is not ready (");
        put_quoted(name->drive_root);
        if (name->drive_refused != nullptr) {
            put(": ");
            put(name->drive_refused);
        } else {
            put(" is not a directory");
        }
        put(")");
    } else {
        put_error(error);
    }
}

// For a name that does not exist: its first component that matched no
// entry in any spelling, and the directory that lacks it.
void put_missing(const TraceName* name)
{
    const char* path = name->host_path;
    int length = static_cast<int>(strlen(path));
    int start = name->verified;
    if (start < 0 || start >= length || path[start] != '/')
        return;
    int end = start + 1;
    while (end < length && path[end] != '/')
        ++end;
    put(" (no ");
    put_quoted_bytes(path + start + 1, static_cast<size_t>(end - start - 1));
    put(" in ");
    if (start == 0)
        put_quoted("/");
    else
        put_quoted_bytes(path, static_cast<size_t>(start));
    put(")");
}

// Why a service on a translated name failed: what the failure says, else
// what the walk of the name refused.
void put_failure(const TraceName* name, Failure failure)
{
    if (name->names_directory) {
        put("the name ends in a separator: a directory, not a file");
    } else if (failure.reason != nullptr) {
        put(failure.reason);
    } else if (name->refused != nullptr) {
        put(name->refused);
    } else {
        put_call_error(failure);
        if (failure.error == ENOENT)
            put_missing(name);
    }
}

void put_outcome(const TraceName* name, bool ok, Failure failure)
{
    if (ok)
        put("ok");
    else
        put_failure(name, failure);
}

// " DOS-NAME -> HOST-PATH: " or " DOS-NAME: no host path: WHY"; whether
// the name has a host path.
bool put_name(const TraceName* name, int error)
{
    put(" ");
    put_quoted(name->dos_name);
    if (name->host_path[0] == '\0') {
        put(": ");
        put_unresolved(name, error);
        return false;
    }
    put(" -> ");
    put_quoted(name->host_path);
    put(": ");
    return true;
}

}  // namespace

// The reason goes into the line buffer before the name, so that a name
// longer than the buffer can only cut itself.
void trace_refuse(const char* value, const char* why, int error)
{
    line_length = 0;
    line_cut = false;
    put("\": ");
    if (why != nullptr)
        put(why);
    else
        put_error(error);
    line[line_length++] = '\0';
    size_t name_start = line_length;
    put_escaped(value, strlen(value));
    line[line_length] = '\0';
    refusal_write("TRELD_TRACE \"", line + name_start, line);
}

void trace_take(int fd)
{
    trace_fd = fd;
    trace_pid = static_cast<int>(getpid());
}

void trace_write_start(const TraceDrive* drives, int count, const char* current_directory,
                       const char* path, bool from_dos_path)
{
    line_begin("start");
    put(" drives");
    const char* separator = " ";
    for (int i = 0; i < count; ++i) {
        put(separator);
        put_drive(drives[i].letter);
        put(" ");
        put_quoted(drives[i].root);
        if (!drives[i].ready)
            put(" not ready");
        if (drives[i].refused != nullptr) {
            put(" (");
            put(drives[i].refused);
            put(")");
        }
        separator = ", ";
    }
    put("; current directory ");
    put_quoted(current_directory);
    put("; PATH ");
    put_quoted(path);
    put(from_dos_path ? " (DOS_PATH)" : " (host PATH)");
    line_end();
}

void trace_write_name(TraceService service, const TraceName* name, bool ok, Failure failure)
{
    line_begin(SERVICE_NAMES[service]);
    if (name->dos_name == nullptr)
        put(" (no name): fails");
    else if (put_name(name, failure.error))
        put_outcome(name, ok, failure);
    line_end();
}

void trace_write_exec(const TraceName* name, int result, int error)
{
    line_begin(SERVICE_NAMES[TRACE_EXEC]);
    if (name->dos_name == nullptr) {
        put(" (no name): fails");
    } else if (put_name(name, error)) {
        int kind = result >> 8;
        if (result == -1) {
            put_failure(name, failure_of(error));
        } else if (kind == 0) {
            put("ended with exit code ");
            put_number(result & 0xFF);
        } else if (kind == 1) {
            put("ended by Ctrl-C");
        } else {
            put("ended by signal ");
            put_number(result & 0xFF);
        }
    }
    line_end();
}

void trace_write_replace(const char* copy_path, const TraceName* final_name, bool ok,
                         Failure failure)
{
    line_begin("rename");
    put(" ");
    put_quoted(copy_path);
    put(" to ");
    put_quoted(final_name->dos_name != nullptr ? final_name->dos_name : "");
    if (final_name->dos_name == nullptr || final_name->host_path[0] == '\0') {
        put(": ");
        if (final_name->dos_name == nullptr)
            put("no name");
        else
            put_unresolved(final_name, failure.error);
    } else {
        put(" -> ");
        put_quoted(final_name->host_path);
        put(": ");
        if (ok)
            put("ok");
        else if (failure.reason != nullptr)
            put(failure.reason);
        else if (final_name->refused != nullptr)
            put(final_name->refused);
        else
            put_call_error(failure);
    }
    line_end();
}

void trace_write_drop(const char* copy_path, TraceDrop outcome)
{
    static const char* const OUTCOMES[] = {
        "removed",
        "its name now names another file, left as it is",
        "the host would not remove it (an append-only directory), so it was emptied",
    };
    line_begin("drop-copy");
    put(" ");
    put_quoted(copy_path);
    put(": not put in place, ");
    put(OUTCOMES[outcome]);
    line_end();
}

void trace_write_not_kept(const char* path, const char* what, const char* name)
{
    line_begin("not-kept");
    put(" ");
    put_quoted(path);
    put(": ");
    put(what);
    if (name != nullptr) {
        put(" ");
        put_quoted(name);
    }
    line_end();
}

void trace_write_scan(const char* directory, const char* wanted, size_t length, bool read_whole,
                      const char* spelling, int error)
{
    line_begin("scan");
    put(" ");
    put_quoted(directory);
    put(" for ");
    put_quoted_bytes(wanted, length);
    put(": ");
    if (!read_whole)
        put_error(error);
    else if (spelling != nullptr)
        put_quoted_bytes(spelling, length);
    else
        put("no match");
    line_end();
}

void trace_write_critical(const char* kind, char drive, int error_code, int status_word,
                          const char* answer)
{
    line_begin("critical-error ");
    put(kind);
    if (drive == '\0') {
        put(", not a disk error");
    } else {
        put(" on drive ");
        put_drive(drive);
    }
    put(" (code ");
    put_hex(error_code & 0xFF, 2);
    put(", status ");
    put_hex(status_word & 0xFFFF, 4);
    put("): the handler ");
    put(answer);
    line_end();
}

void trace_write_exit(int status)
{
    line_begin("exit");
    put(" status ");
    put_number(status);
    line_end();
}
