// rs232-relais-bridge measured side by side in one run; prints figures,
// asserts nothing. The card is the master side of a pseudo-terminal held by
// this program, so "at the card" is the moment its read returns the byte.
//
//   bench_bridge [toggles=2000] [requests=1000000] [idle seconds=10]
//
// 1. HTTP toggle -> byte at the card, p50/p99, beside a raw write to the
//    pseudo-terminal (the floor), one keep-alive client; its toggles
//    alternate with the same toggles to bench_minimal_http_card (a minimal
//    cpp-httplib program that writes the digit and answers: the floor for a
//    program of its own) on a card of its own, through the same client code,
//    with the ratios and the voluntary context switches per toggle of both.
// 2. Toggles per second over 64 keep-alive clients.
// 3. RSS idle, after the toggles, and after a million requests
//    (GET /api/v1/cards over 64 keep-alive clients).
// 4. Wake-ups while idle: voluntary context switches of every thread of the
//    bridge over some idle seconds.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration D) { return std::chrono::duration<double, std::micro>(D).count(); }

double Percentile(std::vector<double> V, double P) {
    if (V.empty()) return 0;
    std::sort(V.begin(), V.end());
    return V[std::min(V.size() - 1, size_t(P * double(V.size())))];
}

// Reads until N bytes came or 5 s passed; gives what came.
std::string ReadBytes(int Fd, size_t N) {
    std::string Got;
    const auto End = Clock::now() + std::chrono::seconds(5);
    while (Got.size() < N && Clock::now() < End) {
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, 100) <= 0) continue;
        char B[256];
        const ssize_t K = ::read(Fd, B, std::min(sizeof B, N - Got.size()));
        if (K > 0) Got.append(B, size_t(K));
    }
    return Got;
}

void DrainAll(int Fd) {
    char B[4096];
    pollfd P{Fd, POLLIN, 0};
    while (::poll(&P, 1, 0) > 0 && ::read(Fd, B, sizeof B) > 0) {}
}

long StatusField(pid_t Pid, const std::string& Task, const char* Field) {
    std::ifstream In("/proc/" + std::to_string(Pid) + Task + "/status");
    std::string Line;
    while (std::getline(In, Line))
        if (Line.rfind(Field, 0) == 0) return std::atol(Line.c_str() + std::strlen(Field));
    return -1;
}

long RssKb(pid_t Pid) { return StatusField(Pid, "", "VmRSS:"); }

// Voluntary context switches summed over the threads: each is a wake-up
// after the thread slept.
long WakeUps(pid_t Pid) { return VoluntarySwitches(Pid); }

int Threads(pid_t Pid) { return int(StatusField(Pid, "", "Threads:")); }

// Starts the minimal program on the given line; gives its pid and its port
// once it listens, or -1.
pid_t StartMinimalPeer(const std::string& Device, int& Port) {
    std::string Line;
    pid_t Pid = SpawnForFirstLine({MINIMAL_HTTP_CARD, Device}, Line);
    Port = std::atoi(Line.c_str());
    if (Port > 0) return Pid;
    EndProcess(Pid);
    return -1;
}

