// Where a host path leads: the one walk from the root, through directory
// descriptors, that every look-up of a name makes (the drive roots, the
// trace file, and through host_name_place the DOS names of the text files,
// the safe replacement and the programs run), matching the components of a
// DOS name without regard to case and following only trusted links; the
// services then act in the directory it holds open.
#pragma once

#include "platform/host/failure.h"

#include <sys/stat.h>

enum {
    // Room for any host path the kernel accepts, terminator included.
    HOST_PATH_LIMIT = 4096,
    // Room for one component of a host path, terminator included.
    COMPONENT_SIZE = 256,
};

// Where a host path leads, found relative to a descriptor of the directory
// that holds it, on which the calls on the file are then made.
struct HostPlace {
    char path[HOST_PATH_LIMIT];  // The file's host path, links resolved.
    char spelled[HOST_PATH_LIMIT];  // The path given, each component of it that
                                    //   was looked at as the host spells it;
                                    //   links not resolved.
    int missing_at;              // Where the path given lacks a component in every
                                 //   spelling: the index of the '/' before it; else -1.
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
enum PlaceEnd : int {
    PLACE_END_FILE,       // a file, or nothing yet; a trusted link there is followed
    PLACE_END_NO_LINK,    // the same, but a link there is not followed: the place is the link
    PLACE_END_DIRECTORY,  // a directory, which the place holds open itself
};

// Resolves absolute host path `host_path`: where the host can open the
// directories of a path in one call that follows no symbolic link, in that
// one call, and from where that call meets a link or no such directory (a
// component spelled in another case, say), one component at a time. With
// PLACE_SPELLED_AS_DOS, a component of the path given that is not there as
// spelled is looked for without regard to case in the directory that holds
// it (place->spelled then spells it so). Every symbolic link on the way,
// directories included, and at its end (but with PLACE_END_NO_LINK) is
// followed only when it belongs to the user or to root; a link must lead to
// something that exists. With PLACE_END_DIRECTORY, place->directory is the
// directory that the path names (it must exist), place->last is empty and
// place->path its host path, links resolved ("/" for the root). Fills
// `place`; 0 with place->directory open (the caller closes it), or the
// error number.
int host_place_walk(const char* host_path, PlaceSpelling spelling, PlaceEnd end, HostPlace* place);

// Looks `name` up in the directory open at `directory` (its host path
// `shown`, for the trace), its status into `info`, never through a link:
// as spelled, else as the host spells it without regard to case, which
// `name` then takes. 0, or the error number (ENOENT when no spelling of it
// is there).
int host_place_spelling(int directory, const char* shown, char* name, struct stat* info);

// Whether `now` is the file `then` was, unchanged: the same file, of the
// same size, written and changed at the same times.
bool host_same_file(const struct stat* now, const struct stat* then);

// Whether names `a` and `b` are the same without regard to case, as DOS
// compares names.
bool dos_names_equal(const char* a, const char* b);
