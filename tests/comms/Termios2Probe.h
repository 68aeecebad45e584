// Reads back the speeds of a terminal through termios2 (a separate unit:
// the kernel's termios structures clash with <termios.h>).
#pragma once

#include <cstdint>

// False when the call fails. Also gives whether c_cflag carries BOTHER.
bool ReadSpeeds(int Fd, uint32_t& Input, uint32_t& Output, bool& Other);
