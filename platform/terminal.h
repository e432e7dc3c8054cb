// What the controlling terminal (terminal.cpp) and the console services
// (console.cpp) offer each other inside the host layer.
#pragma once

enum {
    KEY_WAIT_TIMEOUT = -1,  // no key within the time given
    KEY_WAIT_GONE = -2,     // the terminal has gone (end of input, hang-up)
};

// The next key from the terminal as a BIOS word, waiting at most
// `timeout_ms` milliseconds (-1: as long as it takes).
int terminal_wait_key(int timeout_ms);

// Puts the console services on the terminal: standard output on the screen
// when it is the terminal, standard input on the keyboard likewise.
void console_use_terminal(bool stdout_is_terminal, bool stdin_is_terminal);
