// The ways back of running pulses, kept where a dying process still finds
// them: a fault (SIGSEGV, SIGBUS, ...) or an exception nobody caught
// (std::terminate, then SIGABRT) ends the process without any unwinding,
// and a door opener must not stay open. The handlers write what is armed
// straight to the descriptor, with nothing but async-signal-safe calls, and
// then hand the signal to what handled it before (the default action, or a
// sanitizer's report), which ends the process as it would have. Short of SIGKILL
// (and a power cut) no way back is lost. One implementation per system.
#pragma once

#include <string>

namespace WayBackGuard {

// Installs the handlers (once per process; later calls do nothing).
void Install();

// A way back is owed on Fd: Bytes (at most 8) are what to write. Gives a
// slot, or -1 when all are taken (the way back is then not guarded).
int Arm(int Fd, const std::string& Bytes);
// The owner is about to send the way back itself (or it is not owed any
// more). False when a dying thread has taken it and sends it: the owner must
// not send it a second time (the relay would switch over again).
bool Disarm(int Slot);

// Slots guarded at most at once: the bridge's cards have one pulse each.
inline constexpr int Slots = 64;

}  // namespace WayBackGuard
