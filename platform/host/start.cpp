// Start-up of the process on the host.
#include "platform/host.h"
#include "platform/host/critical.h"
#include "platform/host/drives.h"
#include "platform/host/trace.h"
#include "platform/terminal/control.h"
#include "platform/terminal/screen.h"

// A file operation may take a while: what the screen shows is sent first.
static void before_host_call()
{
    screen_step_end(STEP_HOST_CALL);
}

// The signals come first: a refusal written to a closed pipe must fail like
// any write, not end the process.
int dos_start_up()
{
    signals_begin();
    critical_reset();
    drives_before_host_call(before_host_call);
    if (drives_begin() != 0)
        return -1;
    trace_begin();
    return terminal_begin();
}
