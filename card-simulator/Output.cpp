/*
 * Writes the simulator's output in two forms. EventLog appends timestamped events to a file or to
 * stdout. CardView draws a status panel on a terminal; on plain output it prints the relay summary
 * only when that changes. On a terminal, Event erases the panel, prints the event and clears
 * lastPanel_, so the next Show draws the panel again below it. Erase depends on panelLines_ to
 * move the cursor back over the panel.
 */
#include "Output.h"

#include "Escapes.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

std::string Escape(std::string_view bytes) { return EncodeEscapes(bytes, {.Quoted = true, .ZeroAsHex = true}); }

EventLog::EventLog(const std::string& path) {
    // The path "-" logs to stdout, and an empty path leaves file_ null, so Write does nothing.
    if (path == "-") {
        file_ = stdout;
    } else if (!path.empty()) {
        file_ = std::fopen(path.c_str(), "a");
        if (!file_) throw std::runtime_error("cannot open the log " + path);
    }
}

EventLog::~EventLog() {
    // stdout is left open because this log did not open it.
    if (file_ && file_ != stdout) std::fclose(file_);
}

void EventLog::Write(std::string_view event) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    char stamp[32];
    // Seconds since the epoch, then six digits of microseconds; for example, 1.5 s gives "1.500000
    // ".
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld ", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    if (file_) {
        std::fprintf(file_, "%s%.*s\n", stamp, static_cast<int>(event.size()), event.data());
        // Flushed after each event, so a reader of the file sees each event as it is written.
        std::fflush(file_);
    }
}

CardView::CardView(bool terminal) : terminal_(terminal) {}

CardView::~CardView() { std::fflush(stdout); }

void CardView::Erase() {
    // Moves the cursor up over the panel's lines and clears to the end of the screen, so the next
    // text starts where the panel was.
    if (panelLines_ > 0) std::printf("\r\x1b[%dA\x1b[J", panelLines_);
    panelLines_ = 0;
}

void CardView::Event(const std::string& event) {
    // Plain output shows the log only when the log goes there anyway.
    if (!terminal_) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    Erase();
    std::printf("%s.%03d %s\n", stamp, static_cast<int>(ms), event.c_str());
    lastPanel_.clear();
}

std::string CardView::Panel(const CardStatus& s) const {
    // Indexed by the numeric value of s.line, so these three texts must keep the order of that
    // enumeration's values.
    static const char* const lineText[] = {"closed (no program on the port)", "open", "unplugged"};
    std::string text;
    char buf[512];
    std::snprintf(buf, sizeof buf, "\x1b[1mrelay card\x1b[0m  %s -> %s  %u baud 8N1\n",
                  s.link.empty() ? "(no link)" : s.link.c_str(), s.slave.c_str(), s.baud);
    text += buf;
    std::snprintf(buf, sizeof buf, "line %s   received %llu   sent %llu   dropped %llu\n",
                  lineText[static_cast<int>(s.line)], static_cast<unsigned long long>(s.received),
                  static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.dropped));
    text += buf;
    for (int relay = 1; relay <= RelayCard::kRelays; ++relay) {
        std::snprintf(buf, sizeof buf, "  Relais %d  ", relay);
        text += buf;
    }
    text += '\n';
    for (int relay = 1; relay <= RelayCard::kRelays; ++relay)
        text += s.card->On(relay) ? "  \x1b[1;97;41m  EIN  \x1b[0m  " : "  \x1b[2m[ aus ]\x1b[0m  ";
    text += '\n';
    return text;
}

void CardView::Show(const CardStatus& status) {
    if (!terminal_) {
        const std::string relays = status.card->Summary();
        if (relays != lastRelays_) {
            std::printf("relays %s\n", relays.c_str());
            std::fflush(stdout);
            lastRelays_ = relays;
        }
        return;
    }
    // Counters change with every byte of a flood; redraw them a few times a
    // second, but the relays and the line state at once.
    const auto now = std::chrono::steady_clock::now();
    const std::string panel = Panel(status);
    if (panel == lastPanel_) return;
    // The key is the relay summary plus the line state. A redraw is skipped only when the key is
    // unchanged, a panel is already shown, and less than 200 ms have passed, which slows down
    // redraws caused by counter changes alone.
    const std::string key = status.card->Summary() + std::to_string(static_cast<int>(status.line));
    if (key == lastRelays_ && !lastPanel_.empty() && now - lastDraw_ < std::chrono::milliseconds(200)) return;
    Erase();
    std::fputs(panel.c_str(), stdout);
    std::fflush(stdout);
    // Panel always ends with four newline-terminated rows, which Erase later moves up over.
    panelLines_ = 4;
    lastPanel_ = panel;
    lastRelays_ = key;
    lastDraw_ = now;
}
