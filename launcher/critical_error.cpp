// Critical-error capture: a disk error is recorded for the code that made the
// call, so that no system prompt ever interrupts the form.
#include "launcher/launcher.h"
#include "shared/globals.h"

#include "platform/host.h"
#include "platform/terminal.h"

int critical_error_handler(int error_code, int status_word,
                           int header_segment, int header_offset)
{
    (void)error_code;
    (void)header_segment;
    (void)header_offset;
    if (static_cast<int16_t>(status_word) < 0) {
        // Not a disk error: the call that met it simply fails.
        dos_display_string("drive error$");
        dos_return_from_critical(-1);
        return CRITICAL_FAIL;
    }
    disk_error_code = disk_error_record(status_word & 0xFF);
    return CRITICAL_IGNORE;
}
