// The system error codes the libraries act on, by meaning: errno values.
#pragma once

#include <cerrno>

// Another program holds the device.
constexpr int ErrorBusy = EBUSY;
// A write ran out of time with bytes unsent.
constexpr int ErrorTimedOut = ETIMEDOUT;
// A write ended by the caller's cancel signal.
constexpr int ErrorCancelled = ECANCELED;
// No such file or device.
constexpr int ErrorNotFound = ENOENT;
