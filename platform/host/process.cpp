// Running a program: the host file of a DOS name as a child process on a
// terminal of its own (child_terminal.cpp), waited for.
#include "platform/host.h"
#include "platform/host/critical.h"
#include "platform/host/drives.h"
#include "platform/host/osdep.h"
#include "platform/host/trace.h"
#include "platform/terminal/control.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Kinds of ending in the high byte of a termination code.
enum {
    END_NORMAL = 0,
    END_CONTROL_C = 1,  // Ended by SIGINT, as by Ctrl-C.
    END_SIGNAL = 2,     // Ended by any other signal; its number is the low byte.
};

// Argument 0 and the terminator: the child gets no other argument.
char* child_arguments[2];

// What a start needs and gives: the child's terminal, the child.
struct Spawn {
    ChildTerminal terminal;
    pid_t child;
};

// Every signal's default action and an empty mask, as a fresh program
// expects, whatever the launcher handles, ignores or holds.
void default_signals()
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
// then the program itself; a failure sends its errno back.
[[noreturn]] void child_exec(const char* path, const ChildTerminal* terminal, int report_fd)
{
    default_signals();
    if (child_terminal_attach(terminal) == 0)
        execve(path, child_arguments, environ);
    int error = errno;
    if (write(report_fd, &error, sizeof error) < 0)
        _exit(127);
    _exit(127);
}

// Starts the program at `path`. The exec's failure comes back through a pipe
// that a successful exec closes, so a program that cannot be loaded fails
// the start rather than looking like a program that ended. 0, or minus the
// error number.
int call_spawn(const char* path, void* context)
{
    Spawn* spawn = static_cast<Spawn*>(context);
    pid_t* child = &spawn->child;
    int report[2];
    if (int error = osdep_pipe_cloexec(report))
        return -error;
    *child = fork();
    if (*child == 0)
        child_exec(path, &spawn->terminal, report[1]);
    close(report[1]);
    if (*child < 0) {
        close(report[0]);
        return -EAGAIN;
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
    return -error;
}

}  // namespace

// The termination code of a child from its wait status.
static int termination_code(int status)
{
    if (WIFEXITED(status))
        return (END_NORMAL << 8) | (WEXITSTATUS(status) & 0xFF);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        return END_CONTROL_C << 8;
    if (WIFSIGNALED(status))
        return (END_SIGNAL << 8) | (WTERMSIG(status) & 0xFF);
    return END_SIGNAL << 8;
}

// Ctrl-C (or Ctrl-\) typed while the child runs reaches it through its
// terminal and ends it, not the launcher, as on DOS; a terminating signal
// sent to the launcher is passed on to the child's process group. Nothing
// the child started outlives it. -1 when it could not be started (`*error`
// says why), else its termination code.
static int run_child(HostName* name, int* error)
{
    Spawn spawn;
    spawn.child = 0;
    if (child_terminal_open(&spawn.terminal) != 0) {
        *error = errno;  // the terminal wing's calls answer as host calls do
        return -1;
    }
    // Every process the child starts becomes the launcher's child once its
    // own parent ends, one in a session or a process group of its own, out
    // of reach of the kill of the child's group and of the hang-up of its
    // terminal, included: all of them are ended with the child, or with the
    // launcher on a terminating signal.
    bool adopted = osdep_adopt_orphans(true);
    int started = host_name_call(name, call_spawn, &spawn, false);
    if (started < 0) {
        *error = -started;
        child_terminal_close(&spawn.terminal);
        if (adopted)
            osdep_adopt_orphans(false);
        return -1;
    }
    signals_on_child_end(osdep_end_descendants);
    int status = 0;
    int ran = child_terminal_run(&spawn.terminal, spawn.child, &status);
    osdep_end_descendants();
    signals_on_child_end(nullptr);
    if (adopted)
        osdep_adopt_orphans(false);
    if (ran != 0)
        return END_SIGNAL << 8;
    return termination_code(status);
}

int dos_exec_wait(const char* path, const char* arg0)
{
    HostName name;
    int error = path == nullptr ? EINVAL : host_name_from_dos(path, &name);
    if (error == 0 && name.names_directory)
        error = EISDIR;
    if (error != 0) {
        trace_exec(path, &name, -1, error);
        return -1;
    }
    child_arguments[0] = const_cast<char*>(arg0 != nullptr ? arg0 : path);
    child_arguments[1] = nullptr;
    int result = run_child(&name, &error);
    trace_exec(path, &name, result, error);
    return result;
}
