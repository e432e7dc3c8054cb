// Start-up and end of the process on the host.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "platform/trace.h"

#include <unistd.h>

int dos_start_up()
{
    critical_reset();
    if (drives_begin() != 0)
        return -1;
    trace_begin();
    return terminal_begin();
}

int test_platform_begin()
{
    critical_reset();
    console_begin_memory();
    return drives_begin();
}

void dos_exit(int status)
{
    trace_exit(status);
    terminal_end();
    _exit(status);
}
