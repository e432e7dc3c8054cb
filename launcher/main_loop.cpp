// Start-up and the main loop: the form is offered until one pass ends without
// a failed rewrite or a disk error, failures being shown on the status line.
#include "launcher/launcher.h"
#include "shared/globals.h"

#include "console/console.h"
#include "deffile/deffile.h"
#include "platform/host.h"
#include "platform/terminal.h"

#include <cstdio>
#include <cstring>

enum {
    STATUS_ROW = 24,
    STATUS_COLUMN = 1,
    // The two targets of a rewrite.
    DESIGN_DIRECTORY = 1,
    CURRENT_DIRECTORY = 0,
};

// The disk-error message, formatted with its drive letter.
static char status_message[50];

// 39 blanks erase both messages and leave the ESC hint further right.
static const char STATUS_BLANKS[] = "                                       ";
static_assert(sizeof STATUS_BLANKS == 40, "the status line is erased by 39 blanks");

void start_up()
{
    dos_set_critical_handler(critical_error_handler);
    disk_error_code = 0;
    std::memset(user_disk_name, 0, sizeof user_disk_name);
    locate_main_program();
    read_def_defaults(1);
    read_def_defaults(2);
    set_text_mode();
    run_logo_program();
}

// Shows what failed in this pass and waits for any key, Ctrl-C included.
static void report_failure()
{
    if (update_status > 0)
        put_text_at("Bad path name Press any key", STATUS_ROW, STATUS_COLUMN);
    if (disk_error_code >= DISK_ERROR_BASE) {
        std::snprintf(status_message, sizeof status_message,
                      "disk error on drive %c  Press any key",
                      drive_letter(disk_error_drive(disk_error_code)));
        put_text_at(status_message, STATUS_ROW, STATUS_COLUMN);
    }
    dos_read_char_no_echo();
    put_text_at(STATUS_BLANKS, STATUS_ROW, STATUS_COLUMN);
}

// Writes the answers into the design directory's definition file and, when
// that went well, into the current directory's.
static void record_answers()
{
    update_status = update_def_file(DESIGN_DIRECTORY);
    if (disk_error_code == 0 && update_status == 0)
        update_status = update_def_file(CURRENT_DIRECTORY);
    if (disk_error_code >= DISK_ERROR_BASE || update_status > 0)
        report_failure();
}

int16_t run_main_loop()
{
    for (;;) {
        disk_error_code = 0;
        update_status = 0;
        draw_form();
        run_form();
        if (escape_flag != 0)
            update_status = 0;
        else
            record_answers();
        if (disk_error_code == 0 && update_status <= 0)
            return update_status;
    }
}
