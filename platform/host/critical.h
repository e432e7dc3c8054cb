// How the services of the layer hand a disk error to the installed
// critical-error handler and act on its answer.
#pragma once

#include "platform/host.h"

enum {
    // Error codes as the handler receives them.
    CRITICAL_WRITE_PROTECTED = 0x00,
    CRITICAL_NOT_READY = 0x02,
    CRITICAL_WRITE_FAULT = 0x0A,
    CRITICAL_READ_FAULT = 0x0B,
    // Retries granted to one call before it fails, however often the handler
    // asks, so that a drive that never recovers cannot hang the program.
    CRITICAL_RETRY_LIMIT = 3,
};

// Calls the installed handler and returns the action that the call must
// take: CRITICAL_IGNORE and CRITICAL_FAIL both make it fail (there is nothing
// to ignore a missing file into), CRITICAL_RETRY tries it again. Abort ends
// the process with status 0. Without a handler the error is ignored.
CriticalAction critical_deliver(int error_code, int status_word);

// Reports error `error_code` on `drive` and says whether the call should be
// tried again: the handler asked for it and fewer than CRITICAL_RETRY_LIMIT
// retries have been made (counted in *tries).
bool critical_ask_retry(int error_code, int drive, int* tries);

// As critical_ask_retry for a host call on `drive` that failed with error
// number `error`; a failure that is not a disk error (EIO, EROFS, a missing
// medium) is not reported and gives false.
bool critical_retry(int drive, int error, bool writing, int* tries);

// Reports a host call on `drive` that failed with error number `error` and
// is not tried again, whatever the handler answers; as critical_retry, a
// failure that is not a disk error is not reported.
void critical_report(int drive, int error, bool writing);

// Forgets the installed critical-error handler.
void critical_reset();
