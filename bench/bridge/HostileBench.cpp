// rs232-relais-bridge under hostile and careless clients; prints figures,
// asserts nothing. The card is the master side of a pseudo-terminal held by
// this program.
//
//   bench_bridge_hostile [toggles=1000]
//
// 1. Peak RSS (VmHWM) after each flood one client can send: endless header
//    lines, one endless header line, a chunked body, a huge declared body,
//    120 slow readers of a full received list, 100 streams that never read
//    while the card talks. Goal: under 64 MB whatever one client sends.
// 2. The wait of a plain GET while 120 slow clients hold connections.
//    Goal: answered (or 503) within 100 ms.
// 3. A toggle's p50/p99 (request -> answer) with no events stream and with
//    100 streams open and read. Goal: p99 with streams within 2x of none.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

double Percentile(std::vector<double> V, double P) {
    if (V.empty()) return 0;
    std::sort(V.begin(), V.end());
    return V[std::min(V.size() - 1, size_t(P * double(V.size())))];
}

long StatusKb(pid_t Pid, const char* Field) {
    std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    while (std::getline(In, Line))
        if (Line.rfind(Field, 0) == 0) return std::atol(Line.c_str() + std::strlen(Field));
    return -1;
}

int Connect(int Port, int RcvBuf = 0) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (RcvBuf > 0) ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &RcvBuf, sizeof RcvBuf);
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(uint16_t(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

bool Send(int Fd, const std::string& Bytes) {
    for (size_t Done = 0; Done < Bytes.size();) {
        const ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (N <= 0) return false;
        Done += size_t(N);
    }
    return true;
}

// Sends Piece again and again for up to Seconds or until the bridge stops
// taking it; gives the bytes sent.
size_t Flood(int Port, const std::string& Head, const std::string& Piece, double Seconds) {
    const int Fd = Connect(Port);
    if (Fd < 0) return 0;
    size_t Sent = Send(Fd, Head) ? Head.size() : 0;
    const auto End = Clock::now() + std::chrono::duration<double>(Seconds);
    while (Clock::now() < End) {
        pollfd P{Fd, POLLOUT, 0};
        if (::poll(&P, 1, 100) <= 0) continue;
        const ssize_t N = ::send(Fd, Piece.data(), Piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (N < 0 && errno != EAGAIN) break;
        if (N > 0) Sent += size_t(N);
    }
    ::close(Fd);
    return Sent;
}

// One keep-alive request; the answer's status, or 0.
int Request(int Fd, const std::string& Text) {
    if (!Send(Fd, Text)) return 0;
    std::string Got;
    char Buffer[65536];
    for (;;) {
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, 5000) <= 0) return 0;
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (N <= 0) return 0;
        Got.append(Buffer, size_t(N));
        const size_t HeadEnd = Got.find("\r\n\r\n");
        if (HeadEnd == std::string::npos) continue;
        const size_t Length = Got.find("Content-Length: ");
        if (Length == std::string::npos || Length > HeadEnd) return std::atoi(Got.c_str() + 9);
        if (Got.size() >= HeadEnd + 4 + size_t(std::atol(Got.c_str() + Length + 16))) return std::atoi(Got.c_str() + 9);
    }
}

void DrainAll(int Fd) {
    char B[65536];
    pollfd P{Fd, POLLIN, 0};
    while (::poll(&P, 1, 0) > 0 && ::read(Fd, B, sizeof B) > 0) {}
}

}  // namespace

