// The open-file table that the text-file services and the safe replacement
// of a file share.
#pragma once

#include "platform/host/copy.h"
#include "platform/host/copysum.h"
#include "platform/host/drives.h"
#include "platform/host/place.h"

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

enum {
    // A definition file of a few KiB is read or written in one system call.
    FILE_BUFFER_SIZE = 65536,
    // The launcher has at most a source and its copy open at once.
    FILE_POOL_SIZE = 4,
};

enum FileMode {
    FILE_FREE = 0,
    FILE_READ,
    FILE_WRITE,
    FILE_TEMPORARY,  // Written as a copy that dos_commit_temporary puts in place.
};

struct DosFile {
    FileMode mode;            // What the handle is open for, or FILE_FREE.
    int fd;                   // The host descriptor; a copy's is its own (copy.fd).
    int drive;                // Drive of the name, for disk errors.
    bool at_end;              // No more text comes into the buffer.
    bool failed;              // A read or a write has failed.
    int write_error;          // The error number of the write that failed; else 0.
    size_t position;          // Next byte of buffer to read.
    size_t length;            // Bytes in buffer.
    TempCopy copy;            // The copy that a FILE_TEMPORARY handle writes (copy.h).
    CopySum read;             // What has been read from a file, as the host gave it.
    struct stat opened;       // A file opened for reading, as it was when opened.
    HostPlace place;          // Where the walk found a file opened for reading, or the
                              //   file that a copy will replace, its directory held
                              //   open (-1: none), for the rest of the rewrite.
    char looked_up[HOST_PATH_LIMIT];  // The host path that file's DOS name was
                                      //   translated into.
    unsigned char buffer[FILE_BUFFER_SIZE];
};

// A free handle for `fd`, or null (and `fd` closed) when all are in use,
// which the caller's failure then is.
DosFile* file_allocate(int fd, FileMode mode, int drive);
constexpr Failure NO_FREE_HANDLE = {EMFILE, nullptr, "no free file handle"};

// Whether `file` is an open handle of the table.
bool file_is_open(const DosFile* file);

void file_release(DosFile* file);

// Writes out what is buffered. 0, or the error number of the write that
// failed, now or before.
int file_flush(DosFile* file);

// Translates a DOS name of a file (not of a directory). 0, or the error
// number (EISDIR for a name that ends in a separator).
int file_host_name(const char* dos_name, HostName* name);

// Where DOS name `dos_name` of a file leads, translated into `name` (for
// the trace) and walked as host_name_place walks it (`writing`: for a
// change to it). A file open for reading under the same name gives the
// place its walk found instead, its directory (a duplicate of the one the
// handle holds) and the file looked at again there: a rewrite walks the
// path once. 0 with place->directory open, or the error number.
int file_place_find(const char* dos_name, HostName* name, HostPlace* place, bool writing);

// Keeps `place`, where DOS name `dos_name` was found to lead, on `file` (a
// copy that will replace it), for file_place_find; where its directory
// cannot be held a second time, the walk is made again instead.
void file_place_keep(DosFile* file, const HostPlace* place, const char* dos_name);
