// The critical-error path: the handler the launcher installs, and how a
// failing host call is reported to it.
#include "platform/host.h"
#include "platform/host/critical.h"
#include "platform/osdep.h"
#include "platform/host/trace.h"

#include <cerrno>

namespace {

CriticalErrorHandler installed_handler;  // Null until the launcher installs one.
bool handler_running;                    // The handler is being called.
bool returned_straight;                  // The running handler asked to leave.

// What a line of the trace calls an error code.
const char* critical_kind(int error_code)
{
    switch (error_code & 0xFF) {
    case CRITICAL_WRITE_PROTECTED:
        return "disk write-protected";
    case CRITICAL_NOT_READY:
        return "drive not ready";
    case CRITICAL_WRITE_FAULT:
        return "write fault";
    case CRITICAL_READ_FAULT:
        return "read fault";
    default:
        return "error";
    }
}

// The letter of the drive of status word `status_word`; '\0' when it is
// not a disk error.
char critical_drive(int status_word)
{
    return (status_word & 0x8000) != 0 ? '\0' : drive_letter(status_word & 0xFF);
}

// What a line of the trace says of the handler's answer.
const char* critical_answer(int action, bool straight)
{
    if (straight)
        return "returned straight to the program; the call fails";
    switch (action) {
    case CRITICAL_IGNORE:
        return "answered ignore; the call fails";
    case CRITICAL_RETRY:
        return "answered retry; the call is tried again, at most 3 times";
    case CRITICAL_ABORT:
        return "answered abort; the process ends with status 0";
    default:
        return "answered fail; the call fails";
    }
}

}  // namespace

void dos_set_critical_handler(CriticalErrorHandler handler)
{
    installed_handler = handler;
}

// Outside a handler there is no interrupted call to end, so it does nothing.
void dos_return_from_critical(int error_code)
{
    (void)error_code;
    if (handler_running)
        returned_straight = true;
}

void critical_reset()
{
    installed_handler = nullptr;
    handler_running = false;
    returned_straight = false;
}

CriticalAction critical_deliver(int error_code, int status_word)
{
    if (installed_handler == nullptr)
        return CRITICAL_IGNORE;
    // A disk error met by the handler itself fails at once, as DOS allows no
    // nested critical error.
    if (handler_running) {
        trace_critical(critical_kind(error_code), critical_drive(status_word), error_code,
                       status_word, "is already running; the call fails");
        return CRITICAL_FAIL;
    }
    handler_running = true;
    returned_straight = false;
    int action = installed_handler(error_code & 0xFF, status_word & 0xFFFF, 0, 0);
    handler_running = false;
    trace_critical(critical_kind(error_code), critical_drive(status_word), error_code,
                   status_word, critical_answer(action, returned_straight));
    if (returned_straight)
        return CRITICAL_FAIL;
    if (action == CRITICAL_ABORT)
        dos_exit(0);
    if (action == CRITICAL_RETRY || action == CRITICAL_IGNORE)
        return static_cast<CriticalAction>(action);
    return CRITICAL_FAIL;
}

bool critical_ask_retry(int error_code, int drive, int* tries)
{
    CriticalAction action = critical_deliver(error_code, drive & 0xFF);
    if (action != CRITICAL_RETRY || *tries >= CRITICAL_RETRY_LIMIT)
        return false;
    ++*tries;
    return true;
}

// The error code a host failure reaches the handler with; -1 when it is not
// a disk error.
static int critical_code(int error, bool writing)
{
    switch (error) {
    case EIO:
        return writing ? CRITICAL_WRITE_FAULT : CRITICAL_READ_FAULT;
    case EROFS:
        return CRITICAL_WRITE_PROTECTED;
    case ERROR_NO_MEDIUM:
        return CRITICAL_NOT_READY;
    default:
        return -1;
    }
}

bool critical_retry(int drive, int error, bool writing, int* tries)
{
    int code = critical_code(error, writing);
    return code >= 0 && critical_ask_retry(code, drive, tries);
}

void critical_report(int drive, int error, bool writing)
{
    int code = critical_code(error, writing);
    if (code >= 0)
        critical_deliver(code, drive & 0xFF);
}
