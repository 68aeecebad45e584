#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "Card.h"

// C-style escaping for the log: printable ASCII as it is, the rest as \r,
// \n, \t, \\, \" or \xHH.
std::string Escape(std::string_view bytes);

// The event log: one line per event, "<seconds since the epoch> <event>",
// flushed at once so a test can read it while the card runs.
//   start <slave> link <link> baud <baud>     open      close
//   rx <hex> "<byte>"                          tx <count> "<text>"
//   drop <count>   overrun <count>   vanish   return <slave>
//   flood <rate> <seconds>   flood end <bytes>   control "<line>"   quit
class EventLog {
public:
    // "" logs nowhere, "-" to standard output.
    explicit EventLog(const std::string& path);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void Write(std::string_view event);

private:
    std::FILE* file_ = nullptr;
};

struct CardStatus {
    const RelayCard* card = nullptr;
    std::string link;
    std::string slave;
    unsigned baud = 0;
    enum class Line { Closed, Open, Unplugged } line = Line::Closed;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
};

// What a person watching the card sees. On a terminal: a panel with the five
// relays that stays at the bottom, the events scrolling above it. Otherwise
// plain lines, one whenever the relays change.
class CardView {
public:
    explicit CardView(bool terminal);
    ~CardView();

    // An event as in the log, shown with the local time of day.
    void Event(const std::string& event);
    void Show(const CardStatus& status);

private:
    std::string Panel(const CardStatus& status) const;
    void Erase();

    bool terminal_;
    int panelLines_ = 0;
    std::string lastPanel_;
    std::string lastRelays_;  // with the line state, on a terminal
    std::chrono::steady_clock::time_point lastDraw_{};
};
