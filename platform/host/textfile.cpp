// Text files: open, create, read and write through a handle's buffer with
// the DOS text-mode conversions, and close.
#include "platform/host/textfile.h"

#include "platform/host.h"
#include "platform/host/critical.h"
#include "platform/osdep.h"
#include "platform/host/place.h"
#include "platform/host/trace.h"
#include "platform/terminal/control.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DosFile file_pool[FILE_POOL_SIZE];

const int CONTROL_Z = 0x1A;

// Why the last open for reading failed, a DosError.
DosError last_open_error = DOS_ERROR_NONE;

// The DOS error code of a host failure, error number `error`.
DosError dos_error_of(int error)
{
    switch (error) {
    case ENOENT:
        return DOS_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return DOS_ERROR_PATH_NOT_FOUND;
    case ENODEV:  // A drive letter that names no drive.
        return DOS_ERROR_INVALID_DRIVE;
    case EMFILE:
    case ENFILE:
        return DOS_ERROR_TOO_MANY_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
        return DOS_ERROR_ACCESS_DENIED;
    case ERROR_NO_MEDIUM:
        return DOS_ERROR_DRIVE_NOT_READY;
    default:
        return DOS_ERROR_GENERAL_FAILURE;
    }
}

// An open that failed for `failure`, given back in `*failed`.
DosFile* open_failed(Failure failure, Failure* failed)
{
    last_open_error = dos_error_of(failure.error);
    *failed = failure;
    return nullptr;
}

}  // namespace

// ---- The handle table ----

DosFile* file_allocate(int fd, FileMode mode, int drive)
{
    for (DosFile& file : file_pool) {
        if (file.mode != FILE_FREE)
            continue;
        file.mode = mode;
        file.fd = fd;
        file.drive = drive;
        file.at_end = false;
        file.failed = false;
        file.write_error = 0;
        file.position = 0;
        file.length = 0;
        copy_clear(&file.copy);
        file.place.directory = -1;
        file.looked_up[0] = '\0';
        copy_sum_begin(&file.read);
        return &file;
    }
    close(fd);
    return nullptr;
}

// Every character read or written asks this, so it is a plain test of the
// handle rather than a search of the table.
bool file_is_open(const DosFile* file)
{
    return file != nullptr && file->mode != FILE_FREE;
}

void file_release(DosFile* file)
{
    if (file->place.directory >= 0)
        close(file->place.directory);
    file->place.directory = -1;
    file->mode = FILE_FREE;
    file->fd = -1;
}

int file_host_name(const char* dos_name, HostName* name)
{
    if (dos_name == nullptr)
        return EINVAL;
    if (int error = host_name_from_dos(dos_name, name))
        return error;
    return name->names_directory ? EISDIR : 0;
}

// ---- Opening ----

DosError dos_get_extended_error()
{
    return last_open_error;
}

// The status of open descriptor `fd`, a disk error reported to the handler.
// Returns 0, or the error number of the failure.
static int file_status(int fd, int drive, struct stat* info)
{
    int tries = 0;
    while (fstat(fd, info) != 0) {
        int error = errno;
        if (error != EINTR && !critical_retry(drive, error, false, &tries))
            return error;
    }
    return 0;
}

