// The process's signals: a terminating signal gives the terminal back and
// ends the process with status 0, a suspend hands the terminal to the shell
// until the process is continued, a resize and a child's change of state are
// noted for the waits, and a broken pipe only fails the write that met it.
//
// The signals handled here are held back everywhere but in the waits (for a
// key, a line of input, a child program's output), where the screen has just
// been shown and no state is half changed; so a handler may use the
// terminal's and the writer's state as it finds it.
#include "platform/hooks.h"
#include "platform/osdep.h"
#include "platform/terminal/control.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
    CHILD_GRACE_MS = 500,  // how long a child has to end on a signal passed on
    CHILD_POLL_MS = 10,
};

// Every signal whose default action ends the process and that can be caught,
// but SIGXFSZ: a file that may not grow past the size limit (the trace, a
// copy) only fails the write that met the limit, with EFBIG.
static const int terminating_signals[] = {
    SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1,
    SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
};

struct Signals {
    bool installed;
    sigset_t held;                    // the signals handled here
    sigset_t open;                    // the mask inside a wait
    volatile sig_atomic_t resized;    // SIGWINCH came
    volatile sig_atomic_t continued;  // the process went on after a stop
    volatile sig_atomic_t child_changed;  // SIGCHLD came
    volatile pid_t child_group;       // a child program's process group, or 0
};

static Signals signals;

// ---- Handlers ----

