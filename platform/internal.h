// What the parts of the host layer offer one another; nothing outside
// platform/ includes this header.
#pragma once

#include <sys/types.h>

// ---- Drive table and critical errors ----

// A start-up refusal is one line on standard error of at most this many
// characters, so that it does not wrap on an 80-column terminal.
enum { REFUSAL_LINE_MAX = 79 };

// Drive table and current directory (drives.cpp). Returns 0, or -1 after
// writing one line on standard error when the current directory lies under
// no mapped drive.
int drives_begin();

// Forgets the installed critical-error handler (critical.cpp).
void critical_reset();

// ---- The console services and where their keys come from (console.cpp) ----

// What a source of keys answers besides a BIOS word.
enum {
    KEY_WAIT_TIMEOUT = -1,  // no key within the time given
    KEY_WAIT_GONE = -2,     // the keyboard has gone (end of input, hang-up)
};

// The next key as a BIOS word, waiting at most `timeout_ms` milliseconds
// (-1: as long as it takes), or one of the answers above.
typedef int (*KeySource)(int timeout_ms);

// Puts the console services on `source` for keys, with nothing queued or
// half read: standard output on the screen when `stdout_on_screen`,
// standard input on the keyboard when `stdin_on_keyboard`, each else on its
// host descriptor. Until this is called no key comes.
void console_use_keys(KeySource source, bool stdout_on_screen, bool stdin_on_keyboard);

// Whether a key taken early by bios_key_ready waits for the next read.
bool console_key_held();

// ---- The controlling terminal (terminal.cpp) ----

// Takes the real terminal as screen and keyboard and puts the console
// services on it. Returns 0, or -1 after writing one line on standard error
// when there is no terminal, it cannot place the cursor, or it is smaller
// than 80 x 25.
int terminal_begin();

// Hands the terminal back in its normal mode, the cursor where the screen has
// it and all output written, before a child program runs; and takes it again
// afterwards, forgetting what the terminal shows (the child drew on it).
void terminal_suspend();
void terminal_resume();

// Brings the terminal up to date and restores its modes and scroll region;
// safe to call more than once and from a handler of the signals below.
void terminal_end();

// ---- Signals (signals.cpp) ----

// signals_begin installs the handlers and holds the signals back but in the
// waits below; it is idempotent and the first thing the process does.
// signals_for_child gives a forked child, before its exec, the default
// handling of every signal handled here.
void signals_begin();
void signals_for_child();

// What the handlers call to give the terminal back: `end` on a terminating
// signal, before the process ends; `stop` on a suspend, before the process
// stops (the next key wait takes the terminal again). They are called from
// the handlers, so only in the waits below; null: nothing to give back.
void signals_on_terminal(void (*end)(), void (*stop)());

// The waits in which the held signals are let through: until `fd` is
// readable or `timeout_ms` passes (-1: no limit), as poll() answers; and
// waitpid() for a child program that holds the terminal, which a
// terminating signal is passed on to.
int signals_wait_readable(int fd, int timeout_ms);
pid_t signals_wait_child(pid_t child, int* status);

// Lets in at once what is pending: a wait that ends because its descriptor
// is ready leaves a signal that came at the same moment pending.
void signals_let_through();

// Waits `timeout_ms` milliseconds, or less when a held signal comes; lets
// them through.
void signals_pause(int timeout_ms);

// Whether the terminal was resized, or the process continued after a stop,
// since the last call.
bool signals_take_resized();
bool signals_take_continued();

// Whether a resize came and is still held back: no wait has let it in yet.
// Only reads state, so a signal handler may call it.
bool signals_resize_held();
