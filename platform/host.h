// The host wing's services for the rest of the program: the start and end of
// the process, the environment, programs, critical errors, text files and
// the safe replacement of a file, given on the host's files and processes
// (platform/host/). Each service names the DOS call whose effect it gives;
// the helpers for reading and writing text in bulk, which have none of their
// own, stand under a heading of their own.
//
// How a service answers is DOS's own, the shape its callers were written
// for: one that opens gives a handle, or null when it fails, and
// dos_get_extended_error (AH=59h) says why the last open failed; one that
// acts gives 0, or -1 where DOS would set the carry flag; a read gives a
// character or DOS_EOF, and dos_read_failed says whether an error ended it;
// a question gives a bool. What a service cannot say in that shape (the
// host call that failed, a check that refused) goes to the trace, not to
// the caller. Inside the wing the files answer one another as the host
// calls of platform/osdep.h do, and a step whose failure needs more than
// its error number (which of several host calls failed, why a check
// refused) answers with a Failure (platform/host/failure.h), which the
// service hands to its trace line: no reason waits in a global.
#pragma once

#include "platform/dos.h"

#include <cstddef>
#include <cstdint>

// ---- Start and end of the process ----

// What DOS sets up before a program's first instruction: the drives and the
// current drive and directory, the environment, the console as the standard
// handles. Reads the drive table (DOS_DRIVE_<L>), translates the host's
// current directory into the current drive and directory, opens the trace
// that TRELD_TRACE names (for treld-start alone: `trace` says which
// program this is), and takes the controlling terminal as the screen and
// keyboard.
// Returns 0 when the program can run; otherwise it has written one line on
// standard error saying why and returns -1, having opened no file but the
// trace.
enum StartTrace {
    START_TRACED,    // treld-start: the trace that TRELD_TRACE names
    START_UNTRACED,  // another program on this layer, such as the example's
                     // logo, which treld-start runs with its environment:
                     // it keeps out of treld-start's trace
};
int dos_start_up(StartTrace trace);

// INT 21h AH=4Ch: restores the terminal and ends the process with `status`.
[[noreturn]] void dos_exit(int status);

// ---- Environment and programs ----

// The environment block (its segment at offset 2Ch of the program segment
// prefix): the value of an environment variable as the DOS program sees it;
// "" when it is not set. PATH is DOS_PATH when that is set, else the host
// PATH translated into DOS names.
const char* dos_get_env(const char* name);

// INT 21h AH=4Bh then AH=4Dh: runs the program at DOS name `path`, exactly
// that file, with `arg0` as its argument 0 and no other argument, and waits.
// Returns -1 when it cannot be started, else its termination code (exit code
// in the low byte, kind of ending in the high byte).
int dos_exec_wait(const char* path, const char* arg0);

// ---- Drive letters ----
// DOS numbers its drives from 0 for A: to 25 for Z:; every part of the
// program that shows or reads a letter goes through these two.

// The letter of drive `number` (0 = A).
inline char drive_letter(int number)
{
    return static_cast<char>('A' + number);
}

// The drive that letter `c` names, in either case; -1 when `c` is no letter.
inline int drive_number(char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    return -1;
}

// ---- Critical errors (INT 24h) ----

// The handler's arguments: the error code (low byte of DI), the status word
// (AX: bit 15 set when it is not a disk error, low byte the drive, 0 = A), and
// the failing device's header segment and offset. Its result is the action:
// 0 ignore, 1 retry, 2 abort, 3 fail.
typedef int (*CriticalErrorHandler)(int error_code, int status_word,
                                    int header_segment, int header_offset);

enum CriticalAction {
    CRITICAL_IGNORE = 0,
    CRITICAL_RETRY = 1,
    CRITICAL_ABORT = 2,
    CRITICAL_FAIL = 3,
};

// INT 21h AH=25h for vector 24h.
void dos_set_critical_handler(CriticalErrorHandler handler);

// The handler's other way out, instead of returning to DOS: called from inside
// it, it returns straight to the program, and the interrupted call fails with
// carry set and AX = `error_code`, whatever the handler returns.
void dos_return_from_critical(int error_code);

// ---- Text files ----
// Text-mode streams as the C library gives them on DOS: a carriage return read
// is dropped, a Ctrl-Z ends the text, a line feed written goes out as CR LF.
// Names are DOS names: an optional drive, '\' or '/' separators, matched
// without regard to case. A failed open gives a null pointer; a disk error on
// the way is first reported to the critical-error handler.

struct DosFile;

// AH=3Dh AL=0: opens an existing regular file for reading. A name that is
// not a regular file (a directory, a FIFO, a device, a socket, a symbolic
// link that leads nowhere) is refused without being opened.
DosFile* dos_open_read(const char* name);

// The DOS error codes that dos_get_extended_error gives.
enum DosError {
    DOS_ERROR_NONE = 0x00,
    DOS_ERROR_FILE_NOT_FOUND = 0x02,
    DOS_ERROR_PATH_NOT_FOUND = 0x03,
    DOS_ERROR_TOO_MANY_FILES = 0x04,
    DOS_ERROR_ACCESS_DENIED = 0x05,
    DOS_ERROR_INVALID_DRIVE = 0x0F,
    DOS_ERROR_DRIVE_NOT_READY = 0x15,
    DOS_ERROR_GENERAL_FAILURE = 0x1F,
};

