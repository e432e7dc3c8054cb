// The trace of what the layer does on the host: the file that TRELD_TRACE
// names gets one line per service, each line one write, so that runs sharing
// the file interleave whole lines.
//
// A line is "HH:MM:SS.uuuuuu treld-start[PID] SERVICE ...". Names stand in
// double quotes, every byte outside printable ASCII and every '"' and '%' in
// them as %XX, so that a line is one line and never acts on a terminal.
#include "platform/host/trace.h"

#include "platform/host.h"
#include "platform/host/place.h"
#include "platform/number.h"
#include "platform/refusal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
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

// One line on standard error saying why the name cannot be used, written as
// a start-up refusal is, so that a long name loses its start. The reason goes
// into the line buffer before the name, so that a name longer than the
// buffer can only cut itself.
void refuse(const char* value, const char* why, int error)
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

// Whether `name`, the last component of the trace's name, is one that a
// rewrite writes: the trace would then add its lines to the settings, or
// be removed as a leftover copy.
bool rewritten_name(const char* name)
{
    return dos_names_equal(name, DEFINITION_FILE_NAME) || dos_names_equal(name, REWRITE_COPY_NAME);
}

// Opens the trace's last component `place->last` in the directory that the
// walk holds, never through a link; made by this call when it is not there,
// or opened as it is when another run (sharing the trace) made it first.
// The descriptor, or minus the error number.
int trace_open_in(const HostPlace* place)
{
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (!place->exists) {
        int fd = openat(place->directory, place->last, flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd >= 0 ? fd : -errno;
    }
    int fd = openat(place->directory, place->last, flags);
    return fd >= 0 ? fd : -errno;
}

// Why the trace file open at `fd`, which the walk found as `place` says,
// cannot take the trace; null when it can. Root too keeps to another
// user's file, whose owner chose what it is.
const char* trace_file_refused(int fd, const HostPlace* place)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return "not a regular file";
    if (place->exists && (info.st_dev != place->info.st_dev || info.st_ino != place->info.st_ino))
        return "replaced while it was opened";
    if (info.st_uid != geteuid())
        return "a file that belongs to another user";
    if (info.st_nlink != 1)
        return "a file with other names (hard links)";
    return nullptr;
}

// Opens the trace file: appended to, never emptied. Its directories are
// walked from the root as the names of a drive are, a symbolic link on the
// way followed only when it belongs to the user or to root; a link at the
// file itself is not followed. Only a regular file of the user's own with
// no other name, and none of a name that a rewrite writes, so that the
// name can neither reach a terminal nor write to another file, another
// user's or the settings.
int trace_open(const char* value)
{
    if (value[0] != '/') {
        refuse(value, "not an absolute file name", 0);
        return -1;
    }
    HostPlace place;
    int error = host_place_walk(value, PLACE_SPELLED_AS_HOST, PLACE_END_NO_LINK, &place);
    if (error != 0) {
        refuse(value, place.foreign_link ? "another user's symbolic link on the way" : place.why,
               error);
        return -1;
    }
    const char* why = nullptr;
    if (rewritten_name(place.last))
        why = "a name that a rewrite writes";
    else if (place.exists && S_ISLNK(place.info.st_mode))
        why = "a symbolic link, which is not followed";
    int fd = why != nullptr ? -1 : trace_open_in(&place);
    close(place.directory);
    if (why == nullptr && fd < 0) {
        refuse(value, nullptr, -fd);
        return -1;
    }
    if (why == nullptr)
        why = trace_file_refused(fd, &place);
    // The standard handles stay what they are even when one was closed.
    if (why == nullptr && fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
        if (fd < 0)
            why = "no descriptor above the standard handles";
    }
    if (why != nullptr) {
        if (fd >= 0)
            close(fd);
        refuse(value, why, 0);
        return -1;
    }
    return fd;
}

// Whether `value` turns the trace off, as an empty value, "0" and "false"
// in any case do.
bool trace_off(const char* value)
{
    if (value == nullptr || value[0] == '\0' || strcmp(value, "0") == 0)
        return true;
    const char* off = "false";
    while (*off != '\0' && (*value | 0x20) == *off) {
        ++value;
        ++off;
    }
    return *off == '\0' && *value == '\0';
}

}  // namespace

void trace_begin()
{
    const char* value = getenv("TRELD_TRACE");
    if (trace_off(value))
        return;
    trace_fd = trace_open(value);
    if (trace_fd < 0)
        return;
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