// One toggle of relay 3 from Client: the request goes out on a thread of its
// own while this one waits for the byte at the card. Gives false when either
// failed.
bool Toggle(httplib::Client& Client, int Card, std::vector<double>& AtCard, std::vector<double>& Answer) {
    bool Ok = false;
    Clock::time_point Answered;
    const auto T0 = Clock::now();
    std::thread Request([&] {
        auto Res = Client.Post("/api/v1/cards/card1/relays/3/toggle", "{}", "application/json");
        Answered = Clock::now();
        Ok = Res && Res->status == 200;
    });
    const bool Byte = ReadBytes(Card, 1) == "3";
    const auto Arrived = Clock::now();
    Request.join();
    if (!Ok || !Byte) return false;
    AtCard.push_back(Micros(Arrived - T0));
    Answer.push_back(Micros(Answered - T0));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int Toggles = argc > 1 ? std::atoi(argv[1]) : 2000;
    const long Requests = argc > 2 ? std::atol(argv[2]) : 1000000;
    const int IdleSeconds = argc > 3 ? std::atoi(argv[3]) : 10;

    int Master = -1, Slave = -1;
    char Name[256];
    if (::openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) return 1;
    termios Raw{};
    ::tcgetattr(Slave, &Raw);
    ::cfmakeraw(&Raw);
    ::tcsetattr(Slave, TCSANOW, &Raw);

    // The floor: a write to the pseudo-terminal's line, read at the card.
    std::vector<double> Floor;
    for (int I = 0; I < Toggles; ++I) {
        const auto T0 = Clock::now();
        if (::write(Slave, "3", 1) != 1) return 1;
        if (ReadBytes(Master, 1) != "3") return 1;
        Floor.push_back(Micros(Clock::now() - T0));
    }
    // The same with the write on a thread of its own, as the requests below
    // are sent: what starting a thread and waking this one cost.
    std::vector<double> ThreadFloor;
    for (int I = 0; I < Toggles; ++I) {
        const auto T0 = Clock::now();
        std::thread Writer([&] { (void)!::write(Slave, "3", 1); });
        const bool Byte = ReadBytes(Master, 1) == "3";
        ThreadFloor.push_back(Micros(Clock::now() - T0));
        Writer.join();
        if (!Byte) return 1;
    }
    ::close(Slave);  // the bridge opens the line by its name

    char Dir[] = "/tmp/relais-bridge-bench-XXXXXX";
    if (!::mkdtemp(Dir)) return 1;
    const TRemoveOnExit RemoveDir{Dir};
    const std::string Link = std::string(Dir) + "/card1";  // the card's id: card1
    if (::symlink(Name, Link.c_str()) != 0) return 1;
    const int Port = 18000 + int(::getpid() % 20000);
    const std::string Http = "127.0.0.1:" + std::to_string(Port);
    // The relays' states stay in the run's folder, and no COM name can
    // reach a system port.
    for (const char* Com : {"COM1", "COM2", "COM3", "COM4"}) ::setenv(Com, (std::string(Dir) + "/absent").c_str(), 1);
    std::vector<std::string> Args = {RELAIS_BRIDGE, "--port", Link, "--state-dir", Dir, "--http", Http};
    std::vector<char*> Argv;
    for (auto& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 2, (std::string(Dir) + "/bridge.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t Pid = -1;
    if (posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0) return 1;
    const TEndOnExit EndBridge{Pid};
    if (ReadBytes(Master, 1) != "0") {
        std::fprintf(stderr, "bench_bridge: the bridge did not start (see %s/bridge.err)\n", Dir);
        return 1;
    }
    httplib::Client One("127.0.0.1", Port);
    One.set_keep_alive(true);
    One.set_tcp_nodelay(true);
    for (int I = 0; I < 200 && !One.Get("/api/v1/cards"); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The minimal program, on a card of its own.
    int PeerMaster = -1, PeerSlave = -1;
    char PeerName[256];
    if (::openpty(&PeerMaster, &PeerSlave, PeerName, nullptr, nullptr) != 0) return 1;
    int PeerPort = 0;
    pid_t Peer = StartMinimalPeer(PeerName, PeerPort);
    const TEndOnExit EndPeer{Peer};
    if (Peer < 0) {
        std::fprintf(stderr, "bench_bridge: the minimal program did not start\n");
        return 1;
    }
    ::close(PeerSlave);  // the program holds the line now, as the bridge holds its own
    httplib::Client PeerClient("127.0.0.1", PeerPort);
    PeerClient.set_keep_alive(true);
    PeerClient.set_tcp_nodelay(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long RssStart = RssKb(Pid);

    // 1. One client each, toggle after toggle, the bridge's and the minimal
    // program's in turn.
    std::vector<double> Bridge, Answer, PeerAtCard, PeerAnswer;
    const long BridgeSwitches0 = WakeUps(Pid), PeerSwitches0 = WakeUps(Peer);
    for (int I = 0; I < Toggles; ++I) {
        // Who goes first changes each time: neither profits from the
        // other's warm caches and woken cores.
        const bool PeerFirst = I % 2 == 1;
        if (PeerFirst && !Toggle(PeerClient, PeerMaster, PeerAtCard, PeerAnswer)) {
            std::fprintf(stderr, "bench_bridge: toggle %d of the minimal program failed\n", I);
            break;
        }
        if (!Toggle(One, Master, Bridge, Answer)) {
            std::fprintf(stderr, "bench_bridge: toggle %d failed\n", I);
            break;
        }
        if (!PeerFirst && !Toggle(PeerClient, PeerMaster, PeerAtCard, PeerAnswer)) {
            std::fprintf(stderr, "bench_bridge: toggle %d of the minimal program failed\n", I);
            break;
        }
    }
    const double BridgeSwitches = double(WakeUps(Pid) - BridgeSwitches0) / double(std::max<size_t>(1, Bridge.size()));
    const double PeerSwitches = double(WakeUps(Peer) - PeerSwitches0) / double(std::max<size_t>(1, PeerAtCard.size()));
    std::printf("HTTP toggle -> byte at the card (us), %d runs, one keep-alive client:\n", Toggles);
    std::printf("  floor (write to the pty -> read):  p50 %7.1f  p99 %7.1f\n", Percentile(Floor, .5),
                Percentile(Floor, .99));
    std::printf("  floor, written from a new thread:  p50 %7.1f  p99 %7.1f\n", Percentile(ThreadFloor, .5),
                Percentile(ThreadFloor, .99));
    std::printf("  bridge (request -> byte at card):  p50 %7.1f  p99 %7.1f   added p99 %7.1f\n",
                Percentile(Bridge, .5), Percentile(Bridge, .99), Percentile(Bridge, .99) - Percentile(ThreadFloor, .99));
    std::printf("  bridge (request -> its answer):    p50 %7.1f  p99 %7.1f\n", Percentile(Answer, .5),
                Percentile(Answer, .99));
    std::printf("  minimal (request -> byte at card): p50 %7.1f  p99 %7.1f\n", Percentile(PeerAtCard, .5),
                Percentile(PeerAtCard, .99));
    std::printf("  minimal (request -> its answer):   p50 %7.1f  p99 %7.1f\n", Percentile(PeerAnswer, .5),
                Percentile(PeerAnswer, .99));
    std::printf("  bridge / minimal at the card:      p50 %6.2fx  p99 %6.2fx   (goal <= 1.1x)\n",
                Percentile(Bridge, .5) / Percentile(PeerAtCard, .5), Percentile(Bridge, .99) / Percentile(PeerAtCard, .99));
    std::printf("  voluntary context switches per toggle: bridge %.2f (all threads), minimal %.2f (all threads)\n",
                BridgeSwitches, PeerSwitches);
    EndProcess(Peer);
    ::close(PeerMaster);

    // 2. 64 keep-alive clients toggling for 5 s; the card reader drains.
    std::atomic<bool> Done{false};
    std::atomic<long> Count{0}, Failed{0}, Busy{0};
    std::thread Card([&] {
        while (!Done) {
            pollfd P{Master, POLLIN, 0};
            if (::poll(&P, 1, 50) > 0) DrainAll(Master);
        }
    });
    std::vector<std::thread> Clients;
    for (int C = 0; C < 64; ++C)
        Clients.emplace_back([&, C] {
            httplib::Client Cl("127.0.0.1", Port);
            Cl.set_keep_alive(true);
            Cl.set_tcp_nodelay(true);
            const std::string Path = "/api/v1/cards/card1/relays/" + std::to_string(1 + C % 5) + "/toggle";
            while (!Done) {
                auto Res = Cl.Post(Path, "{}", "application/json");
                (Res && Res->status == 200 ? Count : Res && Res->status == 409 ? Busy : Failed)++;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Done = true;
    for (auto& T : Clients) T.join();
    Clients.clear();
    std::printf("toggles per second over 64 keep-alive clients on one card: %.0f (%ld refused as busy: queue full, "
                "%ld failed)\n",
                double(Count) / 5.0, long(Busy), long(Failed));
    Failed = 0;
    const long RssToggles = RssKb(Pid);

    // 3. A million requests.
    Done = false;
    std::atomic<long> Left{Requests};
    const auto M0 = Clock::now();
    for (int C = 0; C < 64; ++C)
        Clients.emplace_back([&] {
            httplib::Client Cl("127.0.0.1", Port);
            Cl.set_keep_alive(true);
            Cl.set_tcp_nodelay(true);
            while (Left-- > 0)
                if (!Cl.Get("/api/v1/cards")) Failed++;
        });
    for (auto& T : Clients) T.join();
    const double Seconds = std::chrono::duration<double>(Clock::now() - M0).count();
    Done = true;
    Card.join();
    std::this_thread::sleep_for(std::chrono::seconds(6));  // kept-alive connections time out
    const long RssAfter = RssKb(Pid);
    std::printf("%ld GET /api/v1/cards over 64 keep-alive clients: %.1f s (%.0f/s), %ld failed\n", Requests, Seconds,
                double(Requests) / Seconds, long(Failed));
    std::printf("RSS (kB): idle %ld, after the toggles %ld, after the requests %ld; threads now %d\n", RssStart,
                RssToggles, RssAfter, Threads(Pid));

    // 4. Idle.
    const long W0 = WakeUps(Pid);
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds));
    const long W1 = WakeUps(Pid);
    std::printf("wake-ups while idle: %ld in %d s (voluntary context switches of all %d threads)\n", W1 - W0,
                IdleSeconds, Threads(Pid));

    return 0;
}
