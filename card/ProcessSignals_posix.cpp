/*
 * Builds the stop set from a fixed list, SIGPWR and SIGSTKFLT only where the platform defines
 * them, and each real-time signal from SIGRTMIN to SIGRTMAX.
 */
#include "ProcessSignals.h"

#include <initializer_list>

sigset_t StopSignals() {
    sigset_t Signals;
    sigemptyset(&Signals);
    for (int S :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO})
        sigaddset(&Signals, S);
#ifdef SIGPWR
    sigaddset(&Signals, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&Signals, SIGSTKFLT);
#endif
    // The real-time signals end a process by default too.
    for (int S = SIGRTMIN; S <= SIGRTMAX; ++S) sigaddset(&Signals, S);
    return Signals;
}
