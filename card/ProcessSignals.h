// The signals that end a process by default and can be caught, taken as a
// request to stop: a program that holds a card blocks them all and takes
// them through a descriptor, so that none of them ends it with a pulse's
// way back unsent. Faults (SIGSEGV, SIGABRT, ...) are not among them: they
// cannot wait for a loop, the way-back guard (WayBackGuard.h) covers them.
// SIGPIPE neither: the programs ignore it and see EPIPE instead.
#pragma once

#include <signal.h>

sigset_t StopSignals();
