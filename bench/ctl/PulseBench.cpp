// The pulse's timing error as the card sees it: "rs232-relais-ctl pulse 1
// --ms 50" against the simulated card, whose log holds the time each byte
// arrived; the error is the time between the two commands minus the 50 ms
// asked for. Prints figures; asserts nothing.
//
//   bench_ctl_pulse [runs=100] [ms=50]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimProcess.h"

extern char** environ;

namespace {

// The arrival times (seconds) of the bytes the card received.
std::vector<double> ArrivalTimes(const SimProcess& Sim) {
    std::vector<double> Times;
    for (const std::string& Line : Sim.LogLines())
        if (Line.find(" rx ") != std::string::npos) Times.push_back(std::strtod(Line.c_str(), nullptr));
    return Times;
}

bool Run(const std::vector<std::string>& Argv) {
    std::vector<char*> Args;
    for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    pid_t Pid;
    if (::posix_spawn(&Pid, Args[0], nullptr, nullptr, Args.data(), environ) != 0) return false;
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

double Percentile(const std::vector<double>& Sorted, double P) {
    return Sorted[std::min(Sorted.size() - 1, size_t(P * double(Sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int Ms = argc > 2 ? std::max(10, std::atoi(argv[2])) : 50;
    SimProcess Sim({"--quiet"});
    // Never a system port, whatever the tool might fall back to.
    for (const char* Com : {"COM1", "COM2", "COM3", "COM4"}) ::setenv(Com, Sim.Link().c_str(), 1);
    const std::vector<std::string> Pulse = {RELAIS_CTL, "--port", Sim.Link(), "pulse", "1", "--ms", std::to_string(Ms)};

    std::vector<double> Errors;
    for (int I = 0; I < Runs; ++I) {
        if (!Run(Pulse)) {
            std::fprintf(stderr, "pulse %d failed\n", I + 1);
            return 1;
        }
        std::vector<double> Times;
        if (!WaitFor([&] { return (Times = ArrivalTimes(Sim)).size() == size_t(2 * (I + 1)); })) {
            std::fprintf(stderr, "pulse %d: the card did not get both commands\n", I + 1);
            return 1;
        }
        Errors.push_back((Times[size_t(2 * I + 1)] - Times[size_t(2 * I)]) * 1000.0 - Ms);
    }
    std::sort(Errors.begin(), Errors.end());
    std::printf("pulse 1 --ms %d on a pseudo-terminal, %d pulses, measured at the card (its log)\n", Ms, Runs);
    std::printf("  actual minus asked wait: p50 %+.3f ms   p99 %+.3f ms   min %+.3f   max %+.3f\n",
                Percentile(Errors, 0.5), Percentile(Errors, 0.99), Errors.front(), Errors.back());
    return 0;
}
