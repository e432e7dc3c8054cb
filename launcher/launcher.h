// Launcher control: start-up, the main loop, critical-error capture and the
// logo launch.
#pragma once

#include <cstdint>

// The critical-error handler that the launcher installs first of all.
int critical_error_handler(int error_code, int status_word,
                           int header_segment, int header_offset);

// Runs LOGO.EXE from the main program's directory and waits for it; ends the
// process when it cannot be started.
void run_logo_program();

// Start-up, in this order: installs the critical-error handler, clears the
// disk-error record and the design drive, finds the main program, loads the
// design drive and directory and then the design file name from the
// definition files, sets the text mode and runs the logo program.
void start_up();

// Passes of the main loop until one ends without a failure; returns the exit
// status, which is 0.
int16_t run_main_loop();
