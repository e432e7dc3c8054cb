// The rewrite's scan of the source a block at a time: the lines that go to
// the copy as they stand are written in long runs, and the scan stops at
// the first line that may be an entry's key line, for the rewrite to read.
#pragma once

#include "platform/host.h"

#include <cstddef>

// What a line of the source is to the copy.
enum LineKind {
    LINE_KEPT,       // Copied as it stands.
    LINE_DIRECTORY,  // A key line of the design directory entry.
    LINE_DESIGN,     // A key line of the design file name entry.
    LINE_UNSURE,     // To be read by characters to know: its first eight
                     // characters hold a carriage return, or the block ends
                     // among them.
};

// The place of the first `byte` among the `count` bytes at `text` from
// `from` on, or `count`.
size_t find_byte(const unsigned char* text, size_t count, size_t from, int byte);

// Copies the lines of the `count` bytes at `text` (a block of the source as
// on disk) that are kept, up to the first one that may be an entry's key
// line, and returns where that one begins (`count` when none does), with
// what it may be in `*kind`. `*line_start` says whether the block begins a
// line, and is left saying whether the rest does. The copy holds them as a
// text file does: carriage returns dropped, each line feed as CR LF.
size_t copy_kept_lines(DosFile* copy, const unsigned char* text, size_t count, bool* line_start,
                       LineKind* kind);
