// The launcher's entry point: command-line arguments are ignored, and the
// process always ends with status 0.
#include "launcher/launcher.h"

#include "platform/host.h"

int main()
{
    if (dos_start_up(START_TRACED) != 0)
        dos_exit(0);
    start_up();
    dos_exit(run_main_loop());
}
