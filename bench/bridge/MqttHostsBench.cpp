// Many hosts on one broker, simulated on this machine: N bridge processes,
// each with a host name of its own (a UTS namespace) and one card (a
// pseudo-terminal held here), on one mosquitto. Prints what the broker
// carries for discovery per card, the time from a broker restart until every
// card is available again, the bridges' RSS summed, and a command's latency
// (publish -> byte at the card) with all of them connected. Asserts nothing.
//
//   bench_bridge_mqtt_hosts [hosts=10,100] [commands=500]
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MqttPeers.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional milliseconds; the latency loop multiplies the
// result by 1000 to record microseconds.
double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// One simulated host: its name ("h1", "h2", …), both ends of the pseudo-terminal that stands for
// its card, and the process spawned for it. The master end stays here and receives what the bridge
// writes to the card.
struct THost {
    std::string Name;
    int Master = -1, Slave = -1;
    pid_t Pid = -1;
};

// What a subscriber on "#" saw: per topic the last payload, and the
// discovery documents counted.
struct TWatch {
    // Guards every field, because OnMessage runs on mosquitto's loop thread while the main thread
    // reads the same fields.
    std::mutex Lock;
    std::map<std::string, std::string> Last;
    // Sizes count the topic length plus the payload length. For example, a 30-character topic with
    // a 6-byte payload adds 36.
    long DiscoveryMessages = 0, DiscoveryBytes = 0, Messages = 0, Bytes = 0;
};

// Runs on the watcher's network thread for each message, retained ones included. Every message
// counts toward Messages and Bytes, and only topics under "homeassistant/" count as discovery.
// Last keeps the newest payload per topic, so AllOnline always sees the current availability.
void OnMessage(mosquitto*, void* Data, const mosquitto_message* M) {
    auto& W = *static_cast<TWatch*>(Data);
    std::lock_guard Lock(W.Lock);
    const std::string Topic = M->topic;
    const long Size = long(Topic.size()) + M->payloadlen;
    ++W.Messages;
    W.Bytes += Size;
    if (Topic.rfind("homeassistant/", 0) == 0) {
        ++W.DiscoveryMessages;
        W.DiscoveryBytes += Size;
    }
    // The payload is copied by its length, because it need not be null-terminated.
    W.Last[Topic] = std::string(static_cast<const char*>(M->payload), size_t(M->payloadlen));
}

// Retries the connect every 5 ms until it succeeds, which lets the caller start watching a broker
// that is still coming up. It subscribes at QoS 0 and starts a loop thread. The caller must stop
// that thread and destroy the client.
mosquitto* Watcher(TWatch& W, int Port, const char* Filter) {
    mosquitto* C = mosquitto_new(nullptr, true, &W);
    mosquitto_message_callback_set(C, OnMessage);
    while (mosquitto_connect(C, "127.0.0.1", Port, 60) != MOSQ_ERR_SUCCESS)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mosquitto_subscribe(C, nullptr, Filter, 0);
    mosquitto_loop_start(C);
    return C;
}

// True only when every host's com1 availability topic last carried exactly "online". An empty host
// list gives true.
bool AllOnline(TWatch& W, const std::vector<THost>& Hosts) {
    std::lock_guard Lock(W.Lock);
    for (const THost& H : Hosts) {
        const auto Found = W.Last.find("rs232-relais/" + H.Name + "/com1/availability");
        if (Found == W.Last.end() || Found->second != "online") return false;
    }
    return true;
}

