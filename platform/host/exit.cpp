// The end of the process on the host: the trace's last line, the terminal
// given back, and the exit, from the program or from a critical error's
// abort.
#include "platform/host.h"
#include "platform/host/trace.h"
#include "platform/terminal/control.h"

#include <unistd.h>

void dos_exit(int status)
{
    trace_exit(status);
    terminal_end();
    _exit(status);
}
