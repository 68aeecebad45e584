#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Commands for the running card, one per line, through a named pipe:
//   send <text>                     the text, with \r \n \t \\ \xHH escapes
//   flood <bytes per second> [<seconds>]
//   stop                            ends a flood, drops what waits to be sent
//   vanish                          unplug: the program's side hangs up
//   return                          plug in again, on a new pseudo-terminal
//   quit
struct ControlCommand {
    enum class Kind { Send, Flood, Stop, Vanish, Return, Quit } kind;
    std::string text;
    double rate = 0;
    double seconds = 0;
};

std::optional<ControlCommand> ParseControl(std::string_view line);
// Gives nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view text);

class ControlFifo {
public:
    // Makes the pipe (replacing a stale pipe of that name, nothing else).
    explicit ControlFifo(std::string path);
    ~ControlFifo();
    ControlFifo(const ControlFifo&) = delete;
    ControlFifo& operator=(const ControlFifo&) = delete;

    int Fd() const { return read_; }
    // The complete lines that have arrived.
    std::vector<std::string> ReadLines();

private:
    std::string path_;
    int read_ = -1;
    int keepOpen_ = -1;
    std::string partial_;
};
