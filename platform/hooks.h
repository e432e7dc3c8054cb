// Every function pointer that one part of platform/ installs for another to
// call, in one table: each read site calls through `platform_hooks`, so that
// a reader of the call sees that the callee was put there by someone else,
// and this header says by whom. The header includes nothing, so that both
// wings may read it without an arrow between them.
//
// The critical-error handler is not here: it is the program's own interrupt
// vector, which the launcher sets and reads back through the DOS services
// (dos_set_critical_handler in platform/host.h), as a DOS program sets and
// reads its vectors; it belongs to the interface the launcher is written
// against, not to the wiring inside the layer.
#pragma once

struct PlatformHooks {
    // The next key as a BIOS word, waiting at most `timeout_ms` milliseconds
    // (-1: as long as it takes), or a KeyWait answer (platform/terminal/
    // control.h). Installed by console_use_keys, which terminal_begin calls
    // for the real terminal and a test's in-memory console for its queue;
    // read by the console services' key wait (console.cpp). Null: no key
    // comes.
    int (*key_source)(int timeout_ms);

    // Give the terminal back: for good on a terminating signal, before the
    // process ends; for a suspend, before the process stops (the next key
    // wait takes it again). Installed by terminal_begin; read by the signal
    // handlers (signals.cpp), so called only in the waits that let the
    // signals through. Null: nothing to give back.
    void (*end_terminal)();
    void (*stop_terminal)();

    // Called before every host call on a DOS name, as a file operation may
    // take a while: start-up (dos_start_up) puts the end of the screen's
    // step there, the drive table knowing no screen; read by host_name_place
    // and host_name_call (drives.cpp). Null: nothing.
    void (*before_host_call)();
};

// All null until installed; constant-initialised, so nothing reads it before
// it is set up.
extern PlatformHooks platform_hooks;
