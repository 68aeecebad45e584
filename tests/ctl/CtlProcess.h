// rs232-relais-ctl run as a process, with its output and exit status.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

using namespace std::chrono_literals;

class CtlProcess {
public:
    struct Options {
        // "NAME=value" entries over the test's own environment; "NAME" alone
        // removes the variable.
        std::vector<std::string> Env;
        std::string Cwd;
        // Standard output on a pseudo-terminal (raw), as in an interactive shell.
        bool Terminal = false;
        // Standard output's reading end closed at once, as by `| head -c0`.
        bool OutputClosed = false;
        // No standard output at all, as by `>&-`.
        bool NoOutput = false;
    };

    CtlProcess(const std::vector<std::string>& Args, const Options& Opts);
    ~CtlProcess();
    CtlProcess(const CtlProcess&) = delete;
    CtlProcess& operator=(const CtlProcess&) = delete;

    // What arrived on standard output so far.
    const std::string& Out();
    bool WaitForOut(const std::string& Text, std::chrono::milliseconds Bound = 10s);
    void Signal(int Sig) const;
    pid_t Pid() const { return FPid; }
    // Waits for the end; gives the exit status (128 + signal when killed, -1
    // when it did not end within the bound and was killed).
    int Wait(std::chrono::milliseconds Bound = 20s);
    bool Running();
    const std::string& Err() const { return FErr; }

private:
    void Pump();
    pid_t FPid = -1;
    int FOutFd = -1;
    int FErrFd = -1;
    int FStatus = -1;
    std::string FOut;
    std::string FErr;
};

struct CtlResult {
    int Status;
    std::string Out;
    std::string Err;
};

CtlResult RunCtl(const std::vector<std::string>& Args, const CtlProcess::Options& Opts);
