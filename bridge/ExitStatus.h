// The exit status of rs232-relais-bridge. The numbers it shares with
// rs232-relais-ctl mean the same; a device that can never appear has its
// own, so that the service manager does not restart in vain (one merely not
// there yet is waited for while serving).
#pragma once

enum TBridgeExit : int {
    BridgeExitOk = 0,          // stopped by SIGTERM, SIGINT or another stop signal
    BridgeExitFailure = 1,     // cannot listen, or failed while running
    BridgeExitUsage = 2,       // the call or its settings are wrong
    BridgeExitCannotOpen = 3,  // a port cannot be opened or set up
    BridgeExitBusy = 4,        // another program holds a port (code 16)
    BridgeExitNoDevice = 7,    // a port's device can never appear (code 20), or cannot be watched
};
