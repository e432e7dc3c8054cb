// The opening of the trace file that TRELD_TRACE names: its directories
// walked from the root as the names of a drive are, the file itself kept to
// one that can take the trace and nothing else.
#include "platform/host/trace.h"

#include "platform/host.h"
#include "platform/host/place.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
        trace_refuse(value, "not an absolute file name", 0);
        return -1;
    }
    HostPlace place;
    int error = host_place_walk(value, PLACE_SPELLED_AS_HOST, PLACE_END_NO_LINK, &place);
    if (error != 0) {
        trace_refuse(value, place.foreign_link ? "another user's symbolic link on the way" : place.why,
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
        trace_refuse(value, nullptr, -fd);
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
        trace_refuse(value, why, 0);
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
    int fd = trace_open(value);
    if (fd >= 0)
        trace_take(fd);
}
