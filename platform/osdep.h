// The few host calls whose best form is Linux's own. osdep_linux.cpp gives
// them with Linux's calls, osdep_portable.cpp with POSIX alone; the build
// takes the first on Linux unless TRELD_PORTABLE asks for the second.
#pragma once

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

// The errno value of a drive that holds no medium (a card reader without its
// card, say), where the host has one; -1, which no call gives, elsewhere.
#ifdef ENOMEDIUM
constexpr int ERROR_NO_MEDIUM = ENOMEDIUM;
#else
constexpr int ERROR_NO_MEDIUM = -1;
#endif

// Opens a pipe whose two ends are closed on exec. 0, or -1 with errno set.
int osdep_pipe_cloexec(int fds[2]);

// Renames `from` to `to`, both names in the directory open at `directory`
// (AT_FDCWD: host paths), unless `to` exists: never replaces anything. 0, or
// -1 with errno set (EEXIST when `to` exists).
int osdep_rename_no_replace(int directory, const char* from, const char* to);

// The same made of a hard link and an unlink, for a host or a file system
// that cannot refuse in the rename itself: the link refuses an existing `to`
// as the rename would, and a file system without hard links refuses every
// such rename.
inline int osdep_rename_by_link(int directory, const char* from, const char* to)
{
    if (linkat(directory, from, directory, to, 0) != 0)
        return -1;
    return unlinkat(directory, from, 0);
}

// Opens directory `name` in the directory open at `directory` (AT_FDCWD:
// a host path) only to look names up in it and to act on them by *at calls:
// never through a symbolic link at `name`, and without needing read
// permission where the host allows it (Linux's O_PATH). The descriptor is
// closed on exec. -1 with errno set.
int osdep_open_search(int directory, const char* name);

// Calls `visit` with each name in host directory `path` ("." and ".."
// among them), in the host's order, and `context`. 0 once every name has
// been given; -1 with errno set when the directory cannot be opened or
// cannot be read to its end.
int osdep_scan_directory(const char* path, void (*visit)(const char* name, void* context),
                         void* context);