int main(int argc, char** argv) {
    const int Toggles = argc > 1 ? std::atoi(argv[1]) : 1000;
    ::signal(SIGPIPE, SIG_IGN);
    int Master = -1, Slave = -1;
    char Name[256];
    if (::openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) return 1;
    // The slave side is put in raw mode so the bridge's bytes and the card's lines pass the line
    // discipline unchanged; the slave is then closed because the bridge reaches the terminal
    // through its name.
    termios Raw{};
    ::tcgetattr(Slave, &Raw);
    ::cfmakeraw(&Raw);
    ::tcsetattr(Slave, TCSANOW, &Raw);
    ::close(Slave);

    char Dir[] = "/tmp/relais-bridge-hostile-XXXXXX";
    if (!::mkdtemp(Dir)) return 1;
    const std::string Link = std::string(Dir) + "/card1";  // the card's id: card1
    if (::symlink(Name, Link.c_str()) != 0) return 1;
    // Derives a port from the pid so runs side by side seldom collide: pid 12345 gives 18000 +
    // 12345 = 30345, and every port falls in 18000..37999.
    const int Port = 18000 + int(::getpid() % 20000);
    // The relays' states stay in the run's folder, and no COM name can
    // reach a system port.
    for (const char* Com : {"COM1", "COM2", "COM3", "COM4"}) ::setenv(Com, (std::string(Dir) + "/absent").c_str(), 1);
    std::vector<std::string> Args = {RELAIS_BRIDGE, "--port", Link, "--state-dir", Dir, "--http", "127.0.0.1:" + std::to_string(Port)};
    std::vector<char*> Argv;
    for (auto& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // The bridge's standard error goes to a file in the run's folder, so its messages stay out of
    // the figures printed here.
    posix_spawn_file_actions_addopen(&Actions, 2, (std::string(Dir) + "/bridge.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t Pid = -1;
    if (posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0) return 1;
    // Waits for the listener: after half a second, up to 100 tries 50 ms apart, so about 5.5 s at
    // most before the floods begin regardless.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int I = 0; I < 100; ++I) {
        const int Fd = Connect(Port);
        if (Fd >= 0) {
            ::close(Fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The card reader: takes every byte the bridge sends.
    std::atomic<bool> Stop{false};
    // Without this reader the pty's buffer fills and the bridge's writes to the card would stall,
    // which would skew every figure below.
    std::thread Card([&] {
        while (!Stop) {
            pollfd P{Master, POLLIN, 0};
            if (::poll(&P, 1, 20) > 0) DrainAll(Master);
        }
    });
    // VmHWM and VmRSS are read in kB from /proc, so dividing by 1024 gives MB; -1 from StatusKb
    // shows as a small negative figure.
    auto Peak = [&](const char* What) {
        std::printf("  %-58s peak RSS %6.1f MB (now %5.1f MB)\n", What, double(StatusKb(Pid, "VmHWM:")) / 1024,
                    double(StatusKb(Pid, "VmRSS:")) / 1024);
        std::fflush(stdout);
    };
    std::printf("1. Floods, one client each (goal: peak RSS under 64 MB):\n");
    Peak("idle");
    const std::string Get = "GET /api/v1/cards HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string Lines;
    while (Lines.size() < 65536) Lines += "a: b\r\n";
    size_t Sent = Flood(Port, Get, Lines, 3);
    Peak(("header lines (" + std::to_string(Sent >> 10) + " KiB sent)").c_str());
    // The head ends in an open header named X, and the 64 KiB pieces of 'a' only lengthen that one
    // line. Sent >> 10 turns bytes into KiB.
    Sent = Flood(Port, Get + "X: ", std::string(65536, 'a'), 3);
    Peak(("one endless header line (" + std::to_string(Sent >> 10) + " KiB sent)").c_str());
    std::string Chunks;
    while (Chunks.size() < 65536) Chunks += "400\r\n" + std::string(1024, ' ') + "\r\n";
    const std::string Put =
        "PUT /api/v1/cards/card1/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\n";
    Sent = Flood(Port, Put + "Transfer-Encoding: chunked\r\n\r\n", Chunks, 3);
    Peak(("a chunked body (" + std::to_string(Sent >> 10) + " KiB sent)").c_str());
    // The declared length, four billion, is more than a 32-bit int holds; the spaces sent after it
    // never reach that length within the 3 s.
    Sent = Flood(Port, Put + "Content-Length: 4000000000\r\n\r\n", std::string(65536, ' '), 3);
    Peak(("a declared 4 GB body (" + std::to_string(Sent >> 10) + " KiB sent)").c_str());

    // 2. Slow clients hold connections; a plain GET on a fresh one.
    auto SlowClients = [&](const char* When) {
        std::vector<int> Slow;
        for (int I = 0; I < 120; ++I) {
            const int Fd = Connect(Port);
            if (Fd < 0) continue;
            Send(Fd, Get);  // the head never ends
            Slow.push_back(Fd);
        }
        // Gives the bridge time to accept all 120 before any timing starts, so the GETs meet
        // connections that are already held.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<double> Waits;
        int Answered = 0;
        for (int I = 0; I < 20; ++I) {
            const auto T0 = Clock::now();
            const int Fd = Connect(Port);
            const int Status = Fd < 0 ? 0 : Request(Fd, Get + "Connection: close\r\n\r\n");
            Waits.push_back(Millis(Clock::now() - T0));
            // A 503 counts as answered, as the goal allows; a Status of 0 (no connection, a
            // time-out or a closed socket) does not.
            Answered += Status == 200 || Status == 503;
            if (Fd >= 0) ::close(Fd);
        }
        std::printf(
            "2. A plain GET while 120 slow clients hold connections, %s (goal: within 100 ms):\n"
            "  %d of 20 answered; wait p50 %.2f ms, max %.2f ms (first %.2f ms)\n",
            When, Answered, Percentile(Waits, .5), Percentile(Waits, 1), Waits.empty() ? 0.0 : Waits[0]);
        for (int Fd : Slow) ::close(Fd);
        Slow.clear();
    };
    SlowClients("the card quiet");

    // The card talks: 1,000 lines of control bytes, each shown as a 3-byte
    // picture, so the kept list is as large as it gets.
    const std::string Line = std::string(4000, '\x01') + "\r\n";
    for (int I = 0; I < 1000; ++I) (void)!::write(Master, Line.data(), Line.size());
    // The pause lets the bridge read all 1,000 lines and build its received list before any reader
    // asks for it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<int> Slow;
    for (int I = 0; I < 120; ++I) {
        // A 4096-byte receive buffer makes the loopback window fill almost at once, so most of
        // each long answer has to stay queued at the bridge.
        const int Fd = Connect(Port, 4096);
        if (Fd < 0) continue;
        Send(Fd, "GET /api/v1/cards/card1/received?after=0&limit=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        Slow.push_back(Fd);
    }
    // Three seconds give the bridge time to build and start sending all 120 answers before the
    // peak is read.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Peak("120 readers of received?after=0&limit=1000, not reading");
    for (int Fd : Slow) ::close(Fd);
    Slow.clear();

    std::vector<int> Streams;
    for (int I = 0; I < 100; ++I) {
        const int Fd = Connect(Port, 4096);
        if (Fd < 0) continue;
        Send(Fd, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        Streams.push_back(Fd);
    }
    // The pause lets the bridge set up all 100 streams before the card talks, so each line meets
    // every open stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int I = 0; I < 2000; ++I) (void)!::write(Master, Line.data(), Line.size());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Peak("100 events streams not reading, 2,000 long lines from the card");
    for (int Fd : Streams) ::close(Fd);
    Streams.clear();
    // Gives the bridge time to notice the 100 closed streams before the second round of slow
    // clients is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    SlowClients("after the card sent 3,000 long lines");

    // 3. Toggles with and without streams open (and read).
    auto Toggle = [&](const char* What) {
        const int Fd = Connect(Port);
        std::vector<double> Times;
        const std::string Post = "POST /api/v1/cards/card1/relays/3/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        int Failed = 0;
        for (int I = 0; I < Toggles; ++I) {
            const auto T0 = Clock::now();
            if (Request(Fd, Post) != 200) ++Failed;
            Times.push_back(Millis(Clock::now() - T0));
        }
        ::close(Fd);
        std::printf("  %-26s p50 %6.3f ms  p99 %6.3f ms  (%d of %d failed)\n", What, Percentile(Times, .5),
                    Percentile(Times, .99), Failed, Toggles);
        return Percentile(Times, .99);
    };
    std::printf("3. A toggle, request -> answer, one keep-alive client, %d runs (goal: p99 within 2x):\n", Toggles);
    const double None = Toggle("no events stream");
    // These streams use the default receive buffer and are drained below, so unlike the earlier
    // streams they never back up.
    for (int I = 0; I < 100; ++I) {
        const int Fd = Connect(Port);
        if (Fd < 0) continue;
        Send(Fd, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        Streams.push_back(Fd);
    }
    std::atomic<bool> StopReaders{false};
    // Copies the stream fds into the poll set once at start, so Streams must be full before this
    // thread is made.
    std::thread Readers([&] {
        std::vector<pollfd> P;
        for (int Fd : Streams) P.push_back({Fd, POLLIN, 0});
        while (!StopReaders)
            if (::poll(P.data(), P.size(), 20) > 0)
                for (auto& E : P)
                    if (E.revents & POLLIN) DrainAll(E.fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double With = Toggle("100 events streams open");
    // The guard keeps an empty or all-zero baseline from dividing by zero; the ratio then prints
    // as 0.
    std::printf("  p99 with streams / without: %.2f\n", None > 0 ? With / None : 0);
    // The reader thread is stopped and joined before its fds are closed, so it never polls or
    // reads a closed or reused descriptor.
    StopReaders = true;
    Readers.join();
    for (int Fd : Streams) ::close(Fd);

    Stop = true;
    Card.join();
    ::kill(Pid, SIGTERM);
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    std::filesystem::remove_all(Dir);
    return 0;
}
