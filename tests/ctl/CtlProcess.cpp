/*
 * Runs the tool as a child process, with standard output on a pipe or a raw pseudo-terminal and
 * standard error on a pipe, both read without blocking into strings. Out, WaitForOut and Wait
 * drain both through Pump, so output is collected only when one of them is called; Err hands back
 * what was drained so far without reading. Running reaps the child once and keeps its status in
 * FStatus, which the destructor checks before killing a child still running.
 */
#include "CtlProcess.h"
#include "ChildEnvironment.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace {

// Reads until the descriptor would block, appending each chunk; end of file or any other failure
// closes it and sets Fd to -1, so later calls return at once. The constructor sets O_NONBLOCK,
// which lets a read at the end of the available data return EAGAIN instead of waiting.
void ReadAvailable(int& Fd, std::string& Into) {
    if (Fd < 0) return;
    char Buffer[4096];
    for (;;) {
        const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
        if (N > 0) {
            Into.append(Buffer, size_t(N));
            continue;
        }
        if (N < 0 && errno == EAGAIN) return;
        ::close(Fd);  // end of file, or EIO from a pseudo-terminal whose other side has gone
        Fd = -1;
        return;
    }
}

}  // namespace

CtlProcess::CtlProcess(const std::vector<std::string>& Args, const Options& Opts) {
    int Out[2], Err[2];
    // Raw mode on the slave keeps the terminal from translating the tool's output, such as turning
    // "\n" into "\r\n", so Out holds the bytes as the tool wrote them.
    if (Opts.Terminal) {
        if (::openpty(&Out[0], &Out[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios Raw{};
        ::tcgetattr(Out[1], &Raw);
        ::cfmakeraw(&Raw);
        ::tcsetattr(Out[1], TCSANOW, &Raw);
    } else if (::pipe(Out) != 0) {
        throw std::runtime_error("pipe");
    }
    if (::pipe(Err) != 0) throw std::runtime_error("pipe");
    // Closed before the fork, so the child's standard output has no reader; FOutFd stays -1, and
    // Out and WaitForOut then read nothing.
    if (Opts.OutputClosed) {
        ::close(Out[0]);
        Out[0] = -1;
    }

    std::vector<std::string> Argv = {RELAIS_CTL};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    std::vector<std::string> Env = EnvironmentEntries(EnvironmentVariables(), Opts.Env);
    FPid = ::fork();
    if (FPid == 0) {
        ::dup2(Out[1], STDOUT_FILENO);
        ::dup2(Err[1], STDERR_FILENO);
        const int Null = ::open("/dev/null", O_RDONLY);
        ::dup2(Null, STDIN_FILENO);
        if (Opts.NoOutput) ::close(STDOUT_FILENO);
        // Status 126 means the working folder could not be entered, and 127 that execve failed;
        // Wait reports either one as the exit status.
        if (!Opts.Cwd.empty() && ::chdir(Opts.Cwd.c_str()) != 0) _exit(126);
        std::vector<char*> A, E;
        for (auto& S : Argv) A.push_back(S.data());
        for (auto& S : Env) E.push_back(S.data());
        A.push_back(nullptr);
        E.push_back(nullptr);
        ::execve(A[0], A.data(), E.data());
        _exit(127);
    }
    ::close(Out[1]);
    ::close(Err[1]);
    FOutFd = Out[0];
    FErrFd = Err[0];
    for (int Fd : {FOutFd, FErrFd})
        if (Fd >= 0) ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
}

CtlProcess::~CtlProcess() {
    if (FPid > 0 && FStatus < 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
    }
    for (int Fd : {FOutFd, FErrFd})
        if (Fd >= 0) ::close(Fd);
}

void CtlProcess::Pump() {
    ReadAvailable(FOutFd, FOut);
    ReadAvailable(FErrFd, FErr);
}

const std::string& CtlProcess::Out() {
    Pump();
    return FOut;
}

bool CtlProcess::Running() {
    if (FStatus >= 0) return false;
    int Status = 0;
    if (::waitpid(FPid, &Status, WNOHANG) != FPid) return true;
    FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    return false;
}

bool CtlProcess::WaitForOut(const std::string& Text, std::chrono::milliseconds Bound) {
    const auto End = std::chrono::steady_clock::now() + Bound;
    while (Out().find(Text) == std::string::npos) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
        // Gives up at the bound, or as soon as standard output has been closed, since nothing more
        // can arrive on it.
        if (Left <= 0ms || FOutFd < 0) return false;
        pollfd P{FOutFd, POLLIN, 0};
        ::poll(&P, 1, int(Left.count()));
    }
    return true;
}

void CtlProcess::Signal(int Sig) const { ::kill(FPid, Sig); }

int CtlProcess::Wait(std::chrono::milliseconds Bound) {
    const auto End = std::chrono::steady_clock::now() + Bound;
    while (Running()) {
        if (std::chrono::steady_clock::now() > End) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
            FStatus = -1;
            FPid = -1;
            return -1;
        }
        // Reading keeps the child from blocking on a full pipe; the poll is
        // the pause between looks.
        pollfd P[2] = {{FOutFd, POLLIN, 0}, {FErrFd, POLLIN, 0}};
        ::poll(P, 2, 5);
        Pump();
    }
    Pump();
    return FStatus;
}

CtlResult RunCtl(const std::vector<std::string>& Args, const CtlProcess::Options& Opts) {
    CtlProcess P(Args, Opts);
    const int Status = P.Wait();
    return {Status, P.Out(), P.Err()};
}
