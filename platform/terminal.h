// The terminal wing's services for the rest of the program: the BIOS text
// screen and keyboard, and the DOS console on them, given on the host's
// controlling terminal (platform/terminal/). Each service names the DOS or
// BIOS call whose effect it gives. Nothing outside platform/ touches POSIX,
// termios or the terminal: the other subsystems call only what this header
// and platform/host.h declare.
//
// How a service answers is the BIOS's or DOS's own: a key as its BIOS word,
// a character or DOS_EOF, a bool for a question; the terminal's failures
// never reach the caller, which was written for a screen that cannot fail.
// Inside the wing the files answer one another as the host calls of
// platform/osdep.h do.
#pragma once

#include "platform/dos.h"

#include <cstddef>
#include <cstdint>

// ---- BIOS video and keyboard ----

// INT 10h AH=00h: mode 2 gives a cleared 80 x 25 text screen, cursor at 0,0.
void bios_set_video_mode(int mode);

// INT 10h AH=02h: the next character written lands at (row, column).
void bios_set_cursor_position(int row, int column);

// INT 16h AH=00h: waits for a key and returns its BIOS word: scan code in the
// high byte, ASCII code in the low byte (0 for keys without one). When the
// terminal has gone away every call returns ESC (0x011B).
uint16_t bios_read_key();

// INT 16h AH=01h, waiting at most `timeout_ms` milliseconds: whether a key is
// ready (it stays queued for bios_read_key).
bool bios_key_ready(int timeout_ms);

// ---- DOS console and standard handles ----
// On the console, output goes into the screen at the cursor in call order;
// the terminal is brought up to date, in one write, before every wait for a
// key or a line, before a child program, before a file operation and at the
// end, which is all the user can tell from output shown at once. One
// function decides it: screen_step_end (screen.h).

// INT 21h AH=02h: one character to standard output, at the cursor.
void dos_display_char(char c);

// INT 21h AH=09h: `text` up to, not including, its '$' to standard output.
void dos_display_string(const char* text);

// INT 21h AH=07h: waits for a key without echo and without break checking and
// returns its character (0 for an extended key, whose code is then dropped).
int dos_read_char_no_echo();

// INT 21h AH=40h, handle 1, through the C text stream: `count` bytes to standard
// output, each line feed preceded by a carriage return. On the console the
// bytes go to the screen at the cursor.
void dos_write_stdout(const char* bytes, size_t count);

// INT 21h AH=3Fh, handle 0, through the C text stream: the next character of
// standard input's current line (a line is read, with echo and backspace, when
// none is buffered); '\n' ends a line; DOS_EOF at the end of input.
int dos_read_stdin_char();