// AH=59h: why the last dos_open_read that failed failed. Only a
// name that does not exist gives DOS_ERROR_FILE_NOT_FOUND (or, for a
// directory on the way that does not exist, DOS_ERROR_PATH_NOT_FOUND); a
// drive letter that names no drive gives DOS_ERROR_INVALID_DRIVE, a name too
// long for the host and any other failure DOS_ERROR_GENERAL_FAILURE or the
// code of its kind.
DosError dos_get_extended_error();

// AH=3Dh AL=0 and, when that succeeds, AH=3Eh at once: whether the file
// opens for reading. Nothing is read.
bool dos_probe(const char* name);

// AH=3Fh through the C text stream, a block at a time: one character, 0 to
// 255, or DOS_EOF at the end of the text or on a read error.
int dos_read_char(DosFile* file);

// The C text stream's error flag (ferror), set when an AH=3Fh read failed:
// whether a read error has ended the text of `file` before the end of the
// file. A disk error among them has first been reported to the
// critical-error handler.
bool dos_read_failed(const DosFile* file);

// AH=40h through the C text stream: one character into the write buffer,
// which goes out when full and on the close; a failure is remembered for the
// close.
void dos_write_char(DosFile* file, int c);

// AH=3Eh: writes out what is buffered and closes. 0, or -1 when a write or the
// close failed. A copy from dos_create_temporary closed here, uncommitted, is
// removed.
int dos_close(DosFile* file);

// ---- Text in bulk ----
// No DOS call of their own: the blocks that dos_read_char reads and
// dos_write_char writes, handed out and taken in whole, for copies that look
// at the text in bulk. The bytes are as on disk, carriage returns included; a
// Ctrl-Z ends the text and is never among them.
//
// dos_read_block gives the unread bytes of the block in `file`'s buffer,
// reading the next block when none is left: their number, 0 at the end of
// the text, and where they are in `*text`. They stay valid until the next
// read from `file`. dos_read_advance marks the first `count` of them read.
size_t dos_read_block(DosFile* file, const unsigned char** text);
void dos_read_advance(DosFile* file, size_t count);

// Writes `count` bytes of text that are already as a text file holds them
// (no carriage return but the one right before each line feed, which every
// line feed has), as they stand.
void dos_write_text(DosFile* file, const unsigned char* text, size_t count);

// Writes the `count` bytes of a line that hold neither a carriage return
// nor a line feed, and a line end (CR LF) after them.
void dos_write_line(DosFile* file, const unsigned char* text, size_t count);

// Writes `count` bytes of text that hold no carriage return, each line feed
// as a line end (CR LF), in one pass into the write buffer.
void dos_write_lf_text(DosFile* file, const unsigned char* text, size_t count);

// The write buffer of `file` handed out, for a copy that puts text there in
// its own pass: the bytes free at its end, where they begin in `*room`; 0
// once a write has failed. Text that needs more is written another way,
// which fills the buffer, so that it goes out whole. dos_write_advance then
// marks the first `count` of them written, as dos_write_text would have
// written them; what is put there and not marked is never written.
size_t dos_write_room(DosFile* file, unsigned char** room);
void dos_write_advance(DosFile* file, size_t count);

// ---- The safe replacement of a file ----
// For the definition files: a copy is written under another name and put in
// place of the file in one step, never leaving a file cut short.
//
// The definition file's name in every directory that has one, and the name
// of the copy that a rewrite of it writes first. The trace refuses a file
// of either name in any case, as a rewrite replaces the one and removes a
// leftover of the other.
inline constexpr char DEFINITION_FILE_NAME[] = "treld.def";
inline constexpr char REWRITE_COPY_NAME[] = "temp.tmp";
//
// AH=3Ch under the copy's name: dos_create_temporary opens `temp_name` for
// writing as a copy that will take the place of `final_name`. It never
// follows a symbolic link at `temp_name`, and it fails (null) while another
// process is writing a copy under that name; a copy left behind by an
// earlier run is removed and made anew when it holds bytes or is another
// user's, and emptied and reused when not; one that this run creates is
// removed again on every failure. The copy is readable by its writer alone
// when `final_name` exists, and made as any new file of its directory when
// not. The directories of `final_name` are walked from the
// root, and every symbolic link on the way, or at `final_name`, is followed
// only when it belongs to the user or to root; a link at `final_name` only
// to an existing regular file, and the copy is then made beside the link's
// target. Any other link fails. The directory found is held open: every
// later call on the copy is made in it.
DosFile* dos_create_temporary(const char* temp_name, const char* final_name);

// AH=68h (commit) on the copy, then AH=41h on `final_name` and AH=56h of the
// copy onto it, as one step: dos_commit_temporary writes the copy out, syncs
// it, and puts it in place of `final_name` (or of the target of that link) by
// one atomic rename, then syncs the directory. `replaced` is the file that
// was read from `final_name`, still open: the rename is made only while that
// name still names the same file, unchanged since it was opened (same size
// and times), and the copy first gets what the host attached to it (owner
// and group where they may be given, mode, access ACL, extended
// attributes); what the host cannot keep is left out as long as the copy
// grants nobody more than `replaced` did. With `replaced` null nothing may
// exist at `final_name`, the rename never replaces anything, and the new
// file keeps what its directory gave it. After the sync the copy must still
// be this run's own: its name names it, it holds the bytes written, and read
// back it gives the sum kept while writing; and `final_name`, walked again,
// must lead to the directory the copy was made in. It returns 0; or, when a
// write, the sync, the close or the rename failed, the copy would grant more
// than `replaced`, `final_name` is read-only, the copy is not ours or the
// name no longer names what it must, it removes the copy while its name
// still names it, leaves `final_name` as it was and returns -1.
int dos_commit_temporary(DosFile* temp, const char* final_name, const DosFile* replaced);
