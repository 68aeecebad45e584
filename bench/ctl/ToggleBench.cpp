// One "rs232-relais-ctl toggle 3" call, from the moment the process is
// started to the byte at the card and to the process's end, beside the same
// command sent by a minimal C program (open, termios, write, close) as the
// floor. The card is the master side of a pseudo-terminal held by this
// program. Prints figures; asserts nothing.
//
//   bench_ctl_toggle [runs=50]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

struct Sample {
    double ToByte;
    double ToExit;
};

// Starts the program and times it; false when the byte did not come.
bool Measure(const std::vector<std::string>& Argv, int Master, Sample& Out) {
    std::vector<char*> Args;
    for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    const Clock::time_point Start = Clock::now();
    pid_t Pid;
    if (::posix_spawn(&Pid, Args[0], nullptr, nullptr, Args.data(), environ) != 0) return false;
    pollfd P{Master, POLLIN, 0};
    char Byte = 0;
    bool Arrived = ::poll(&P, 1, 10000) == 1 && (P.revents & POLLIN) && ::read(Master, &Byte, 1) == 1;
    const Clock::time_point At = Clock::now();
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    const Clock::time_point End = Clock::now();
    Out = {Millis(At - Start), Millis(End - Start)};
    return Arrived && Byte == '3' && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

void Print(const char* Name, std::vector<double> V) {
    std::sort(V.begin(), V.end());
    std::printf("  %-28s median %7.2f ms   min %7.2f   90%% %7.2f   max %7.2f\n", Name, V[V.size() / 2], V.front(),
                V[V.size() * 9 / 10], V.back());
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    int Master, Slave;
    char Name[256];
    if (::openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) return 1;
    // Kept open here so the card side never sees a hang-up between calls.
    const std::string Device = Name;
    // Never a system port, whatever the tool might fall back to.
    for (const char* Com : {"COM1", "COM2", "COM3", "COM4"}) ::setenv(Com, Name, 1);

    const std::vector<std::string> Ctl = {RELAIS_CTL, "--port", Device, "toggle", "3"};
    const std::vector<std::string> Floor = {FLOOR_TOGGLE, Device};
    std::vector<double> CtlByte, CtlExit, FloorByte, FloorExit;
    Sample S;
    // Warm-up: both programs and their libraries in the page cache.
    for (int I = 0; I < 3; ++I)
        if (!Measure(Ctl, Master, S) || !Measure(Floor, Master, S)) {
            std::fprintf(stderr, "a warm-up call failed\n");
            return 1;
        }
    // Interleaved, so that a busy moment of the machine hits both.
    for (int I = 0; I < Runs; ++I) {
        if (!Measure(Ctl, Master, S)) return 1;
        CtlByte.push_back(S.ToByte);
        CtlExit.push_back(S.ToExit);
        if (!Measure(Floor, Master, S)) return 1;
        FloorByte.push_back(S.ToByte);
        FloorExit.push_back(S.ToExit);
    }
    ::close(Slave);
    std::printf("toggle 3 on a pseudo-terminal, %d runs each, from process start\n", Runs);
    Print("rs232-relais-ctl to byte", CtlByte);
    Print("minimal C program to byte", FloorByte);
    Print("rs232-relais-ctl to exit", CtlExit);
    Print("minimal C program to exit", FloorExit);
    std::printf("  ratio of medians: to byte %.2fx, to exit %.2fx (goal: within 2x)\n",
                Median(CtlByte) / Median(FloorByte), Median(CtlExit) / Median(FloorExit));
    return 0;
}
