// Running a program: the host file of a DOS name, run by the terminal wing
// (child_program_run) from its start to the end of what it started, and its
// end given as DOS gives a termination code.
#include "platform/host.h"
#include "platform/host/drives.h"
#include "platform/host/trace.h"
#include "platform/terminal/control.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace {

// Kinds of ending in the high byte of a termination code.
enum {
    END_NORMAL = 0,
    END_CONTROL_C = 1,  // Ended by SIGINT, as by Ctrl-C.
    END_SIGNAL = 2,     // Ended by any other signal; its number is the low byte.
};

// What a run needs and gives: argument 0; the termination code, or the
// error number when no terminal could be opened for it.
struct Run {
    const char* arg0;
    int code;
    int terminal_error;
};

// The termination code of a child from its wait status.
int termination_code(int status)
{
    if (WIFEXITED(status))
        return (END_NORMAL << 8) | (WEXITSTATUS(status) & 0xFF);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        return END_CONTROL_C << 8;
    if (WIFSIGNALED(status))
        return (END_SIGNAL << 8) | (WTERMSIG(status) & 0xFF);
    return END_SIGNAL << 8;
}

// The run as a host call on the name's spelling: a program that cannot be
// started answers minus the error number, so that a miss has the name
// folded and the run tried again. No terminal for it is no answer about
// the name, and ends the call at once.
int call_run(const char* path, void* context)
{
    Run* run = static_cast<Run*>(context);
    ChildEnd end = child_program_run(path, run->arg0);
    switch (end.run) {
    case CHILD_ENDED:
        run->code = termination_code(end.status);
        return 0;
    case CHILD_NOT_WAITED:
        run->code = END_SIGNAL << 8;
        return 0;
    case CHILD_NOT_STARTED:
        return -end.error;
    case CHILD_NO_TERMINAL:
        run->terminal_error = end.error;
        return 0;
    }
    return -EINVAL;
}

}  // namespace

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
    Run run = {arg0 != nullptr ? arg0 : path, -1, 0};
    int answer = host_name_call(&name, call_run, &run, false);
    error = answer < 0 ? -answer : run.terminal_error;
    int result = error != 0 ? -1 : run.code;
    trace_exec(path, &name, result, error);
    return result;
}
