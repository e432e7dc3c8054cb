// A shim for LD_PRELOAD that makes every read and write of the program
// short: each call moves at most TRELD_SHORT_IO bytes (unset or 0: no
// limit), as a pipe, a network file system or a signal may make them.
//
// The shim stands in for the C library's symbols by their own names, each
// with the offset type of its own interface (pread with off_t, pread64 with
// off64_t), so it is built without the large-file names that the rest of
// the build asks for: with them, pread would itself be named pread64.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The C library's own definition of `name`, which this one stands before.
void* next_definition(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

size_t short_count(size_t count)
{
    static long limit = -1;
    if (limit < 0) {
        const char* value = getenv("TRELD_SHORT_IO");
        limit = value != nullptr ? std::atol(value) : 0;
    }
    return limit > 0 && count > static_cast<size_t>(limit) ? static_cast<size_t>(limit) : count;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count)
{
    static ssize_t (*real)(int, void*, size_t);
    if (real == nullptr)
        real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(next_definition("read"));
    return real(fd, buffer, short_count(count));
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (real == nullptr)
        real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(next_definition("write"));
    return real(fd, buffer, short_count(count));
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (real == nullptr)
        real = reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(next_definition("pread"));
    return real(fd, buffer, short_count(count), offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off64_t);
    if (real == nullptr)
        real = reinterpret_cast<ssize_t (*)(int, void*, size_t, off64_t)>(next_definition("pread64"));
    return real(fd, buffer, short_count(count), offset);
}

}  // extern "C"
