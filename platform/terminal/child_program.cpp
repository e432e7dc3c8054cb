// Running a program, from its arguments to the end of everything it
// started: the program on a terminal of its own (child_terminal.cpp) in a
// session of its own, with every signal at its default, waited for; then
// what it left is ended, its orphans being the launcher's children.
#include "platform/osdep.h"
#include "platform/terminal/control.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Every signal's default action and an empty mask, as a fresh program
// expects, whatever the launcher handles, ignores or holds.
static void default_signals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP)
            sigaction(number, &action, nullptr);  // fails on numbers the C library keeps
    sigset_t signals;
    sigemptyset(&signals);
    sigprocmask(SIG_SETMASK, &signals, nullptr);
}

// The child's side of a start: its terminal and default signal handling,
// then the program itself; a failure sends its error number back.
[[noreturn]] static void child_exec(const char* path, char* const* arguments,
                                    const ChildTerminal* terminal, int report_fd)
{
    default_signals();
    int error = child_terminal_attach(terminal);
    if (error == 0) {
        execve(path, arguments, environ);
        error = errno;
    }
    if (write(report_fd, &error, sizeof error) < 0)
        _exit(127);
    _exit(127);
}

// Starts the program at `path` on `terminal`; its pid in `*child`. The
// exec's failure comes back through a pipe that a successful exec closes,
// so a program that cannot be loaded fails the start rather than looking
// like a program that ended. 0, or the error number.
static int start(const char* path, char* const* arguments, const ChildTerminal* terminal,
                 pid_t* child)
{
    int report[2];
    if (int error = osdep_pipe_cloexec(report))
        return error;
    *child = fork();
    if (*child == 0)
        child_exec(path, arguments, terminal, report[1]);
    close(report[1]);
    if (*child < 0) {
        close(report[0]);
        return EAGAIN;
    }
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got <= 0)
        return 0;
    while (waitpid(*child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
}

ChildEnd child_program_run(const char* path, const char* arg0)
{
    ChildEnd end = {CHILD_ENDED, 0, 0};
    ChildTerminal terminal;
    if (int error = child_terminal_open(&terminal)) {
        end.run = CHILD_NO_TERMINAL;
        end.error = error;
        return end;
    }
    // Every process the child starts becomes the launcher's child once its
    // own parent ends, one in a session or a process group of its own, out
    // of reach of the kill of the child's group and of the hang-up of its
    // terminal, included: all of them are ended with the child, or with the
    // launcher on a terminating signal (signals.cpp).
    bool adopted = osdep_adopt_orphans(true);
    char* arguments[2] = {const_cast<char*>(arg0), nullptr};
    pid_t child = 0;
    if (int error = start(path, arguments, &terminal, &child)) {
        child_terminal_close(&terminal);
        if (adopted)
            osdep_adopt_orphans(false);
        end.run = CHILD_NOT_STARTED;
        end.error = error;
        return end;
    }
    end.error = child_terminal_run(&terminal, child, &end.status);
    osdep_end_descendants();
    if (adopted)
        osdep_adopt_orphans(false);
    if (end.error != 0)
        end.run = CHILD_NOT_WAITED;
    return end;
}
