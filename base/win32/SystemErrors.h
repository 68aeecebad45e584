// The system error codes the libraries act on, by meaning: GetLastError
// values, which the Windows layers hand on where the POSIX ones give errno.
#pragma once

// Another program holds the device: a com port opened by another program
// refuses every further opener with ERROR_ACCESS_DENIED.
constexpr int ErrorBusy = 5;
// A write ran out of time with bytes unsent (ERROR_TIMEOUT).
constexpr int ErrorTimedOut = 1460;
// A write ended by the caller's cancel signal (ERROR_OPERATION_ABORTED).
constexpr int ErrorCancelled = 995;
// No such file or device (ERROR_FILE_NOT_FOUND).
constexpr int ErrorNotFound = 2;
