// The definition file's format, which the reader and the rewrite share: an
// entry is a key line and the value line after it, and a key line is known
// by its first characters alone.
#pragma once

#include "deffile/deffile.h"
#include "platform/host.h"

// The key lines of the two entries, as the rewrite writes them.
constexpr char PATH_KEY[] = "@USER PATH NAME";
constexpr char DESIGN_KEY[] = "@USER DESIGN NAME";
// What both key lines begin with.
constexpr char ENTRY_KEY_PREFIX[] = "@USER ";
// The first character of every key line: a line that begins with it is
// taken for the start of an entry, and the text of an old entry runs up to
// the next.
constexpr char ENTRY_MARK = ENTRY_KEY_PREFIX[0];

enum {
    // The characters of a line's start that are read as its key.
    ENTRY_KEY_LENGTH = 8,
    // A definition file's name: NAME_LIMIT characters, with room to spare.
    NAME_BUFFER = 70,
};

// The first ENTRY_KEY_LENGTH characters of each key line, which key_matches
// compares a line's key with.
constexpr char PATH_KEY_START[] = "@USER PA";
constexpr char DESIGN_KEY_START[] = "@USER DE";
static_assert(sizeof PATH_KEY_START == ENTRY_KEY_LENGTH + 1 &&
                  sizeof DESIGN_KEY_START == ENTRY_KEY_LENGTH + 1,
              "a key line is known by its first ENTRY_KEY_LENGTH characters");

// What a line's key says the line is.
enum EntryKind {
    ENTRY_NONE,    // a line of its own, not an entry's key line
    ENTRY_PATH,    // the design directory's key line
    ENTRY_DESIGN,  // the design file name's key line
};

// Reads the key of the line whose first character is `c`: up to
// ENTRY_KEY_LENGTH characters into `key`, stopping before the line feed or
// the end. Returns the character after them (the rest of the line, '\n' or
// DOS_EOF).
int read_key(DosFile* file, int c, char (&key)[ENTRY_KEY_LENGTH + 1]);

// The entry whose key line has the key `key`, or ENTRY_NONE.
EntryKind key_kind(const char* key);