static void sleep_ms(int ms)
{
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

// Passes `number` on to the child's process group (the child leads it) and
// gives it a moment to end; then what is left of the group is killed, so that
// nothing of the child outlives the launcher.
static void end_child(pid_t group, int number)
{
    kill(-group, number);
    for (int waited = 0; waited < CHILD_GRACE_MS; waited += CHILD_POLL_MS) {
        waitpid(group, nullptr, WNOHANG);  // the leader, once it has ended
        if (kill(-group, 0) != 0)
            return;  // no process of the group is left
        sleep_ms(CHILD_POLL_MS);
    }
    kill(-group, SIGKILL);
    while (waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Keys typed at the terminal never come here: it is in raw mode throughout,
// and a child program has a terminal of its own.
static void on_terminate(int number, siginfo_t*, void*)
{
    pid_t group = signals.child_group;
    if (group > 0) {
        end_child(group, number);
        osdep_end_descendants();  // what it started out of reach of its group
    }
    if (platform_hooks.end_terminal != nullptr)
        platform_hooks.end_terminal();
    _exit(0);
}

// Installs `handler` for `number`; gives whether the signal was ignored
// before.
static bool install(int number, void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction action, before;
    std::memset(&action, 0, sizeof action);
    sigfillset(&action.sa_mask);
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    return sigaction(number, &action, &before) == 0 && !(before.sa_flags & SA_SIGINFO) &&
           before.sa_handler == SIG_IGN;
}

// A child program on its own terminal goes on meanwhile.
static void on_suspend(int, siginfo_t*, void*)
{
    int saved_errno = errno;
    if (platform_hooks.stop_terminal != nullptr)
        platform_hooks.stop_terminal();
    // Stop as the default action does, and go on here once continued.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &action, nullptr);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &just, nullptr);
    install(SIGTSTP, on_suspend);
    // Also when the stop was refused (an orphaned process group): the
    // terminal has been handed back either way.
    signals.continued = 1;
    errno = saved_errno;
}

static void on_continue(int, siginfo_t*, void*)
{
    signals.continued = 1;
}

static void on_child(int, siginfo_t*, void*)
{
    signals.child_changed = 1;
}

static void on_resize(int, siginfo_t*, void*)
{
    signals.resized = 1;
}

// A write to a closed pipe then fails with EPIPE like any failed write. A
// handler, unlike SIG_IGN, is not inherited by a child program.
static void on_broken_pipe(int, siginfo_t*, void*)
{
}

// ---- Installing and waiting ----

// A terminating signal that the process was started with ignored (as nohup
// does for SIGHUP) stays ignored, and one it was started with blocked stays
// blocked in the waits too.
void signals_begin()
{
    if (signals.installed)
        return;
    signals.installed = true;
    install(SIGPIPE, on_broken_pipe);
    signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&signals.held);
    for (int number : terminating_signals) {
        if (install(number, on_terminate))
            signal(number, SIG_IGN);  // as it was
        else
            sigaddset(&signals.held, number);
    }
    install(SIGTSTP, on_suspend);
    install(SIGCONT, on_continue);
    install(SIGWINCH, on_resize);
    install(SIGCHLD, on_child);  // stops too: no SA_NOCLDSTOP
    sigaddset(&signals.held, SIGTSTP);
    sigaddset(&signals.held, SIGCONT);
    sigaddset(&signals.held, SIGWINCH);
    sigaddset(&signals.held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &signals.held, &signals.open);
}

// `timeout_ms` milliseconds as pselect takes them.
static struct timespec timeout_of(int timeout_ms)
{
    return {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
}

int signals_wait_readable(int fd, int timeout_ms)
{
    bool ready = false;
    bool unused = false;
    return signals_wait_either(fd, -1, timeout_ms, &ready, &unused);
}

// `other_fd` may be -1: none. poll() passes over a negative descriptor, and
// pselect() is given only the descriptors there are.
int signals_wait_either(int fd, int other_fd, int timeout_ms, bool* fd_ready, bool* other_ready)
{
    struct pollfd ready[2] = {{fd, POLLIN, 0}, {other_fd, POLLIN, 0}};
    int answer;
    if (!signals.installed || fd >= FD_SETSIZE || other_fd >= FD_SETSIZE) {
        if (signals.installed)
            sigprocmask(SIG_SETMASK, &signals.open, nullptr);
        answer = poll(ready, 2, timeout_ms);
        int error = errno;
        if (signals.installed)
            sigprocmask(SIG_BLOCK, &signals.held, nullptr);
        errno = error;
        *fd_ready = answer > 0 && ready[0].revents != 0;
        *other_ready = answer > 0 && ready[1].revents != 0;
        return answer;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (other_fd >= 0)
        FD_SET(other_fd, &readable);
    struct timespec timeout = timeout_of(timeout_ms);
    answer = pselect((fd > other_fd ? fd : other_fd) + 1, &readable, nullptr, nullptr,
                     timeout_ms < 0 ? nullptr : &timeout, &signals.open);
    *fd_ready = answer > 0 && FD_ISSET(fd, &readable);
    *other_ready = answer > 0 && other_fd >= 0 && FD_ISSET(other_fd, &readable);
    return answer;
}

void signals_set_child_group(pid_t group)
{
    signals.child_group = group;
}

bool signals_caught()
{
    return signals.installed;
}

bool signals_take_child_changed()
{
    if (!signals.installed)
        return true;
    bool changed = signals.child_changed != 0;
    signals.child_changed = 0;
    return changed;
}

void signals_let_through()
{
    if (!signals.installed)
        return;
    sigprocmask(SIG_SETMASK, &signals.open, nullptr);
    sigprocmask(SIG_BLOCK, &signals.held, nullptr);
}

bool signals_take_resized()
{
    bool resized = signals.resized != 0;
    signals.resized = 0;
    return resized;
}

bool signals_resize_held()
{
    sigset_t pending;
    return signals.installed && sigpending(&pending) == 0 && sigismember(&pending, SIGWINCH) == 1;
}

void signals_pause(int timeout_ms)
{
    if (!signals.installed)
        return;
    struct timespec timeout = timeout_of(timeout_ms);
    pselect(0, nullptr, nullptr, nullptr, &timeout, &signals.open);
}

bool signals_take_continued()
{
    bool continued = signals.continued != 0;
    signals.continued = 0;
    return continued;
}
