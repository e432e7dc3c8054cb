// Start-up of the process on the host.
#include "platform/hooks.h"
#include "platform/host.h"
#include "platform/host/critical.h"
#include "platform/host/drives.h"
#include "platform/host/trace.h"
#include "platform/terminal/control.h"
#include "platform/terminal/screen.h"

#include <cstdlib>
#include <cstring>

// A file operation may take a while: what the screen shows is sent first.
static void before_host_call()
{
    screen_step_end(STEP_HOST_CALL);
}

// The trace's first line: the drive table, the current directory and PATH,
// as the program sees them.
static void trace_start()
{
    TraceDrive drives[DRIVE_COUNT];
    int count = 0;
    for (int number = 0; number < DRIVE_COUNT; ++number) {
        const char* root;
        const char* refused;
        DriveState state = drive_state(number, &root, &refused);
        if (state != DRIVE_UNMAPPED)
            drives[count++] = {drive_letter(number), root, state == DRIVE_READY, refused};
    }
    const char* below;
    int current = drive_current(&below);
    char directory[HOST_PATH_LIMIT + 3] = {drive_letter(current), ':', '\\'};
    size_t length = strlen(below);
    for (size_t i = 0; i < length; ++i)
        directory[2 + i] = below[i] == '/' ? '\\' : below[i];
    directory[length > 0 ? 2 + length : 3] = '\0';
    trace_write_start(drives, count, directory, dos_get_env("PATH"),
                      getenv("DOS_PATH") != nullptr);
}

// The signals come first: a refusal written to a closed pipe must fail like
// any write, not end the process.
int dos_start_up(StartTrace trace)
{
    signals_begin();
    critical_reset();
    platform_hooks.before_host_call = before_host_call;
    if (drives_begin() != 0)
        return -1;
    if (trace == START_TRACED)
        trace_begin();
    if (trace_fd >= 0)
        trace_start();
    return terminal_begin();
}
