// What the serial component's benchmarks share: a pseudo-terminal as the
// line, a writer that waits for room, and the figures' summaries.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration D) { return std::chrono::duration<double, std::micro>(D).count(); }

// The slave (SlavePath) stands for the card's device; the benchmark writes
// and reads at the master.
struct Line {
    Line() {
        int Slave;
        char Name[256];
        if (::openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) std::exit(1);
        ::close(Slave);
        SlavePath = Name;
    }
    ~Line() { ::close(Master); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    int Master = -1;
    std::string SlavePath;
};

inline void WriteAll(int Fd, const char* Data, size_t Size) {
    while (Size > 0) {
        const ssize_t N = ::write(Fd, Data, Size);
        if (N > 0) {
            Data += N;
            Size -= size_t(N);
        } else {
            pollfd P{Fd, POLLOUT, 0};
            ::poll(&P, 1, 100);
        }
    }
}

struct Stats {
    double Median, P99, P10;
};

inline Stats Summarise(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return {V[V.size() / 2], V[std::min(V.size() - 1, V.size() * 99 / 100)], V[V.size() / 10]};
}

}  // namespace bench
