#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

using namespace std::chrono_literals;

// Waits until the condition holds, checking every few milliseconds, up to
// the bound.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s);

// One relaycard-sim process in a temporary directory of its own, with its
// link, log and control pipe there.
class SimProcess {
public:
    // stdoutFd < 0: standard output goes to a file in the directory.
    explicit SimProcess(std::vector<std::string> extraArgs = {}, int stdoutFd = -1);
    ~SimProcess();

    const std::string& Dir() const { return dir_; }
    std::string Link() const { return dir_ + "/card"; }
    std::string LogPath() const { return dir_ + "/card.log"; }
    std::string StdoutText() const;

    std::vector<std::string> LogLines() const;
    // The events of the log without their times ("rx 33 \"3\"", "open", ...).
    std::vector<std::string> Events() const;
    bool WaitForEvent(const std::string& prefix, std::chrono::milliseconds bound = 10s) const;
    // The bytes of all "rx" lines, in order.
    std::string Received() const;

    void Control(const std::string& line) const;
    // Sends a signal and reaps the process; gives its exit status.
    int Stop(int signal);

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// Opens the card's line as the program does: raw, 8N1, no controlling tty.
int OpenPort(const std::string& path);
// Reads what arrives until it holds `count` bytes or the bound is up.
std::string ReadBytes(int fd, std::size_t count, std::chrono::milliseconds bound = 10s);
// Reads until `text` has arrived (gives all that was read).
std::string ReadUntil(int fd, const std::string& text, std::chrono::milliseconds bound = 10s);
std::string ReadFile(const std::string& path);
