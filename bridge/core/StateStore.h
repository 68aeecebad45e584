// The bridge's state folder (--state-dir): the relays last known on, so a
// restart can restore them, and the MQTT topics it published, so those of a
// card no longer served can be cleared. Every file is replaced atomically:
// a crash or power loss leaves the old file or the new one, never a part.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "CardHub.h"
#include "RelayCard.h"

// The folder to use: Given, else the first of $STATE_DIRECTORY (systemd's
// StateDirectory=), else $XDG_STATE_HOME/rs232-relais, else
// ~/.local/state/rs232-relais; made (mode 0700) when missing. Throws
// std::runtime_error when it cannot be made or written.
std::string StateFolder(const std::string& Given);

// Writes Text to Path through a temporary file beside it, synced, then
// renamed over Path. Throws std::runtime_error.
void WriteFileAtomically(const std::string& Path, const std::string& Text);
// The whole file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& Path);

using TRelaysOn = std::array<bool, RelayCount>;
// The saved relays per card id (relays.json); empty when there is none.
std::map<std::string, TRelaysOn> LoadRelayStates(const std::string& Folder);

// Keeps relays.json up to date with every change the hub tells, on a thread
// of its own so the card's loop never waits for the disk; the last change is
// written before the destructor returns.
class TRelayStateSaver {
public:
    TRelayStateSaver(TCardHub& Hub, std::string Folder);
    ~TRelayStateSaver();

private:
    void Run();
    TCardHub& FHub;
    const std::string FFile;
    int FSubscription = -1;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::map<std::string, TRelaysOn> FRelays;  // under FLock
    bool FDirty = false;
    bool FStop = false;
    std::thread FThread;
};
