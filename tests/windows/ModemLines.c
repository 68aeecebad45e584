// A test fixture for Wine, loaded with LD_PRELOAD: it gives the slave side
// of a pseudo-terminal the modem lines and line counters of a serial port,
// which Wine asks for (TIOCMGET, TIOCGICOUNT, ...) and a pseudo-terminal
// lacks. The lines and counters live in a file that the tests write (path in
// RELAIS_MODEM_STATE; layout struct ModemState, little-endian); DTR and RTS
// set by the program are written back to it. Every other ioctl, and every
// descriptor that is no pseudo-terminal slave, goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

// The file's layout, shared with tests/windows/ModemState.h.
struct ModemState {
    uint32_t Lines;  // TIOCM_* bits
    uint32_t Cts, Dsr, Rng, Dcd, Frame, Overrun, Parity, Brk, BufOverrun;
};

typedef int (*IoctlCall)(int, unsigned long, ...);

static IoctlCall RealIoctl(void) {
    static IoctlCall Real;
    if (!Real) Real = (IoctlCall)dlsym(RTLD_NEXT, "ioctl");
    return Real;
}

// Unix98 pseudo-terminal slaves have the majors 136..143.
static int IsPtySlave(int Fd) {
    struct stat St;
    if (fstat(Fd, &St) != 0 || !S_ISCHR(St.st_mode)) return 0;
    return major(St.st_rdev) >= 136 && major(St.st_rdev) <= 143;
}

static int LoadState(struct ModemState* State) {
    memset(State, 0, sizeof *State);
    const char* Path = getenv("RELAIS_MODEM_STATE");
    if (!Path) return 0;
    const int Fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return 1;  // no file yet: all lines off
    (void)!pread(Fd, State, sizeof *State, 0);
    close(Fd);
    return 1;
}

// Only the program's own lines (DTR, RTS) are written back.
static void StoreOwnLines(uint32_t Lines) {
    const char* Path = getenv("RELAIS_MODEM_STATE");
    if (!Path) return;
    struct ModemState State;
    LoadState(&State);
    State.Lines = (State.Lines & ~(uint32_t)(TIOCM_DTR | TIOCM_RTS)) | (Lines & (TIOCM_DTR | TIOCM_RTS));
    // Whole or not at all, as the tests write it: a new file put in place.
    char Next[4096];
    snprintf(Next, sizeof Next, "%s.fixture", Path);
    const int Fd = open(Next, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (Fd < 0) return;
    const int Whole = pwrite(Fd, &State, sizeof State, 0) == (ssize_t)sizeof State;
    close(Fd);
    if (Whole) rename(Next, Path);
}

// Waits until a line of Mask changes (TIOCMIWAIT), looking every 2 ms.
static int WaitForLines(int Fd, unsigned long Mask) {
    struct ModemState Before, Now;
    LoadState(&Before);
    const struct timespec Pause = {0, 2000000};
    for (;;) {
        nanosleep(&Pause, NULL);
        if (fcntl(Fd, F_GETFD) < 0) return -1;
        LoadState(&Now);
        if ((Now.Lines ^ Before.Lines) & Mask) return 0;
        if ((Mask & TIOCM_RNG) && Now.Rng != Before.Rng) return 0;
        if ((Mask & TIOCM_CD) && Now.Dcd != Before.Dcd) return 0;
        if ((Mask & TIOCM_CTS) && Now.Cts != Before.Cts) return 0;
        if ((Mask & TIOCM_DSR) && Now.Dsr != Before.Dsr) return 0;
    }
}

int ioctl(int Fd, unsigned long Request, ...) {
    va_list Args;
    va_start(Args, Request);
    void* Argument = va_arg(Args, void*);
    va_end(Args);
    struct ModemState State;
    switch (Request) {
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
        case TIOCMIWAIT:
        case TIOCGICOUNT:
            if (!IsPtySlave(Fd) || !LoadState(&State)) break;
            switch (Request) {
                case TIOCMGET:
                    *(int*)Argument = (int)State.Lines;
                    return 0;
                case TIOCMSET:
                    StoreOwnLines((uint32_t) * (int*)Argument);
                    return 0;
                case TIOCMBIS:
                    StoreOwnLines(State.Lines | (uint32_t) * (int*)Argument);
                    return 0;
                case TIOCMBIC:
                    StoreOwnLines(State.Lines & ~(uint32_t) * (int*)Argument);
                    return 0;
                case TIOCMIWAIT:
                    return WaitForLines(Fd, (unsigned long)Argument);
                case TIOCGICOUNT: {
                    struct serial_icounter_struct* C = Argument;
                    memset(C, 0, sizeof *C);
                    C->cts = (int)State.Cts;
                    C->dsr = (int)State.Dsr;
                    C->rng = (int)State.Rng;
                    C->dcd = (int)State.Dcd;
                    C->frame = (int)State.Frame;
                    C->overrun = (int)State.Overrun;
                    C->parity = (int)State.Parity;
                    C->brk = (int)State.Brk;
                    C->buf_overrun = (int)State.BufOverrun;
                    return 0;
                }
            }
            break;
        default:
            break;
    }
    return RealIoctl()(Fd, Request, Argument);
}
