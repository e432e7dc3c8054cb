// Why a step of a host service failed, handed back as the step's answer so
// that the service's trace line can say it: the host call that failed, where
// the service makes more than one, and why a check refused what it found,
// where the error number cannot tell.
#pragma once

#include <cerrno>

// The error of a check that refuses what it found (the failure's reason says
// which): the host's own for a file that may not be written.
constexpr int REFUSED = EACCES;

struct Failure {
    int error;           // The error number; 0: the step did not fail.
    const char* call;    // The host call that failed ("fsync"); null: the error tells.
    const char* reason;  // Why a check refused; null: the error tells.
};

// No failure.
constexpr Failure SUCCEEDED = {0, nullptr, nullptr};

// A failure that its error number tells.
inline Failure failure_of(int error)
{
    return {error, nullptr, nullptr};
}

// Host call `call` (its host name, "fsync") failed with error number `error`.
inline Failure failed_call(const char* call, int error)
{
    return {error, call, nullptr};
}

// A check refused what it found, for `reason`.
inline Failure refused(const char* reason)
{
    return {REFUSED, nullptr, reason};
}
