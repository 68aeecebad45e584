/*
 * Keeps the first end event and runs the end callback for it.
 */
#include "EndSignals.h"

void TEndSignals::Deliver(int Event) {
    if (FReceived) return;
    FReceived = Event;
    if (FOnEnd) FOnEnd();
}
