// What the Windows tests share: the simulated card on a pseudo-terminal that
// scripts/windows-tests.sh starts on the Linux side of Wine, and the
// modem-line file of the LD_PRELOAD fixture (ModemLines.c). The script
// hands their places over in the environment; without them (a real Windows
// PC) the tests that need the card are skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "comms/Thread.h"

// The file's layout, as ModemLines.c reads it.
struct ModemState {
    uint32_t Lines = 0;  // TIOCM_* bits
    uint32_t Cts = 0, Dsr = 0, Rng = 0, Dcd = 0, Frame = 0, Overrun = 0, Parity = 0, Brk = 0, BufOverrun = 0;
};

// Linux's TIOCM_* bits.
constexpr uint32_t LineDtr = 0x002, LineRts = 0x004, LineCts = 0x020, LineCd = 0x040, LineRi = 0x080,
                   LineDsr = 0x100;

inline std::string EnvOr(const char* Name, const std::string& Default = "") {
    const char* Value = std::getenv(Name);
    return Value && *Value ? Value : Default;
}

struct WineCard {
    // \\.\COM5: linked to the card's pseudo-terminal in the Wine prefix.
    std::string Port = EnvOr("RELAIS_TEST_PORT");
    std::string Control = EnvOr("RELAIS_TEST_CONTROL");  // the card's command pipe
    std::string Log = EnvOr("RELAIS_TEST_LOG");          // the card's event log
    std::string Modem = EnvOr("RELAIS_TEST_MODEM");      // the fixture's file, a Windows path

    bool Present() const { return !Port.empty() && !Control.empty() && !Log.empty(); }

    void Command(const std::string& Line) const {
        std::ofstream Pipe(Control, std::ios::binary);
        Pipe << Line << "\n";
    }

    std::string LogText() const {
        std::ifstream In(Log, std::ios::binary);
        std::stringstream Text;
        Text << In.rdbuf();
        return Text.str();
    }

    // Waits up to TimeoutMs for Text in the log after its first Offset bytes.
    bool LogShows(const std::string& Text, size_t Offset = 0, int TimeoutMs = 5000) const {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            const std::string All = LogText();
            if (All.size() > Offset && All.find(Text, Offset) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= Deadline) return false;
            WaitForSynchronize(20);
        }
    }

    // Whole or not at all: the fixture never reads a file cut short (all
    // lines off for a moment).
    void SetModem(const ModemState& State) const {
        const std::string Next = Modem + ".new";
        {
            std::ofstream Out(Next, std::ios::binary | std::ios::trunc);
            Out.write(reinterpret_cast<const char*>(&State), sizeof State);
        }
        std::filesystem::rename(Next, Modem);
    }

    ModemState ReadModem() const {
        ModemState State;
        std::ifstream In(Modem, std::ios::binary);
        In.read(reinterpret_cast<char*>(&State), sizeof State);
        return State;
    }
};

// Runs hand-overs on the main thread until Done() holds or TimeoutMs passed.
inline bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs = 5000) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= Deadline) return false;
        WaitForSynchronize(10);
    }
    return true;
}

// Runs hand-overs for a window in which something must NOT happen.
inline void PumpFor(int Ms) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < End) WaitForSynchronize(10);
}
