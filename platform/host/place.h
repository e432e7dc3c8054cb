// Where a host path leads: a walk from the root, one directory descriptor at
// a time, that the text files and the safe replacement both make before
// they act on a file, and then act in the directory it holds open.
#pragma once

#include "platform/host/drives.h"

#include <cerrno>
#include <sys/stat.h>

// The error of a check that refuses what it found (the trace's reason says
// which): the host's own for a file that may not be written.
constexpr int REFUSED = EACCES;

enum {
    // Room for one component of a host path, terminator included.
    COMPONENT_SIZE = 256,
};

// Where a host path leads, found relative to a descriptor of the directory
// that holds it, on which the calls on the file are then made.
struct HostPlace {
    char path[HOST_PATH_LIMIT];  // The file's host path, links resolved.
    int directory;               // Its directory, opened to search it; -1 when not found.
    char last[COMPONENT_SIZE];   // Its name in that directory.
    bool exists;                 // The file exists.
    bool through_link;           // The path's last component is a symbolic link.
    struct stat info;            // The file's status, at the end of any link, when it exists.
    const char* why;             // Why the walk refused what it found; null when it did not.
    bool foreign_link;           // It refused another user's symbolic link.
};

// How the components of the path given are spelled.
enum PlaceSpelling {
    PLACE_SPELLED_AS_DOS,   // matched without regard to case, as DOS names are
    PLACE_SPELLED_AS_HOST,  // taken as the host takes them
};

// What the path given ends in.
enum PlaceEnd {
    PLACE_END_FILE,       // a file, or nothing yet; a trusted link there is followed
    PLACE_END_NO_LINK,    // the same, but a link there is not followed: the place is the link
    PLACE_END_DIRECTORY,  // a directory, which the place holds open itself
};

// Resolves absolute host path `host_path` one component at a time from the
// root. Every symbolic link on the way, directories included, and at its
// end is followed only when it belongs to the user or to root; a link at
// the end must lead to a file that exists. Fills `place`; 0 with
// place->directory open (the caller closes it), or the error number.
int host_place_find(const char* host_path, HostPlace* place);

// The same walk, with the spelling and the end that `spelling` and `end`
// say. With PLACE_END_DIRECTORY, place->directory is the directory that
// the path names (it must exist), place->last is empty and place->path its
// host path, links resolved ("/" for the root).
int host_place_walk(const char* host_path, PlaceSpelling spelling, PlaceEnd end, HostPlace* place);
