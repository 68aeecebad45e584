/*
 * Starts the simulator as a child process in a fresh temporary directory, hands it the link, log
 * and control-pipe paths inside that directory, and returns from construction only once its log
 * shows a "start" event. Everything the tests learn comes back through files: each query rereads
 * the whole log, drops the time before the first space and, for Received, turns the hex byte of
 * every "rx" line back into a character. Commands go in through the control pipe, one line per
 * open. The port helpers open the link raw and read with poll until a test on the gathered bytes
 * is met or a deadline passes.
 */
#include "SimProcess.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// The condition is checked before any sleep, so one that already holds returns true at once; false
// comes only from a failed check made after the bound has passed, with 2 ms between checks.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

SimProcess::SimProcess(std::vector<std::string> extraArgs, int stdoutFd)
{
    // mkdtemp fills in the Xs in place, so pattern then holds the directory's name.
    char pattern[] = "/tmp/relaycard-sim-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    // Link() and LogPath() are built from dir_, so dir_ has to be set before this line.
    std::vector<std::string> args = {RELAYCARD_SIM, "--link", Link(), "--log", LogPath(),
                                     "--control", dir_ + "/control"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const std::string out = dir_ + "/stdout";
    pid_ = fork();
    if (pid_ == 0) {
        // Both standard output and standard error go to the caller's descriptor or to dir_/stdout;
        // StdoutText reads only that file, so it is empty of the child's output when a descriptor
        // was given.
        const int fd = stdoutFd >= 0 ? stdoutFd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // If execv fails the child ends with 127; the parent only notices when no "start" event
        // arrives and then throws with whatever the child wrote.
        _exit(127);
    }
    if (!WaitForEvent("start"))
        throw std::runtime_error("relaycard-sim did not start: " + StdoutText());
}

SimProcess::~SimProcess()
{
    // Stop sets pid_ to -1, so a test that already stopped the process gets no second kill or wait
    // here.
    if (pid_ > 0)
        Stop(SIGTERM);
    std::filesystem::remove_all(dir_);
}

int SimProcess::Stop(int signal)
{
    // The status is returned as waitpid gives it, for the caller to take apart with WIFEXITED and
    // WEXITSTATUS.
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

std::string SimProcess::StdoutText() const
{
    return ReadFile(dir_ + "/stdout");
}

std::vector<std::string> SimProcess::LogLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(LogPath()));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> SimProcess::Events() const
{
    std::vector<std::string> events;
    // A line without a space gives npos, and npos + 1 wraps to 0, so the whole line is kept as the
    // event.
    for (const auto& line : LogLines())
        events.push_back(line.substr(line.find(' ') + 1));
    return events;
}

bool SimProcess::WaitForEvent(const std::string& prefix, std::chrono::milliseconds bound) const
{
    return WaitFor([&] {
        for (const auto& event : Events())
            if (event.rfind(prefix, 0) == 0)
                return true;
        return false;
    }, bound);
}

std::string SimProcess::Received() const
{
    std::string bytes;
    for (const auto& event : Events())
        if (event.rfind("rx ", 0) == 0)
            bytes += static_cast<char>(std::stoi(event.substr(3, 2), nullptr, 16));
    return bytes;
}

void SimProcess::Control(const std::string& line) const
{
    // The card holds the pipe open for reading, so this open does not block.
    const int fd = open((dir_ + "/control").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("control pipe not open");
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("short write to the control pipe");
    close(fd);
}

int OpenPort(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting and makes every wait for data come from the poll in
    // ReadWhile.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fd;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B1200);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

namespace {

std::string ReadWhile(int fd, const std::function<bool(const std::string&)>& more,
                      std::chrono::milliseconds bound)
{
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (more(bytes)) {
        // Stopping once no time is left matters because poll with a negative timeout would wait
        // without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        // Whatever the loop gathered is returned even when it ends early, so callers judge the
        // result by its contents, not by a status.
        if (n <= 0)
            break;   // hang-up
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

} // namespace

std::string ReadBytes(int fd, std::size_t count, std::chrono::milliseconds bound)
{
    return ReadWhile(fd, [&](const std::string& b) { return b.size() < count; }, bound);
}

std::string ReadUntil(int fd, const std::string& text, std::chrono::milliseconds bound)
{
    return ReadWhile(fd, [&](const std::string& b) { return b.find(text) == std::string::npos; }, bound);
}
