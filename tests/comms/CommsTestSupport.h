// Shared by the serial component's tests: a pseudo-terminal as the serial
// line, a main loop that runs hand-overs until a condition holds, and a
// catcher for exceptions handed to the main thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "comms/Comms.h"
#include "comms/Thread.h"

// The message of the exception of kind E that Step raises, or what went wrong.
template <typename E>
std::string MessageOf(const std::function<void()>& Step) {
    try {
        Step();
    } catch (const E& X) {
        return X.Message();
    } catch (const std::exception& X) {
        return std::string("wrong kind: ") + X.what();
    }
    return "no exception";
}

// The system error code of the exception of kind E that Step raises; -2 when
// it raises none of that kind.
template <typename E>
int ErrorCodeOf(const std::function<void()>& Step) {
    try {
        Step();
    } catch (const E& X) {
        return X.ErrorCode();
    } catch (const std::exception&) {
    }
    return -2;
}

// Runs hand-overs on the main thread until Done() holds or TimeoutMs passed.
inline bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs = 10000) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= Deadline) return false;
        WaitForSynchronize(20);
    }
    return true;
}

// Runs hand-overs for a fixed observation window (not a wait for something:
// the window in which something must NOT happen).
inline void PumpFor(int Ms) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < End) WaitForSynchronize(20);
}

// A pseudo-terminal whose slave (SlavePath) stands for the device. The test
// holds the master: what it writes arrives at the port, what the port sends
// it can read.
class Pty {
public:
    Pty() {
        int Slave = -1;
        char Name[256];
        if (::openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) std::abort();
        ::close(Slave);  // the port is the slave's only user
        SlavePath = Name;
        ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void Write(const std::string& Bytes) const {
        size_t Done = 0;
        while (Done < Bytes.size()) {
            const ssize_t N = ::write(Master, Bytes.data() + Done, Bytes.size() - Done);
            if (N > 0) {
                Done += size_t(N);
            } else {
                pollfd P{Master, POLLOUT, 0};
                ::poll(&P, 1, 1000);
            }
        }
    }

    // Reads Count bytes that the port sent, waiting up to TimeoutMs for them.
    std::string Read(size_t Count, int TimeoutMs = 5000) const {
        std::string Got;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Got.size() < Count && std::chrono::steady_clock::now() < Deadline) {
            char Buf[4096];
            const ssize_t N = ::read(Master, Buf, std::min(sizeof Buf, Count - Got.size()));
            if (N > 0) {
                Got.append(Buf, size_t(N));
            } else {
                pollfd P{Master, POLLIN, 0};
                ::poll(&P, 1, 50);
            }
        }
        return Got;
    }

    void CloseMaster() {
        if (Master >= 0) ::close(Master);
        Master = -1;
    }

    int Master = -1;
    std::string SlavePath;
};

// Collects the exceptions that reach the thread-exception hook.
class ThreadExceptionCatcher {
public:
    ThreadExceptionCatcher() {
        CheckSynchronize();  // what earlier tests left queued is not ours
        SetThreadExceptionHook([this](std::exception_ptr E) {
            try {
                std::rethrow_exception(E);
            } catch (const EComStatus& X) {
                Messages.push_back("EComStatus: " + X.Message());
            } catch (const EComPurge& X) {
                Messages.push_back("EComPurge: " + X.Message());
            } catch (const std::exception& X) {
                Messages.push_back(std::string("other: ") + X.what());
            }
        });
    }
    ~ThreadExceptionCatcher() { SetThreadExceptionHook(nullptr); }
    std::vector<std::string> Messages;
};

// Counts the wake-ups of the main loop: one for each hand-over queued.
class WakeUpCounter {
public:
    WakeUpCounter() {
        SetMainThreadWakeUp([this] {
            std::lock_guard<std::mutex> G(Lock);
            ++N;
            Changed.notify_all();
        });
    }
    ~WakeUpCounter() { SetMainThreadWakeUp(nullptr); }
    int Count() {
        std::lock_guard<std::mutex> G(Lock);
        return N;
    }
    // Blocks (running no hand-over) until the count is above Seen.
    bool WaitBeyond(int Seen, int TimeoutMs = 10000) {
        std::unique_lock<std::mutex> G(Lock);
        return Changed.wait_for(G, std::chrono::milliseconds(TimeoutMs), [&] { return N > Seen; });
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    int N = 0;
};

inline std::set<std::string> TaskIds() {
    std::set<std::string> Ids;
    if (DIR* D = ::opendir("/proc/self/task")) {
        while (dirent* E = ::readdir(D))
            if (E->d_name[0] != '.') Ids.insert(E->d_name);
        ::closedir(D);
    }
    return Ids;
}

inline size_t OpenFdCount() {
    size_t N = 0;
    if (DIR* D = ::opendir("/proc/self/fd")) {
        while (dirent* E = ::readdir(D))
            if (E->d_name[0] != '.') ++N;
        ::closedir(D);
    }
    return N;
}

// Voluntary plus involuntary context switches of one thread of this process.
inline long ContextSwitches(const std::string& Tid) {
    std::ifstream In("/proc/self/task/" + Tid + "/status");
    std::string Line;
    long Sum = 0;
    while (std::getline(In, Line)) {
        if (Line.rfind("voluntary_ctxt_switches:", 0) == 0 || Line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            Sum += std::stol(Line.substr(Line.find(':') + 1));
    }
    return Sum;
}

// The system call a thread is blocked in (first field of .../syscall), or -1.
inline long BlockedInSyscall(const std::string& Tid) {
    std::ifstream In("/proc/self/task/" + Tid + "/syscall");
    long Nr = -1;
    In >> Nr;
    return In ? Nr : -1;
}
