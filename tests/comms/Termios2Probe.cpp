/*
 * Reads a terminal's input and output speeds through TCGETS2 and reports whether the speed field
 * is BOTHER.
 */
#include "Termios2Probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool ReadSpeeds(int Fd, uint32_t& Input, uint32_t& Output, bool& Other) {
    termios2 T{};
    if (::ioctl(Fd, TCGETS2, &T) != 0) return false;
    Input = T.c_ispeed;
    Output = T.c_ospeed;
    Other = (T.c_cflag & CBAUD) == BOTHER;
    return true;
}
