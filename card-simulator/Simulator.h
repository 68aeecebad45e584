#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Card.h"
#include "Control.h"
#include "Flood.h"
#include "Output.h"
#include "PtyLine.h"
#include "Transmitter.h"

struct SimOptions {
    std::string link;
    std::string log;
    std::string control;
    unsigned baud = 1200;
    std::optional<gid_t> group;
    bool quiet = false;
};

// The card on its line: reads the commands that arrive, answers them, sends
// what it is told to over the control pipe, and watches whether a program
// holds the other end.
class Simulator {
public:
    explicit Simulator(const SimOptions& options);
    // Runs until "quit" or SIGINT/SIGTERM/SIGHUP.
    void Run();

private:
    using Clock = std::chrono::steady_clock;
    using Line = CardStatus::Line;

    void Log(const std::string& event);
    void SetLine(Line line);
    void CheckLine();
    void ReadCommands();
    void Transmit(Clock::time_point now);
    void Deliver(const std::string& bytes);
    void HandleControl(Clock::time_point now);
    int Timeout(Clock::time_point now) const;
    CardStatus Status() const;

    SimOptions options_;
    RelayCard card_;
    PtyLine line_;
    Transmitter transmitter_;
    Flood flood_;
    EventLog log_;
    CardView view_;
    std::unique_ptr<ControlFifo> control_;
    Line state_ = Line::Closed;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    bool quit_ = false;
};
