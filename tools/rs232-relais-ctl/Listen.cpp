#include "Listen.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "comms/Comms.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of Bytes; false when the reader has gone or the write failed.
bool WriteAll(int Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        Done += size_t(N);
    }
    return true;
}

void Drain(int Fd) {
    uint64_t Count;
    (void)!::read(Fd, &Count, sizeof Count);
}

}  // namespace

std::string VisibleText(const std::string& Bytes) {
    static const char Hex[] = "0123456789abcdef";
    std::string Text;
    for (const char C : Bytes) {
        const auto B = static_cast<unsigned char>(C);
        switch (B) {
            case '\r':
                Text += "\\r";
                break;
            case '\n':
                Text += "\\n\n";
                break;
            case '\t':
                Text += "\\t";
                break;
            case '\0':
                Text += "\\0";
                break;
            case '\\':
                Text += "\\\\";
                break;
            default:
                if (B >= 0x20 && B < 0x7f) {
                    Text += C;
                } else {
                    Text += "\\x";
                    Text += Hex[B >> 4];
                    Text += Hex[B & 15];
                }
        }
    }
    return Text;
}

void ListenLoop(TComPort& Port, int WakeFd, int SignalFd, std::optional<double> Seconds, bool Visible,
                const bool& PortFailed) {
    bool OutputClosed = false;
    bool LineOpen = false;  // on a terminal: the last thing shown did not end a line
    Port.OnRxChar = [&](TObject*, int32_t) {
        // A report means "characters arrived", not "characters wait": what a
        // full read leaves behind would otherwise wait for the next arrival.
        constexpr int32_t Chunk = 1024;
        std::string Bytes;
        do {
            Port.ReceiveText(Bytes, Chunk);
            if (OutputClosed || Bytes.empty()) return;
            const std::string Shown = Visible ? VisibleText(Bytes) : Bytes;
            OutputClosed = !WriteAll(STDOUT_FILENO, Shown);
            LineOpen = Shown.back() != '\n';
        } while (Bytes.size() == size_t(Chunk));
    };

    std::optional<Clock::time_point> Deadline;
    if (Seconds)
        Deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*Seconds));

    // The handler refers to this frame; what Close's hand-overs still bring
    // comes after the end and is not shown.
    struct Unassign {
        TComPort& Port;
        ~Unassign() { Port.OnRxChar = nullptr; }
    } HandlerGoesWithTheLoop{Port};

    while (!PortFailed && !OutputClosed) {
        int TimeoutMs = -1;
        if (Deadline) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(*Deadline - Clock::now()).count();
            if (Left <= 0) break;
            TimeoutMs = int(std::min<int64_t>(Left, 1 << 30));
        }
        pollfd Fds[2] = {{WakeFd, POLLIN, 0}, {SignalFd, POLLIN, 0}};
        if (::poll(Fds, 2, TimeoutMs) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (Fds[1].revents & POLLIN) break;  // Ctrl-C, SIGTERM, SIGHUP: a normal end
        if (Fds[0].revents & POLLIN) {
            Drain(WakeFd);
            CheckSynchronize();
        }
    }
    if (Visible && LineOpen) (void)WriteAll(STDOUT_FILENO, "\n");
}
