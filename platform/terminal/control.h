// What the terminal wing's parts offer one another and the host wing's
// start, end and programs: the controlling terminal, the signals, and where
// the console services take their keys; nothing outside platform/ includes
// this header.
#pragma once

#include <cstddef>
#include <sys/types.h>
struct termios;
struct KeyBuffer;

// ---- The console services and where their keys come from (console.cpp) ----

// What a source of keys answers besides a BIOS word.
enum KeyWait {
    WAIT_TIMEOUT = -1,  // no key within the time given
    WAIT_GONE = -2,     // the keyboard has gone (end of input, hang-up)
};

// The next key as a BIOS word, waiting at most `timeout_ms` milliseconds
// (-1: as long as it takes), or one of the answers above.
typedef int (*KeySource)(int timeout_ms);

// Puts the console services on `source` for keys (platform_hooks.key_source,
// platform/hooks.h), with nothing queued or half read: standard output on the screen when `stdout_on_screen`,
// standard input on the keyboard when `stdin_on_keyboard`, each else on its
// host descriptor. Until this is called no key comes.
void console_use_keys(KeySource source, bool stdout_on_screen, bool stdin_on_keyboard);

// ---- The controlling terminal (terminal.cpp) ----

// Takes the real terminal as screen and keyboard and puts the console
// services on it. As a step of dos_start_up it answers as that service
// does: 0, or -1 after writing one line on standard error
// when there is no terminal, it cannot place the cursor, or it is smaller
// than 80 x 25.
int terminal_begin();

// While a child program runs on a terminal of its own (see below): the real
// terminal, whose bytes are the child's keys and which shows the screen (-1:
// none, or the shell has it while this process is in the background); the
// modes the user's terminal had, for the child's (null: none); a resize or a
// resume acted on as the key wait does; the keyboard buffer, whose keys the
// key wait reads before anything typed since; and the bytes of a key still
// undecided when the child ended, which the key wait decodes next.
int terminal_descriptor();
const struct termios* terminal_user_modes();
void terminal_take_signals();
KeyBuffer* terminal_key_buffer();
void terminal_keep_undecided(const unsigned char* bytes, size_t count);

// The silence in milliseconds after which the key bytes pending are all
// there is (ESCDELAY), and the clock it is measured on.
int terminal_escape_delay_ms();
long long terminal_clock_ms();

// Brings the terminal up to date and restores its modes and scroll region;
// safe to call more than once and from a handler of the signals below.
void terminal_end();

// ---- Running a program (child_program.cpp) ----

// How a run of child_program_run ended.
enum ChildRun {
    CHILD_ENDED,        // it ran and ended
    CHILD_NOT_WAITED,   // it ran, but its end could not be waited for
    CHILD_NOT_STARTED,  // it could not be started (ENOENT: no such file)
    CHILD_NO_TERMINAL,  // no terminal could be opened for it
};

// A run's end and what it tells.
struct ChildEnd {
    ChildRun run;
    int status;  // CHILD_ENDED: its wait status
    int error;   // Else the error number of why.
};

// Runs the program at host path `path`, with `arg0` as its argument 0 and
// no other, in the process's environment, with every signal at its
// default, on a terminal of its own (below) until it ends: Ctrl-C (or
// Ctrl-\) typed then reaches it through that terminal, not the launcher,
// and a terminating signal sent to the launcher is passed on to it. Then
// everything it started is ended: on Linux every process it started, in a
// session or process group of its own too, becomes the launcher's child
// once its own parent ends, and is killed and reaped.
ChildEnd child_program_run(const char* path, const char* arg0);

// ---- A child program's terminal (child_terminal.cpp) ----

// The two sides of a pseudo-terminal: the master is the launcher's, the
// slave the child's terminal (the launcher keeps it open too, to see whether
// the child has taken the keys handed to it).
struct ChildTerminal {
    int master;
    int slave;
};

// Opens a pseudo-terminal of 80 x 25 in the modes the user's terminal had,
// both sides closed on exec. 0, or the error number.
int child_terminal_open(ChildTerminal* terminal);

// In the forked child, before its exec: a session of its own whose
// controlling terminal is the slave, which becomes its standard input,
// output and error. 0, or the error number.
int child_terminal_attach(const ChildTerminal* terminal);

// Closes both sides (after a failed start).
void child_terminal_close(ChildTerminal* terminal);

// Runs the terminal of the child `pid`, which leads its own session, until
// the child ends: its output into the screen model, shown at each step, the
// keys typed kept in the keyboard buffer and handed to its terminal as it
// takes them, as that terminal sends them in the modes the child set, a stop
// of it continued. Then its process group is killed, its wait status stored
// in `status`, and the terminal is closed; the keys it did not take stay in
// the buffer for the key wait. 0, or the error number when the child could
// not be waited for.
int child_terminal_run(ChildTerminal* terminal, pid_t pid, int* status);

// ---- Signals (signals.cpp) ----

// signals_begin installs the handlers and holds the signals back but in the
// waits below; it is idempotent and the first thing the process does. The
// handlers give the terminal back through platform_hooks (platform/hooks.h).
void signals_begin();

// The waits in which the held signals are let through: until `fd` is
// readable or `timeout_ms` passes (-1: no limit), as poll() answers; and the
// same for either of two descriptors, saying which is readable.
int signals_wait_readable(int fd, int timeout_ms);
int signals_wait_either(int fd, int other_fd, int timeout_ms, bool* fd_ready, bool* other_ready);

// The process group of a running child program (0: none): a terminating
// signal is passed on to the group, which is killed whole after a grace of
// 500 ms, and then the rest of what it started, before the process ends.
void signals_set_child_group(pid_t group);

// Whether a child has ended or stopped (SIGCHLD) since the last call; always
// true before signals_begin, when no SIGCHLD is caught (signals_caught says
// whether they are, so that a wait for a child can be kept short).
bool signals_take_child_changed();
bool signals_caught();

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
