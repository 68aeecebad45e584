// What the serial component's benchmarks share: a pseudo-terminal as the
// line, a writer that waits for room, and the figures' summaries.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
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

// The floor the benchmarks measure against: a bare thread waiting in epoll
// (edge-triggered) for input on Fd, calling Ready for each report, until
// destroyed.
class EpollWatcher {
public:
    EpollWatcher(int Fd, std::function<void()> Ready)
        : Stop(::eventfd(0, EFD_CLOEXEC)), Thread([this, Fd, Ready = std::move(Ready)] { Run(Fd, Ready); }) {}
    ~EpollWatcher() {
        const uint64_t One = 1;
        (void)!::write(Stop, &One, sizeof One);
        Thread.join();
        ::close(Stop);
    }
    EpollWatcher(const EpollWatcher&) = delete;
    EpollWatcher& operator=(const EpollWatcher&) = delete;

private:
    void Run(int Fd, const std::function<void()>& Ready) {
        const int Ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event E{};
        E.events = EPOLLIN | EPOLLET;
        E.data.fd = Fd;
        ::epoll_ctl(Ep, EPOLL_CTL_ADD, Fd, &E);
        E.events = EPOLLIN;
        E.data.fd = Stop;
        ::epoll_ctl(Ep, EPOLL_CTL_ADD, Stop, &E);
        for (;;) {
            epoll_event R;
            if (::epoll_wait(Ep, &R, 1, -1) != 1) continue;
            if (R.data.fd == Stop) break;
            Ready();
        }
        ::close(Ep);
    }

    const int Stop;
    std::thread Thread;
};

struct Stats {
    double Median, P99, P10;
};

inline Stats Summarise(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return {V[V.size() / 2], V[std::min(V.size() - 1, V.size() * 99 / 100)], V[V.size() / 10]};
}

}  // namespace bench
