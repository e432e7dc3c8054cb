// The layer's second console backend, for tests, fuzz targets and benchmarks
// (the treld_testing library, never in the program): an in-memory 80 x 25
// screen with a cursor and a scripted key queue, hooks into the layer's
// drive table and critical-error path, and the file services of DOS that
// the program does not use.
#pragma once

#include <cstddef>
#include <cstdint>

struct DosFile;

// Re-reads the drive table and the current directory from the environment,
// as dos_start_up does, but puts the console on the in-memory backend: a
// blank screen, the cursor at 0,0, no keys queued, standard output and
// standard input on the console, and no critical-error handler. Returns 0, or
// -1 when the current directory lies under no drive.
int test_platform_begin();

// Puts the console alone on the in-memory backend, as test_platform_begin
// does, leaving the drive table and the critical-error handler as they are.
void console_begin_memory();

// Queues one BIOS key word (scan code high, ASCII low) for bios_read_key.
// When the queue is empty every read returns ESC, as after a hang-up.
void test_push_bios_key(uint16_t bios_word);

// The BIOS word of a PC key code: an ASCII code (1 to 255), or 0x100 plus a
// scan code for a key without one.
uint16_t bios_word_for_key_code(int key_code);

// Queues a key by its PC key code: an ASCII code (1 to 255) or 0x100 plus a
// scan code.
void test_push_key(int key_code);

// Queues each character of `text` as a key.
void test_push_text(const char* text);

// Calls `hook` (null: none) each time the program waits for a key, before
// the key is taken, so that a test can look at the screen as the user would
// see it then.
void test_set_key_read_hook(void (*hook)());

// Keys still queued, not yet taken by the console (which holds the one that
// bios_key_ready looked at).
int test_keys_left();

// The character and the attribute in a cell (off the screen: a plain
// blank), and the cursor.
unsigned char test_screen_char(int row, int column);
unsigned char test_screen_attribute(int row, int column);
int test_cursor_row();
int test_cursor_column();

// Row `row` as 80 bytes and a terminator (a 0x00 cell reads as a blank).
void test_screen_row(int row, char out[81]);

// Puts every cell of the screen to `c`, leaving the cursor where it is.
void test_fill_screen(char c);

// Delivers a critical error to the installed handler as the layer does for
// a failing call. Returns whether the call must fail (the handler returned
// straight to the program, or asked to fail) rather than go on.
bool test_raise_critical_error(int error_code, int status_word);

// AH=3Ch, or AH=3Dh AL=1 and a cut to length 0: creates a file, or empties an
// existing one, for writing. A read-only file fails.
DosFile* dos_create_write(const char* name);

// AH=41h and AH=56h. 0, or -1 on failure. A read-only file is not deleted;
// a rename fails when the new name exists in any spelling or lies on
// another drive.
int dos_delete(const char* name);
int dos_rename(const char* old_name, const char* new_name);
