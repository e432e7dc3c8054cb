// The logo launch: LOGO.EXE from the main program's directory runs to its end
// before the first form is drawn over what it left.
#include "launcher/launcher.h"
#include "shared/globals.h"

#include "platform/host.h"
#include "platform/terminal.h"

#include <cstring>

// Room for the longest directory (66 characters) and the program name, so the
// path is always carried whole.
static char logo_path_name[67 + 8];

static const char LOGO_PROGRAM[] = "LOGO.EXE";
static_assert(sizeof logo_path_name >= sizeof found_path_name - 1 + sizeof LOGO_PROGRAM,
              "the logo path holds the longest directory and the program name");

void run_logo_program()
{
    std::memcpy(logo_path_name, found_path_name, sizeof found_path_name);
    logo_path_name[sizeof found_path_name - 1] = '\0';
    std::strcat(logo_path_name, LOGO_PROGRAM);
    if (dos_exec_wait(logo_path_name, LOGO_PROGRAM) == -1) {
        static const char message[] = "error *** Failed to display Kestralon logo\n";
        dos_write_stdout(message, sizeof message - 1);
        dos_exit(0);
    }
}
