// What the parts of the host layer offer one another; nothing outside
// platform/ includes this header.
#pragma once

#include <sys/types.h>

// Drive table and current directory (drives.cpp). Returns 0, or -1 after
// writing one line on standard error when the current directory lies under
// no mapped drive.
int drives_begin();

// Forgets the installed critical-error handler (critical.cpp).
void critical_reset();

// The real terminal as screen and keyboard (terminal.cpp). Returns 0, or -1
// after writing one line on standard error when there is no terminal, it
// cannot place the cursor, or it is smaller than 80 x 25.
int terminal_begin();

// The in-memory console of the tests (console.cpp).
void console_begin_memory();

// Hands the terminal back in its normal mode, the cursor where the screen has
// it and all output written, before a child program runs; and takes it again
// afterwards, forgetting what the terminal shows (the child drew on it).
void terminal_suspend();
void terminal_resume();

// Brings the terminal up to date and restores its modes and scroll region;
// safe to call more than once and from a handler of the signals below.
void terminal_end();

// On a suspend: restores the terminal's modes and scroll region and puts the
// cursor on the screen's last row; the next key wait takes it back. Called
// from the signal handler.
void terminal_stop();

// Signals (signals.cpp). signals_begin installs the handlers and holds the
// signals back but in the waits below; it is idempotent and the first thing
// the process does. signals_for_child gives a forked child, before its exec,
// the default handling of every signal handled here.
void signals_begin();
void signals_for_child();

// The waits in which the held signals are let through: until `fd` is
// readable or `timeout_ms` passes (-1: no limit), as poll() answers; and
// waitpid() for a child program that holds the terminal, which a
// terminating signal is passed on to.
int signals_wait_readable(int fd, int timeout_ms);
pid_t signals_wait_child(pid_t child, int* status);

// Lets in at once what is pending: a wait that ends because its descriptor
// is ready leaves a signal that came at the same moment pending.
void signals_let_through();

// Whether the terminal was resized, or the process continued after a stop,
// since the last call.
bool signals_take_resized();
bool signals_take_continued();
