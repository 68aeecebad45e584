// How a TDCB becomes the kernel's termios2. Kept apart because the kernel's
// terminal structures clash with <termios.h>.
#pragma once

#include <asm/termbits.h>

#include "comms/Comms.h"

// Puts the line settings of Dcb into T, keeping T's other fields. False,
// with errno EINVAL, for a setting the line driver cannot carry out.
bool TermiosFromDcb(const TDCB& Dcb, termios2& T);
