/*
 * Turns control lines from a named pipe into commands, and owns that pipe. ControlFifo creates the
 * pipe and opens it non-blocking for reading. ReadLines gathers whatever has arrived and keeps an
 * unfinished last line in partial_ until its newline comes. Each line it returns can then go to
 * ParseControl, which splits the line on blanks and chooses the command by its first word.
 */
#include "Control.h"
#include "Escapes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace {

// A value is given only when from_chars consumes the whole text, so "2x" or an empty text give
// nothing rather than part of a number.
std::optional<double> Number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits on spaces only; a run of blanks yields no empty words, so "flood  100" gives two words.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view text) {
    std::string error;
    return DecodeEscapes(std::string(text), error);
}

std::optional<ControlCommand> ParseControl(std::string_view line) {
    // A trailing CR is dropped so that lines written with CR LF parse like plain ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto words = Words(line);
    if (words.empty()) return std::nullopt;
    const std::string_view verb = words[0];
    using K = ControlCommand::Kind;
    if (verb == "send") {
        // Everything after "send " is the text, blanks included.
        const std::size_t start = line.find("send") + 4;
        std::string_view text = line.substr(start);
        // Only the one blank after the verb is removed, so "send  x" sends " x".
        if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        auto bytes = Unescape(text);
        // A malformed escape or an empty text gives no command.
        if (!bytes || bytes->empty()) return std::nullopt;
        return ControlCommand{K::Send, std::move(*bytes)};
    }
    if (verb == "flood" && (words.size() == 2 || words.size() == 3)) {
        const auto rate = Number(words[1]);
        // Without a seconds word the duration is 0, which Flood::Start takes as running until
        // stopped.
        const auto seconds = words.size() == 3 ? Number(words[2]) : std::optional<double>(0);
        if (!rate || !seconds || *rate <= 0 || *seconds < 0) return std::nullopt;
        return ControlCommand{K::Flood, {}, *rate, *seconds};
    }
    // The remaining verbs take no arguments, so "stop now" is refused.
    if (words.size() != 1) return std::nullopt;
    if (verb == "stop") return ControlCommand{K::Stop, {}};
    if (verb == "vanish") return ControlCommand{K::Vanish, {}};
    if (verb == "return") return ControlCommand{K::Return, {}};
    if (verb == "quit") return ControlCommand{K::Quit, {}};
    return std::nullopt;
}

ControlFifo::ControlFifo(std::string path) : path_(std::move(path)) {
    struct stat st {};
    // lstat does not follow a symlink, so a link at the path counts as not a pipe and is refused.
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISFIFO(st.st_mode)) throw std::runtime_error(path_ + " exists and is not a named pipe");
        unlink(path_.c_str());
    }
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_ + ": " + std::strerror(errno));
    // The reading end is opened first, non-blocking, so it returns without waiting for a writer;
    // the write-only non-blocking open that follows then succeeds because a reader exists.
    read_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Our own writer keeps the pipe from reporting end-of-file, and so from
    // waking the loop for nothing, after each outside writer has gone.
    keepOpen_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_ < 0 || keepOpen_ < 0) throw std::runtime_error("open " + path_ + ": " + std::strerror(errno));
}

ControlFifo::~ControlFifo() {
    close(read_);
    close(keepOpen_);
    unlink(path_.c_str());
}

std::vector<std::string> ControlFifo::ReadLines() {
    char buf[4096];
    ssize_t n;
    while ((n = read(read_, buf, sizeof buf)) > 0) partial_.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    std::size_t end;
    // Only complete lines are returned; for example, "stop\nflo" gives "stop" and keeps "flo" for
    // the next call.
    while ((end = partial_.find('\n')) != std::string::npos) {
        lines.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
    }
    return lines;
}