// Done is checked before the deadline, so a condition that already holds returns true at once.
// Otherwise it polls every 2 ms and returns false once Bound has passed.
bool WaitUntil(const std::function<bool()>& Done, std::chrono::seconds Bound) {
    const auto End = Clock::now() + Bound;
    while (!Done()) {
        if (Clock::now() > End) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads the "VmRSS:" line of /proc/<pid>/status, whose value is in kB; atol skips the spaces after
// the label. It gives 0 if the process or the line is missing.
long RssKb(pid_t Pid) {
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("VmRSS:", 0) == 0) return std::atol(Line.c_str() + 6);
    return 0;
}

// Reads until read returns 0 or -1. This ends only because each master was set non-blocking.
void Drain(int Fd) {
    char Buffer[256];
    while (::read(Fd, Buffer, sizeof Buffer) > 0) {}
}

// Runs the wrapper around a shell that sets the host name. It is true only when that exits with
// status 0; stderr is discarded.
bool UtsWorks(const std::vector<std::string>& Way) {
    std::string Command;
    for (const std::string& W : Way) Command += W + " ";
    return std::system((Command + "/bin/sh -c 'hostname probe' 2>/dev/null").c_str()) == 0;
}

// The order matters: broker, watcher, spawn the bridges, wait for all online, snapshot the
// counters and RSS, measure latency, restart the broker, print, then tear down.
void Run(int Count, int Commands, const std::string& Folder) {
    TBroker Broker;
    const std::string Address = "127.0.0.1:" + std::to_string(Broker.Port());
    // Plain "unshare -u" is tried only as root. Otherwise, or if it fails, "-r" maps the caller to
    // root in a new user namespace. If neither works, Uts is false and the topic is passed by
    // hand.
    std::vector<std::string> Wrapper = {"/usr/bin/unshare", "-u"};
    if (::geteuid() != 0 || !UtsWorks(Wrapper)) Wrapper = {"/usr/bin/unshare", "-r", "-u"};
    const bool Uts = UtsWorks(Wrapper);

    TWatch Seen;
    mosquitto* Watch = Watcher(Seen, Broker.Port(), "#");
    // Gives the watcher's subscription time to take effect before any bridge publishes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<THost> Hosts(static_cast<size_t>(Count));
    const auto Started = Clock::now();
    for (int I = 0; I < Count; ++I) {
        THost& H = Hosts[size_t(I)];
        H.Name = "h" + std::to_string(I + 1);
        char Name[256];
        // Name receives the slave's path, which the bridge gets as COM1.
        if (::openpty(&H.Master, &H.Slave, Name, nullptr, nullptr) != 0) std::exit(1);
        ::fcntl(H.Master, F_SETFL, O_NONBLOCK);
        const std::string State = Folder + "/" + H.Name;
        ::mkdir(State.c_str(), 0700);
        std::vector<std::string> Argv;
        if (Uts) {
            Argv = Wrapper;
            // The shell sets the host name to $0 (the host's name) inside the new UTS namespace,
            // then execs the bridge with the remaining arguments.
            Argv.insert(Argv.end(), {"/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", H.Name});
        }
        Argv.insert(Argv.end(), {RELAIS_BRIDGE, "--port", "COM1", "--http", "127.0.0.1:0", "--mqtt", Address,
                                 "--state-dir", State});
        // Without namespaces the host's name goes into the topic by hand.
        if (!Uts) Argv.insert(Argv.end(), {"--mqtt-topic", "rs232-relais/" + H.Name});
        // The whole environment is replaced: only COM1 points at this host's pty, COM2 to COM4
        // point at a missing path, and PATH lets the shell find hostname.
        std::vector<std::string> Env = {std::string("COM1=") + Name, "COM2=/nonexistent", "COM3=/nonexistent",
                                        "COM4=/nonexistent", "PATH=/usr/bin:/bin"};
        // A and E point into Argv's and Env's strings, which must stay alive until posix_spawn
        // returns.
        std::vector<char*> A, E;
        for (auto& S : Argv) A.push_back(S.data());
        A.push_back(nullptr);
        for (auto& S : Env) E.push_back(S.data());
        E.push_back(nullptr);
        posix_spawn_file_actions_t Files;
        posix_spawn_file_actions_init(&Files);
        const std::string Err = State + "/bridge.err";
        posix_spawn_file_actions_addopen(&Files, STDERR_FILENO, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn does not search PATH, so A[0] must be a full path. Any failure ends the
        // whole benchmark.
        if (::posix_spawn(&H.Pid, A[0], &Files, nullptr, A.data(), E.data()) != 0) std::exit(1);
        posix_spawn_file_actions_destroy(&Files);
    }
    if (!WaitUntil([&] { return AllOnline(Seen, Hosts); }, std::chrono::seconds(120))) {
        std::printf("  %d hosts: not every card came online within 120 s\n", Count);
        std::exit(1);
    }
    // Timed from before the first spawn, so the figure includes spawning the processes.
    const double StartMs = Ms(Clock::now() - Started);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the rest of each connect's messages
    // Copied under the lock, because the watcher thread keeps counting.
    long DiscoveryMessages, DiscoveryBytes, Messages, Bytes;
    {
        std::lock_guard Lock(Seen.Lock);
        DiscoveryMessages = Seen.DiscoveryMessages;
        DiscoveryBytes = Seen.DiscoveryBytes;
        Messages = Seen.Messages;
        Bytes = Seen.Bytes;
    }
    long Rss = 0;
    for (const THost& H : Hosts) Rss += RssKb(H.Pid);
    for (const THost& H : Hosts) Drain(H.Master);

    // A command to one host's card, with every host connected.
    mosquitto* Publisher = mosquitto_new(nullptr, true, nullptr);
    mosquitto_connect(Publisher, "127.0.0.1", Broker.Port(), 60);
    mosquitto_loop_start(Publisher);
    // The middle host is the target. For example, 10 hosts give index 5, which is "h6".
    const THost& Target = Hosts[Hosts.size() / 2];
    const std::string Topic = "rs232-relais/" + Target.Name + "/com1/relay/1/set";
    std::vector<double> Latency;
    // The first 50 commands warm up and are not recorded; main guarantees Commands is at least 50.
    for (int I = 0; I < Commands + 50; ++I) {
        const auto Sent = Clock::now();
        mosquitto_publish(Publisher, nullptr, Topic.c_str(), 6, "TOGGLE", 0, false);
        pollfd P{Target.Master, POLLIN, 0};
        char Byte = 0;
        // If no byte arrives within 5 s, the loop stops and keeps the samples taken so far.
        if (::poll(&P, 1, 5000) != 1 || ::read(Target.Master, &Byte, 1) != 1) {
            std::printf("  a command got no byte at the card\n");
            break;
        }
        if (I >= 50) Latency.push_back(Ms(Clock::now() - Sent) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Sorted so the report can index percentiles directly.
    std::sort(Latency.begin(), Latency.end());

    // The broker restarted: its retained messages are gone; every bridge
    // must come back and announce its card again.
    mosquitto_loop_stop(Watch, true);
    mosquitto_destroy(Watch);
    mosquitto_loop_stop(Publisher, true);
    mosquitto_destroy(Publisher);
    Broker.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every bridge has noticed
    Broker.Start();
    // Timed from the broker's start, so the 1.5 s wait is excluded.
    const auto Restarted = Clock::now();
    TWatch After;
    // A fresh TWatch ensures no availability seen before the restart can count. The filter matches
    // topics such as "rs232-relais/h3/com1/availability".
    mosquitto* Again = Watcher(After, Broker.Port(), "rs232-relais/+/+/availability");
    const bool Back = WaitUntil([&] { return AllOnline(After, Hosts); }, std::chrono::seconds(120));
    const double BackMs = Ms(Clock::now() - Restarted);
    mosquitto_loop_stop(Again, true);
    mosquitto_destroy(Again);

    std::printf("%d hosts (%s), one card each, one mosquitto\n", Count,
                Uts ? "own host names in UTS namespaces" : "host names by --mqtt-topic: no UTS namespace here");
    std::printf("  start until every card online          %8.0f ms\n", StartMs);
    // Totals are divided by the host count. For example, 1200 discovery messages over 100 hosts
    // print 12.0.
    std::printf("  discovery per card                     %8.1f messages, %6.0f bytes\n",
                double(DiscoveryMessages) / Count, double(DiscoveryBytes) / Count);
    std::printf("  everything at connect per bridge       %8.1f messages, %6.0f bytes\n", double(Messages) / Count,
                double(Bytes) / Count);
    std::printf("  broker restart until every card online %8.0f ms%s\n", BackMs, Back ? "" : " (NOT all back)");
    std::printf("  bridges' RSS summed                    %8.1f MB (%.1f MB each)\n", Rss / 1024.0,
                Rss / 1024.0 / Count);
    // p50 is at size/2 and p99 at size*99/100. For example, 500 samples give indices 250 and 495.
    if (!Latency.empty())
        std::printf("  command publish -> byte at the card    p50 %.0f us  p99 %.0f us  max %.0f us (%zu)\n",
                    Latency[Latency.size() / 2], Latency[Latency.size() * 99 / 100], Latency.back(),
                    Latency.size());
    std::fflush(stdout);

    // All bridges are signalled before any wait, so they shut down in parallel; the pty ends are
    // closed only after each exit.
    for (THost& H : Hosts) ::kill(H.Pid, SIGTERM);
    for (THost& H : Hosts) {
        int Status;
        ::waitpid(H.Pid, &Status, 0);
        ::close(H.Master);
        ::close(H.Slave);
    }
}

}  // namespace

// argv[1] is a comma-separated list of host counts, each raised to at least 1, so text that atoi
// reads as 0 becomes 1. argv[2] is raised to at least 50, which the warm-up needs.
int main(int argc, char** argv) {
    std::vector<int> Counts = {10, 100};
    if (argc > 1) {
        Counts.clear();
        std::stringstream List(argv[1]);
        for (std::string N; std::getline(List, N, ',');) Counts.push_back(std::max(1, std::atoi(N.c_str())));
    }
    const int Commands = argc > 2 ? std::max(50, std::atoi(argv[2])) : 500;
    mosquitto_lib_init();
    for (const int Count : Counts) {
        // A fresh folder per run holds each host's state directory and its bridge.err.
        TMqttTempDir Folder;
        Run(Count, Commands, Folder.Path());
    }
    mosquitto_lib_cleanup();
}