// Opens the file that the walk found at `place` for reading: in the
// directory the walk holds, spelled as that directory spells it, never
// through a link of its own, and only a regular file, which is refused
// before it is opened, as opening a device can act on it. O_NONBLOCK and
// O_NOCTTY keep a FIFO or a terminal that takes the name's place meanwhile
// from hanging the open or becoming the controlling terminal. A disk error
// is put to the critical-error handler, which may have the call made
// again. The descriptor in `*fd`, or the failure.
static Failure open_in_place(const HostPlace* place, int drive, int* fd)
{
    *fd = -1;
    if (!place->exists)
        return failure_of(ENOENT);
    if (!S_ISREG(place->info.st_mode))
        return refused("not a regular file");
    int tries = 0;
    int error = 0;
    while ((*fd = openat(place->directory, place->last,
                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
        error = errno;
        if (error != EINTR && !critical_retry(drive, error, false, &tries))
            break;
    }
    return *fd < 0 ? failure_of(error) : SUCCEEDED;
}

// The walk from the root decides whether the file is there, and the open is
// made in the directory that it holds, so that a directory renamed or
// replaced meanwhile cannot make the look-up and the open disagree; the
// descriptor is then checked to be the regular file that was looked at.
// The handle keeps the walk's place, for a rewrite of the file.
static DosFile* open_read(const char* dos_name, HostName& name, Failure* failed)
{
    if (int error = file_host_name(dos_name, &name))
        return open_failed(failure_of(error), failed);
    char looked_up[HOST_PATH_LIMIT];
    memcpy(looked_up, name.path, static_cast<size_t>(name.length) + 1);
    HostPlace place;
    if (int error = host_name_place(&name, PLACE_END_FILE, &place, false))
        return open_failed(failure_of(error), failed);
    int fd = -1;
    Failure failure = open_in_place(&place, name.drive, &fd);
    struct stat opened;
    if (failure.error == 0)
        failure = failure_of(file_status(fd, name.drive, &opened));
    if (failure.error == 0 && (!S_ISREG(opened.st_mode) || opened.st_dev != place.info.st_dev ||
                               opened.st_ino != place.info.st_ino))
        failure = failure_of(EACCES);  // Something else took the name's place meanwhile.
    if (failure.error != 0) {
        if (fd >= 0)
            close(fd);
        close(place.directory);
        return open_failed(failure, failed);
    }
    DosFile* file = file_allocate(fd, FILE_READ, name.drive);
    if (file == nullptr) {
        close(place.directory);
        return open_failed(NO_FREE_HANDLE, failed);
    }
    file->opened = opened;
    file->place = place;
    memcpy(file->looked_up, looked_up, static_cast<size_t>(name.length) + 1);
    return file;
}

// An open handle of the file that host path `looked_up` was translated
// from, or of a copy that will replace it, whose place is kept; null when
// there is none.
static const DosFile* reader_of(const char* looked_up)
{
    for (const DosFile& file : file_pool) {
        if (file.mode != FILE_FREE && file.place.directory >= 0 &&
            strcmp(file.looked_up, looked_up) == 0)
            return &file;
    }
    return nullptr;
}

void file_place_keep(DosFile* file, const HostPlace* place, const char* dos_name)
{
    HostName name;
    if (file_host_name(dos_name, &name) != 0)
        return;
    int directory = fcntl(place->directory, F_DUPFD_CLOEXEC, 0);
    if (directory < 0)
        return;
    file->place = *place;
    file->place.directory = directory;
    memcpy(file->looked_up, name.path, static_cast<size_t>(name.length) + 1);
}

// The place that `reader` keeps, for a rewrite of its file: its directory
// duplicated, the file looked at again there. 0, or the error number.
static int place_of_reader(const DosFile* reader, HostName* name, HostPlace* place)
{
    *place = reader->place;
    place->directory = fcntl(reader->place.directory, F_DUPFD_CLOEXEC, 0);
    if (place->directory < 0)
        return errno;
    memcpy(name->path, reader->place.spelled, static_cast<size_t>(name->length));
    place->exists = fstatat(place->directory, place->last, &place->info, AT_SYMLINK_NOFOLLOW) == 0;
    int error = place->exists || errno == ENOENT ? 0 : errno;
    if (error != 0) {
        close(place->directory);
        place->directory = -1;
    }
    return error;
}

int file_place_find(const char* dos_name, HostName* name, HostPlace* place, bool writing)
{
    place->directory = -1;
    place->path[0] = '\0';
    if (int error = file_host_name(dos_name, name))
        return error;
    if (const DosFile* reader = reader_of(name->path))
        return place_of_reader(reader, name, place);
    return host_name_place(name, PLACE_END_FILE, place, writing);
}

// An open for reading, traced as the service that it is for.
static DosFile* open_read_traced(const char* dos_name, TraceService service)
{
    HostName name;
    Failure failure = SUCCEEDED;
    DosFile* file = open_read(dos_name, name, &failure);
    trace_name(service, dos_name, &name, file != nullptr, failure);
    return file;
}

// Each read of the defaults and each rewrite begins with a file opened for
// reading. A terminating signal held back while the last rewrite ran, so
// that it completed or was given up whole, ends the process here, before
// another begins.
DosFile* dos_open_read(const char* dos_name)
{
    signals_let_through();
    return open_read_traced(dos_name, TRACE_OPEN_READ);
}

bool dos_probe(const char* dos_name)
{
    DosFile* file = open_read_traced(dos_name, TRACE_PROBE);
    if (file == nullptr)
        return false;
    dos_close(file);
    return true;
}

// ---- Reading and writing ----

static const unsigned char LINE_END[] = {'\r', '\n'};

static bool file_is_readable(const DosFile* file)
{
    return file_is_open(file) && file->mode == FILE_READ;
}

static bool file_is_writable(const DosFile* file)
{
    return file_is_open(file) && file->mode != FILE_READ;
}

// The number of the `count` bytes at `bytes` that come before the first
// `byte`; all of them when none is `byte`.
static size_t bytes_before(const unsigned char* bytes, size_t count, int byte)
{
    const void* found = memchr(bytes, byte, count);
    return found == nullptr ? count
                            : static_cast<size_t>(static_cast<const unsigned char*>(found) - bytes);
}

// Refills the buffer with the next block of text. A Ctrl-Z ends the text, so
// the buffer is cut there and nothing more is read. False once no text is left:
// at the end of the file, after a Ctrl-Z, or on a read error, which reads as
// the end and is remembered (EAGAIN too: a regular file never blocks).
static bool file_fill(DosFile* file)
{
    int tries = 0;
    while (!file->at_end) {
        ssize_t bytes = read(file->fd, file->buffer, sizeof file->buffer);
        if (bytes > 0) {
            size_t count = static_cast<size_t>(bytes);
            copy_sum_add(&file->read, file->buffer, count);
            file->position = 0;
            file->length = bytes_before(file->buffer, count, CONTROL_Z);
            file->at_end = file->length < count;
            if (file->length > 0)
                return true;
        } else if (bytes == 0) {
            file->at_end = true;
        } else if (errno != EINTR && !critical_retry(file->drive, errno, false, &tries)) {
            file->at_end = true;
            file->failed = true;
        }
    }
    return false;
}

bool dos_read_failed(const DosFile* file)
{
    return file_is_readable(file) && file->failed;
}

int dos_read_char(DosFile* file)
{
    if (!file_is_readable(file))
        return DOS_EOF;
    for (;;) {
        if (file->position == file->length && !file_fill(file))
            return DOS_EOF;
        int c = file->buffer[file->position++];
        if (c != '\r')
            return c;
    }
}

// Writes `count` bytes at `bytes` to the file, unless a write has failed
// before. 0, or the error number of the write that failed, this time or
// before.
static int file_write_out(DosFile* file, const unsigned char* bytes, size_t count)
{
    size_t done = 0;
    int tries = 0;
    while (!file->failed && done < count) {
        // A copy sums what is written to it.
        ssize_t written = file->mode == FILE_TEMPORARY
                              ? copy_write(&file->copy, bytes + done, count - done)
                              : write(file->fd, bytes + done, count - done);
        if (written < 0 && file->mode != FILE_TEMPORARY)
            written = -errno;
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        // A write that takes nothing has no error of its own; a full disk
        // is the likeliest cause, which a write fault stands for.
        int error = written < 0 ? static_cast<int>(-written) : EIO;
        if (written < 0 && (error == EINTR || critical_retry(file->drive, error, true, &tries)))
            continue;
        file->failed = true;
        file->write_error = error;
    }
    return file->write_error;
}

int file_flush(DosFile* file)
{
    int error = file_write_out(file, file->buffer, file->length);
    file->length = 0;
    return error;
}

// Puts `count` bytes into the write buffer, writing it out each time it is
// full. Once a write has failed the rest is dropped: the close reports the
// failure.
static void file_put(DosFile* file, const unsigned char* bytes, size_t count)
{
    // Half a buffer or more goes out from where it lies, after what is
    // buffered: copying it into the buffer would only add a pass over it.
    if (count >= sizeof file->buffer / 2) {
        if (file_flush(file) == 0)
            file_write_out(file, bytes, count);
        return;
    }
    // What fits goes straight in; once a write has failed it no longer
    // matters what the buffer holds, as the close reports the failure.
    if (count <= sizeof file->buffer - file->length) {
        memcpy(file->buffer + file->length, bytes, count);
        file->length += count;
        return;
    }
    while (count > 0 && !file->failed) {
        if (file->length == sizeof file->buffer && file_flush(file) != 0)
            return;
        size_t room = sizeof file->buffer - file->length;
        size_t piece = count < room ? count : room;
        memcpy(file->buffer + file->length, bytes, piece);
        file->length += piece;
        bytes += piece;
        count -= piece;
    }
}

void dos_write_char(DosFile* file, int c)
{
    if (!file_is_writable(file))
        return;
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n')
        file_put(file, LINE_END, sizeof LINE_END);
    else if (file->length < sizeof file->buffer)
        file->buffer[file->length++] = byte;
    else
        file_put(file, &byte, 1);
}

size_t dos_read_block(DosFile* file, const unsigned char** text)
{
    *text = nullptr;
    if (!file_is_readable(file) || (file->position == file->length && !file_fill(file)))
        return 0;
    *text = file->buffer + file->position;
    return file->length - file->position;
}

void dos_read_advance(DosFile* file, size_t count)
{
    if (!file_is_readable(file))
        return;
    size_t left = file->length - file->position;
    file->position += count < left ? count : left;
}

void dos_write_text(DosFile* file, const unsigned char* text, size_t count)
{
    if (count > 0 && file_is_writable(file))
        file_put(file, text, count);
}

// One copy into the buffer while it has room for the line and its CR LF.
void dos_write_line(DosFile* file, const unsigned char* text, size_t count)
{
    if (!file_is_writable(file))
        return;
    if (count + sizeof LINE_END > sizeof file->buffer - file->length) {
        file_put(file, text, count);
        file_put(file, LINE_END, sizeof LINE_END);
        return;
    }
    unsigned char* to = file->buffer + file->length;
    memcpy(to, text, count);
    memcpy(to + count, LINE_END, sizeof LINE_END);
    file->length += count + sizeof LINE_END;
}

size_t dos_write_room(DosFile* file, unsigned char** room)
{
    *room = nullptr;
    if (!file_is_writable(file) || file->failed)
        return 0;
    *room = file->buffer + file->length;
    return sizeof file->buffer - file->length;
}

void dos_write_advance(DosFile* file, size_t count)
{
    if (!file_is_writable(file))
        return;
    size_t room = sizeof file->buffer - file->length;
    file->length += count < room ? count : room;
}

// The most bytes one step of dos_write_lf_text stores: eight, and nine
// more from the place of a line feed, at most the eighth.
const size_t LF_STEP_STORES = 17;

// 0x80 in each byte of `word` that is a line feed, 0 in every other. Exact:
// no borrow runs from one byte into the next.
static uint64_t feed_flags(uint64_t word)
{
    const uint64_t ones = 0x0101010101010101u;
    const uint64_t low7 = ones * 0x7F;
    uint64_t x = word ^ (ones * '\n');
    return ~(((x & low7) + low7) | x | low7);
}

// The number of bytes of a word, as they lie in memory, before the first
// one flagged in `flags` (not 0), and the word's bytes from the `skip`th on,
// moved to its start.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
static size_t bytes_before(uint64_t flags)
{
    return static_cast<size_t>(__builtin_clzll(flags)) / 8;
}
static uint64_t bytes_from(uint64_t word, size_t skip)
{
    return word << (8 * skip);
}
#else
static size_t bytes_before(uint64_t flags)
{
    return static_cast<size_t>(__builtin_ctzll(flags)) / 8;
}
static uint64_t bytes_from(uint64_t word, size_t skip)
{
    return word >> (8 * skip);
}
#endif

// Eight bytes of the text a step: they are stored as they are and, when one
// of them is a line feed, a CR over it and the bytes from it on again one
// place further, so that a step with one line feed or none has no branch of
// its own; one with more goes a byte at a time. What a step stores past the
// bytes it keeps, the next one stores over. The last bytes of the buffer
// are filled one at a time, so that it goes out whole.
void dos_write_lf_text(DosFile* file, const unsigned char* text, size_t count)
{
    if (!file_is_writable(file))
        return;
    const unsigned char* end = text + count;
    while (end - text >= 8 && !file->failed) {
        if (sizeof file->buffer - file->length < LF_STEP_STORES) {
            for (const unsigned char* stop = text + 8; text < stop; ++text)
                dos_write_char(file, *text);
            continue;
        }
        unsigned char* to = file->buffer + file->length;
        const unsigned char* last_to = file->buffer + sizeof file->buffer - LF_STEP_STORES;
        for (const unsigned char* last = end - 8; text <= last && to <= last_to; text += 8) {
            uint64_t word;
            memcpy(&word, text, sizeof word);
            memcpy(to, &word, sizeof word);
            uint64_t flags = feed_flags(word);
            if ((flags & (flags - 1)) != 0) {
                for (size_t i = 0; i < 8; ++i) {
                    if (text[i] == '\n')
                        *to++ = '\r';
                    *to++ = text[i];
                }
                continue;
            }
            size_t before = flags == 0 ? 8 : bytes_before(flags);
            uint64_t rest = bytes_from(word, before & 7);
            to[before] = '\r';
            memcpy(to + before + 1, &rest, sizeof rest);
            to += 8 + (flags != 0);
        }
        file->length = static_cast<size_t>(to - file->buffer);
    }
    for (; text < end; ++text)
        dos_write_char(file, *text);
}

// ---- Closing ----

int dos_close(DosFile* file)
{
    if (!file_is_open(file))
        return -1;
    // A copy closed without being committed is not left behind.
    if (file->mode == FILE_TEMPORARY) {
        copy_abandon(&file->copy);
        file_release(file);
        return -1;
    }
    int result = 0;
    if (file->mode == FILE_WRITE && file_flush(file) != 0)
        result = -1;
    if (close(file->fd) != 0) {
        critical_report(file->drive, errno, file->mode == FILE_WRITE);
        result = -1;
    }
    file_release(file);
    return result;
}
