// What the parts of the host layer offer one another; nothing outside
// platform/ includes this header.
#pragma once

// Drive table and current directory (drives.cpp). Returns 0, or -1 after
// writing one line on standard error when the current directory lies under
// no mapped drive.
int drives_begin();

// Forgets the installed critical-error handler (critical.cpp).
void critical_reset();

// The real terminal as screen and keyboard (terminal.cpp). Returns 0, or -1
// after writing one line on standard error when there is no terminal or it
// is smaller than 80 x 25.
int terminal_begin();

// The in-memory console of the tests (console.cpp).
void console_begin_memory();

// Hands the terminal back in its normal mode, the cursor where the screen has
// it and all output written, before a child program runs; and takes it again
// afterwards, forgetting what the terminal shows (the child drew on it).
void terminal_suspend();
void terminal_resume();

// Restores the terminal's modes and scroll region; safe to call more than
// once and from a signal handler.
void terminal_end();
