// Serial component against bare system calls on a pseudo-terminal, side by
// side in one run: receive latency, receive throughput, open/send/close.
// Prints figures and ratios; asserts nothing.
//
//   comms_bench [latency-samples] [throughput-MiB] [cycles]
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "comms/Comms.h"
#include "comms/Thread.h"

namespace {

using namespace bench;

// Opens the slave non-blocking in raw mode at 1200 baud, the rate the TComPort runs here use. VMIN
// 1 with VTIME 0 lets a read finish on a single byte.
int OpenRaw(const std::string& Path) {
    const int Fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios T{};
    ::tcgetattr(Fd, &T);
    ::cfmakeraw(&T);
    ::cfsetspeed(&T, B1200);
    T.c_cflag |= CLOCAL | CREAD;
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    ::tcsetattr(Fd, TCSANOW, &T);
    return Fd;
}

// One byte written at the master until OnRxChar has it on the main thread.
std::vector<double> LatencyComPort(int Samples) {
    Line L;
    TComPort Port(nullptr);
    Port.SetDeviceName(L.SlavePath);
    Port.SetBaudRate(br1200);
    Port.SetEvents({evRxChar});
    std::string Text;
    Clock::time_point Got;
    bool Arrived = false;
    // Timestamps after reading, so the figure includes the read, just as the baseline's does.
    Port.OnRxChar = [&](TObject*, int32_t) {
        Port.ReceiveText(Text, 1024);
        Got = Clock::now();
        Arrived = true;
    };
    Port.Open();
    std::vector<double> Out;
    for (int I = -100; I < Samples; ++I) {
        Arrived = false;
        const auto Sent = Clock::now();
        WriteAll(L.Master, "x", 1);
        while (!Arrived) WaitForSynchronize(1000);
        if (I >= 0) Out.push_back(Micros(Got - Sent));
    }
    Port.Close();
    return Out;
}

// The baseline: a bare epoll thread that wakes the main thread through an
// eventfd; the main thread reads the byte.
std::vector<double> LatencyRaw(int Samples) {
    Line L;
    const int Fd = OpenRaw(L.SlavePath);
    const int Wake = ::eventfd(0, EFD_CLOEXEC);
    // The epoll thread adds 1 to the eventfd on each wake-up. The main thread blocks in its read,
    // which returns the count and resets it to zero.
    auto Watcher = std::make_unique<EpollWatcher>(Fd, [Wake] {
        const uint64_t One = 1;
        (void)!::write(Wake, &One, sizeof One);
    });
    std::vector<double> Out;
    char Buf[1024];
    for (int I = -100; I < Samples; ++I) {
        const auto Sent = Clock::now();
        WriteAll(L.Master, "x", 1);
        uint64_t Count;
        (void)!::read(Wake, &Count, sizeof Count);
        (void)!::read(Fd, Buf, sizeof Buf);
        if (I >= 0) Out.push_back(Micros(Clock::now() - Sent));
    }
    // Stops the epoll thread before its descriptor is closed.
    Watcher.reset();
    ::close(Fd);
    ::close(Wake);
    return Out;
}

// Both throughput readers take at most this many bytes per read, so their figures compare like
// with like.
constexpr int32_t ReadChunk = 4096;

// Writes Total bytes in 64 KiB chunks, with a shorter last chunk. For example, 100 KiB goes as 64
// + 36.
std::thread StartWriter(int Master, size_t Total) {
    return std::thread([Master, Total] {
        std::vector<char> Chunk(64 * 1024, 'a');
        for (size_t Sent = 0; Sent < Total; Sent += Chunk.size())
            WriteAll(Master, Chunk.data(), std::min(Chunk.size(), Total - Sent));
    });
}

// MiB/s through the pty, the handler reading with ReceiveText until empty.
double ThroughputComPort(size_t Total) {
    Line L;
    TComPort Port(nullptr);
    Port.SetDeviceName(L.SlavePath);
    Port.SetBaudRate(br115200);
    Port.SetEvents({evRxChar});
    size_t Received = 0;
    std::string Text;
    // Reads until ReceiveText reports nothing left, so one event can take many chunks.
    Port.OnRxChar = [&](TObject*, int32_t) {
        while (Port.ReceiveText(Text, ReadChunk) > 0) Received += Text.size();
    };
    Port.Open();
    const auto Start = Clock::now();
    std::thread Writer = StartWriter(L.Master, Total);
    while (Received < Total) WaitForSynchronize(1000);
    const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    Writer.join();
    Port.Close();
    // For example, 64 MiB in 0.5 s gives 128 MiB/s.
    return double(Total) / (1024 * 1024) / Seconds;
}

double ThroughputRaw(size_t Total) {
    Line L;
    const int Fd = OpenRaw(L.SlavePath);
    size_t Received = 0;
    std::vector<char> Buf(ReadChunk);
    const auto Start = Clock::now();
    std::thread Writer = StartWriter(L.Master, Total);
    // The one-second poll timeout makes the loop recheck; the inner loop reads until the
    // non-blocking descriptor is empty.
    while (Received < Total) {
        pollfd P{Fd, POLLIN, 0};
        ::poll(&P, 1, 1000);
        ssize_t N;
        while ((N = ::read(Fd, Buf.data(), Buf.size())) > 0) Received += size_t(N);
    }
    const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    Writer.join();
    ::close(Fd);
    return double(Total) / (1024 * 1024) / Seconds;
}

// Microseconds for one Open + SendText("0") + Close with the control
// window's settings, against open/configure/write/close. The two alternate
// in rounds and the median round counts, so that other load on the machine
// falls on both alike.
struct CycleFigures {
    double Port, Raw, Write;
};

CycleFigures CycleMicros(int Cycles) {
    Line L;
    std::atomic<bool> Stop{false};
    // Keeps the master reading, so writes at the slave never find a full buffer. The 20 ms poll
    // bounds how long Stop takes to be seen.
    std::thread Drain([&] {  // the other end takes the bytes away
        char Buf[256];
        while (!Stop) {
            pollfd P{L.Master, POLLIN, 0};
            if (::poll(&P, 1, 20) > 0) (void)!::read(L.Master, Buf, sizeof Buf);
        }
    });
    TComPort Port(nullptr);
    Port.SetDeviceName(L.SlavePath);
    Port.SetBaudRate(br1200);
    Port.SetEvents({evRxChar});
    auto PortCycle = [&] {
        Port.Open();
        Port.SendText("0");
        Port.Close();
    };
    auto RawCycle = [&] {
        const int Fd = OpenRaw(L.SlavePath);
        (void)!::write(Fd, "0", 1);
        ::close(Fd);
    };
    // Returns the mean microseconds per call over N calls. With the default 2000 cycles, each
    // round makes 200 calls.
    auto Time = [](int N, auto&& Run) {
        const auto Start = Clock::now();
        for (int I = 0; I < N; ++I) Run();
        return Micros(Clock::now() - Start) / N;
    };
    Time(Cycles / 10, PortCycle);  // warm-up
    Time(Cycles / 10, RawCycle);
    constexpr int Rounds = 10;
    std::vector<double> PortRounds, RawRounds;
    // Port and raw rounds alternate, so load changes during the run fall on both.
    for (int R = 0; R < Rounds; ++R) {
        PortRounds.push_back(Time(Cycles / Rounds, PortCycle));
        RawRounds.push_back(Time(Cycles / Rounds, RawCycle));
    }
    // One SendText on the open port, as a relay click costs it.
    Port.Open();
    Time(Cycles, [&] { Port.SendText("0"); });
    std::vector<double> WriteRounds;
    // Each write round makes Cycles calls, not Cycles/Rounds, because a single SendText is much
    // shorter than a whole cycle.
    for (int R = 0; R < Rounds; ++R) WriteRounds.push_back(Time(Cycles, [&] { Port.SendText("0"); }));
    Port.Close();
    Stop = true;
    Drain.join();
    // The median of 10 rounds is the sorted element at index 5.
    return {Summarise(PortRounds).Median, Summarise(RawRounds).Median, Summarise(WriteRounds).Median};
}

}  // namespace

