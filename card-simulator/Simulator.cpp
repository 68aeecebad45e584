#include "Simulator.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t gSignal = 0;

void OnSignal(int signal) { gSignal = signal; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace

Simulator::Simulator(const SimOptions& options)
    : options_(options),
      line_(options.link, options.baud, options.group),
      transmitter_(options.baud),
      // On a terminal the view shows every event; "--log -" would only print
      // them a second time through the panel.
      log_(options.log == "-" && StdoutIsTerminal() ? std::string() : options.log),
      view_(StdoutIsTerminal()) {
    if (!options.control.empty()) control_ = std::make_unique<ControlFifo>(options.control);
    line_.Plug();
}

void Simulator::Log(const std::string& event) {
    log_.Write(event);
    view_.Event(event);
}

CardStatus Simulator::Status() const {
    CardStatus status;
    status.card = &card_;
    status.link = line_.Link();
    status.slave = line_.Plugged() ? line_.SlavePath() : std::string("-");
    status.baud = options_.baud;
    status.line = state_;
    status.received = received_;
    status.sent = sent_;
    status.dropped = dropped_;
    return status;
}

void Simulator::SetLine(Line line) {
    if (line == state_) return;
    state_ = line;
    if (line == Line::Open)
        Log("open");
    else if (line == Line::Closed) {
        Log("close");
        // Lost with the close, as on a real port, not handed to the next opener.
        if (const std::size_t unread = line_.DropUnread()) Log("drop " + std::to_string(unread) + " unread");
    }
}

void Simulator::ReadCommands() {
    unsigned char buf[4096];
    for (;;) {
        const ssize_t n = read(line_.Master(), buf, sizeof buf);
        if (n <= 0) return;  // EAGAIN, or EIO once nobody holds the slave
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char byte = buf[i];
            ++received_;
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            Log(std::string("rx ") + hex + " \"" + Escape(std::string(1, static_cast<char>(byte))) + "\"");
            if (auto answer = card_.Apply(byte); answer && !options_.quiet)
                transmitter_.Queue(std::move(*answer), true, Clock::now());
        }
    }
}

void Simulator::CheckLine() {
    if (!line_.Plugged()) {
        SetLine(Line::Unplugged);
        return;
    }
    pollfd p{line_.Master(), POLLIN, 0};
    poll(&p, 1, 0);
    const bool open = !(p.revents & POLLHUP);
    if (open) SetLine(Line::Open);
    // What the program wrote stays readable after it closed the port.
    if (p.revents & POLLIN) ReadCommands();
    if (!open) SetLine(Line::Closed);
}

void Simulator::Deliver(const std::string& bytes) {
    if (state_ != Line::Open) {
        // Nobody listens: the bytes go out on the line and are lost, as on a
        // real port that is closed.
        dropped_ += bytes.size();
        return;
    }
    const ssize_t n = write(line_.Master(), bytes.data(), bytes.size());
    if (n < 0 && errno == EIO) {
        // The program closed the port since the last look.
        dropped_ += bytes.size();
        SetLine(Line::Closed);
        return;
    }
    const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
    sent_ += written;
    if (written < bytes.size()) {
        // The receiver's queue is full: the rest is an overrun and lost.
        dropped_ += bytes.size() - written;
        Log("overrun " + std::to_string(bytes.size() - written));
    }
}

void Simulator::Transmit(Clock::time_point now) {
    if (flood_.Active()) {
        transmitter_.Queue(flood_.Take(now), false, now);
        if (!flood_.Active()) Log("flood end " + std::to_string(flood_.Generated()));
    }
    auto chunk = transmitter_.Take(now);
    if (chunk.bytes.empty()) return;
    const bool open = state_ == Line::Open;
    Deliver(chunk.bytes);
    for (const auto& text : chunk.finished)
        Log((open ? "tx " : "drop ") + std::to_string(text.size()) + " \"" + Escape(text) + "\"");
}

void Simulator::HandleControl(Clock::time_point now) {
    using K = ControlCommand::Kind;
    for (const auto& text : control_->ReadLines()) {
        const auto command = ParseControl(text);
        Log("control \"" + Escape(text) + "\"" + (command ? "" : " unknown"));
        if (!command) continue;
        switch (command->kind) {
            case K::Send:
                transmitter_.Queue(command->text, true, now);
                break;
            case K::Flood: {
                // A line cannot carry more than its rate; faster would only fill
                // the queue without end.
                const double rate = std::min(command->rate, transmitter_.BytesPerSecond());
                flood_.Start(rate, command->seconds, now);
                char event[96];
                std::snprintf(event, sizeof event, "flood %.0f %g", rate, command->seconds);
                Log(event);
                break;
            }
            case K::Stop:
                if (flood_.Active()) Log("flood end " + std::to_string(flood_.Generated()));
                flood_.Stop();
                transmitter_.Clear();
                break;
            case K::Vanish:
                if (line_.Plugged()) {
                    line_.Unplug();
                    Log("vanish");
                    SetLine(Line::Unplugged);
                }
                break;
            case K::Return:
                if (!line_.Plugged()) {
                    line_.Plug();
                    state_ = Line::Closed;
                    Log("return " + line_.SlavePath());
                }
                break;
            case K::Quit:
                quit_ = true;
                break;
        }
    }
}

int Simulator::Timeout(Clock::time_point now) const {
    using std::chrono::milliseconds;
    // While nobody holds the slave, the master reports a hang-up at every
    // poll; it is checked on a short period instead of waited on.
    auto wait = state_ == Line::Closed ? milliseconds(5) : milliseconds(250);
    const auto until = [&](std::optional<Clock::time_point> due) {
        if (due) wait = std::min(wait, std::chrono::ceil<milliseconds>(std::max(*due - now, Clock::duration::zero())));
    };
    until(transmitter_.NextDue());
    until(flood_.NextDue(now));
    return static_cast<int>(wait.count());
}

void Simulator::Run() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Log("start " + line_.SlavePath() + " link " + (line_.Link().empty() ? "-" : line_.Link()) + " baud " +
        std::to_string(options_.baud));
    view_.Show(Status());
    while (!quit_ && gSignal == 0) {
        pollfd fds[2];
        nfds_t count = 0;
        if (control_) fds[count++] = {control_->Fd(), POLLIN, 0};
        if (state_ == Line::Open) fds[count++] = {line_.Master(), POLLIN, 0};
        const int ready = poll(fds, count, Timeout(Clock::now()));
        if (ready < 0 && errno != EINTR) break;
        CheckLine();
        if (control_ && (fds[0].revents & POLLIN)) HandleControl(Clock::now());
        Transmit(Clock::now());
        view_.Show(Status());
    }
    Log(gSignal ? "quit signal " + std::to_string(gSignal) : std::string("quit"));
    line_.Unplug();
}
