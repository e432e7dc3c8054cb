// Start-up of the process on the host.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/trace.h"

// The signals come first: a refusal written to a closed pipe must fail like
// any write, not end the process.
int dos_start_up()
{
    signals_begin();
    critical_reset();
    if (drives_begin() != 0)
        return -1;
    trace_begin();
    return terminal_begin();
}