int main(int argc, char** argv) {
    const int Samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    const size_t MiB = argc > 2 ? size_t(std::atoi(argv[2])) : 64;
    const int Cycles = argc > 3 ? std::atoi(argv[3]) : 2000;

    const Stats Port = Summarise(LatencyComPort(Samples));
    const Stats Raw = Summarise(LatencyRaw(Samples));
    std::printf("Receive latency (%d samples, byte at the master until the handler has it on the main thread)\n",
                Samples);
    std::printf("  TComPort OnRxChar     median %8.1f us   p99 %8.1f us\n", Port.Median, Port.P99);
    std::printf("  raw epoll + eventfd   median %8.1f us   p99 %8.1f us\n", Raw.Median, Raw.P99);
    // A ratio above 1 means TComPort took longer than the bare calls.
    std::printf("  ratio                 median %8.2fx     p99 %8.2fx   (target: median <= 1.5x)\n",
                Port.Median / Raw.Median, Port.P99 / Raw.P99);

    // For example, the default 64 MiB gives 67108864 bytes.
    const size_t Total = MiB * 1024 * 1024;
    const double PortRate = ThroughputComPort(Total);
    const double RawRate = ThroughputRaw(Total);
    std::printf("Receive throughput (%zu MiB, reads of %d bytes until empty)\n", MiB, int(ReadChunk));
    std::printf("  TComPort ReceiveText  %8.1f MiB/s\n", PortRate);
    std::printf("  raw read loop         %8.1f MiB/s\n", RawRate);
    std::printf("  ratio                 %8.2fx   (target: >= 0.8x)\n", PortRate / RawRate);

    const CycleFigures Cycle = CycleMicros(Cycles);
    const double PortCycle = Cycle.Port, RawCycle = Cycle.Raw;
    std::printf("Open + SendText(\"0\") + Close (%d cycles each, median of 10 alternating rounds)\n", Cycles);
    std::printf("  TComPort              %8.1f us per cycle\n", PortCycle);
    std::printf("  raw open/configure/write/close %8.1f us per cycle\n", RawCycle);
    std::printf("  ratio                 %8.2fx   (target: <= 3x)\n", PortCycle / RawCycle);
    std::printf("SendText(\"0\") on the open port (%d calls, median of 10 rounds)\n", Cycles);
    std::printf("  TComPort              %8.2f us per call\n", Cycle.Write);
    return 0;
}
