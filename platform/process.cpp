// Running a program: the host file of a DOS name as a child process, waited
// for with the terminal handed back to it.
#include "platform/critical.h"
#include "platform/drives.h"
#include "platform/internal.h"
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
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

// Starts the program at `path`; the spawn reports a failed exec as an error.
int call_spawn(const char* path, void* context)
{
    pid_t* child = static_cast<pid_t*>(context);
    posix_spawnattr_t attributes;
    sigset_t signals;
    posix_spawnattr_init(&attributes);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int error = posix_spawn(child, path, nullptr, &attributes, child_arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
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

static int child_wait(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return END_SIGNAL << 8;
    }
    return termination_code(status);
}

// Ctrl-C and Ctrl-\ at the terminal end the child, not the launcher waiting
// for it, as on DOS.
static int run_child(HostName* name)
{
    struct sigaction ignore = {};
    struct sigaction old_interrupt;
    struct sigaction old_quit;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_interrupt);
    sigaction(SIGQUIT, &ignore, &old_quit);
    pid_t child = 0;
    int result = -1;
    if (host_name_call(name, call_spawn, &child, 0) == 0)
        result = child_wait(child);
    sigaction(SIGINT, &old_interrupt, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return result;
}

int dos_exec_wait(const char* path, const char* arg0)
{
    HostName name;
    if (path == nullptr || host_name_from_dos(path, &name) != 0 || name.names_directory)
        return -1;
    child_arguments[0] = const_cast<char*>(arg0 != nullptr ? arg0 : path);
    child_arguments[1] = nullptr;
    terminal_suspend();
    int result = run_child(&name);
    terminal_resume();
    return result;
}
