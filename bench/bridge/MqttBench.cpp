// An MQTT command through rs232-relais-bridge, from the publish to the byte
// at the card, beside the same from a minimal one-thread program
// (bench_minimal_mqtt_card: the floor for a program of its own) and beside
// the same broker's publish to a subscriber (what mosquitto_pub ->
// mosquitto_sub takes, without their process starts). A real mosquitto on a
// loopback port; each card is the master side of a pseudo-terminal held
// here. Samples of the three alternate, from one publisher, so all see the
// same machine; the voluntary context switches of the bridge (all its
// threads) and of the minimal program over the samples give what a command
// costs each in wake-ups. Prints figures; asserts nothing.
//
//   bench_bridge_mqtt [samples=2000]
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "MqttPeers.h"
#include "SimProcess.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration D) { return std::chrono::duration<double, std::micro>(D).count(); }

void Print(const char* Name, std::vector<double> V) {
    std::sort(V.begin(), V.end());
    std::printf("  %-34s p50 %7.1f us   p90 %7.1f   p99 %7.1f   max %8.1f\n", Name, V[V.size() / 2],
                V[V.size() * 9 / 10], V[V.size() * 99 / 100], V.back());
}

double Percentile(std::vector<double> V, int P) {
    std::sort(V.begin(), V.end());
    return V[V.size() * P / 100];
}

mosquitto* Client(const char* Id, int Port) {
    mosquitto* C = mosquitto_new(Id, true, nullptr);
    if (!C || mosquitto_connect(C, "127.0.0.1", Port, 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "cannot connect %s to the broker\n", Id);
        std::exit(1);
    }
    return C;
}

std::atomic<int> Delivered{0};

void OnMessage(mosquitto*, void*, const mosquitto_message*) { ++Delivered; }

// Drives the subscriber on this thread until the next delivery.
bool AwaitDelivery(mosquitto* Subscriber, int Before) {
    const Clock::time_point End = Clock::now() + std::chrono::seconds(10);
    while (Delivered == Before && Clock::now() < End)
        if (mosquitto_loop(Subscriber, 100, 1) != MOSQ_ERR_SUCCESS) return false;
    return Delivered != Before;
}

// Context switches of all the process's threads: each wake-up is one.
long WakeUps(pid_t Pid) { return ThreadSwitches(Pid, {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}); }

// Starts the minimal program on its own card; gives its pid once it has
// subscribed, or -1.
pid_t StartMinimalPeer(int BrokerPort, const std::string& Topic, const std::string& Device) {
    std::string Said;
    pid_t Pid = SpawnForFirstLine({MINIMAL_MQTT_CARD, std::to_string(BrokerPort), Topic, Device, "1"}, Said);
    if (Said == "ready\n") return Pid;
    std::fprintf(stderr, "the minimal program did not subscribe\n");
    EndProcess(Pid);
    return -1;
}

bool AwaitByte(int Master, char Expected) {
    pollfd P{Master, POLLIN, 0};
    char Byte = 0;
    return ::poll(&P, 1, 10000) == 1 && ::read(Master, &Byte, 1) == 1 && Byte == Expected;
}

}  // namespace

int main(int argc, char** argv) {
    const int Samples = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    const int Warmup = 200;
    mosquitto_lib_init();
    TBroker Broker;
    TMqttTempDir Dir;

    int Master, Slave;
    char Name[256];
    if (::openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) return 1;
    // Never a system port, whatever the bridge might fall back to.
    for (const char* Com : {"COM2", "COM3", "COM4"}) ::setenv(Com, (Dir.Path() + "/absent").c_str(), 1);
    ::setenv("COM1", Name, 1);
    ::setenv("STATE_DIRECTORY", Dir.Path().c_str(), 1);
    Dir.Write("Init.txt", "ComPort=1\r\n");

    const std::string Err = Dir.Path() + "/bridge.err";
    const std::vector<std::string> Argv = {RELAIS_BRIDGE, "--port",   "COM1",
                                           "--dir",       Dir.Path(), "--http",
                                           "127.0.0.1:0", "--mqtt",   "127.0.0.1:" + std::to_string(Broker.Port()),
                                           "--mqtt-topic", "rs232-relais"};
    std::vector<char*> Args;
    for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    posix_spawn_file_actions_addopen(&Files, STDERR_FILENO, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t Bridge = -1;
    if (::posix_spawn(&Bridge, Args[0], &Files, nullptr, Args.data(), environ) != 0) return 1;
    const TEndOnExit EndBridge{Bridge};
    if (!AwaitByte(Master, '0')) {
        std::fprintf(stderr, "the bridge sent no \"0\"\n");
        return 1;
    }

    // The minimal program's card; its topic has the bridge's form and length.
    int PeerMaster, PeerSlave;
    char PeerName[256];
    if (::openpty(&PeerMaster, &PeerSlave, PeerName, nullptr, nullptr) != 0) return 1;
    const char PeerTopic[] = "minimal-peer/com1/relay/1/set";
    pid_t Peer = StartMinimalPeer(Broker.Port(), PeerTopic, PeerName);
    const TEndOnExit EndPeer{Peer};
    if (Peer < 0) return 1;
    ::close(PeerSlave);  // the program holds the line now, as the bridge holds its own

    mosquitto* Publisher = Client("bench-pub", Broker.Port());
    mosquitto_loop_start(Publisher);
    mosquitto* Subscriber = Client("bench-sub", Broker.Port());
    mosquitto_message_callback_set(Subscriber, OnMessage);
    // The bridge is ready when its availability says so.
    mosquitto_subscribe(Subscriber, nullptr, "rs232-relais/availability", 0);
    if (!AwaitDelivery(Subscriber, 0)) return 1;
    mosquitto_unsubscribe(Subscriber, nullptr, "rs232-relais/availability");
    mosquitto_subscribe(Subscriber, nullptr, "bench/echo", 0);
    for (int I = 0; I < 20; ++I) mosquitto_loop(Subscriber, 10, 1);

    const char Toggle[] = "TOGGLE";
    std::vector<double> ToCard, ToPeerCard, ToSubscriber;
    long BridgeSwitches = 0, PeerSwitches = 0;
    int Lost = 0;
    for (int I = 0; I < Warmup + Samples; ++I) {
        if (I == Warmup) {
            BridgeSwitches = VoluntarySwitches(Bridge);
            PeerSwitches = VoluntarySwitches(Peer);
        }
        auto ToggleAt = [&](const char* Topic, int Card, double& Took) {
            const Clock::time_point Start = Clock::now();
            mosquitto_publish(Publisher, nullptr, Topic, sizeof Toggle - 1, Toggle, 0, false);
            const bool Arrived = AwaitByte(Card, '1');
            Took = Micros(Clock::now() - Start);
            return Arrived;
        };
        // Who goes first changes each time: neither profits from the
        // other's warm caches and woken cores.
        const bool PeerFirst = I % 2 == 1;
        double Card = 0, PeerCard = 0;
        bool PeerArrived = PeerFirst && ToggleAt(PeerTopic, PeerMaster, PeerCard);
        const bool Arrived = ToggleAt("rs232-relais/com1/relay/1/set", Master, Card);
        if (!PeerFirst) PeerArrived = ToggleAt(PeerTopic, PeerMaster, PeerCard);

        const int Before = Delivered;
        const Clock::time_point Start = Clock::now();
        mosquitto_publish(Publisher, nullptr, "bench/echo", sizeof Toggle - 1, Toggle, 0, false);
        const bool Came = AwaitDelivery(Subscriber, Before);
        const double Sub = Micros(Clock::now() - Start);
        if (!Arrived || !PeerArrived || !Came) {
            ++Lost;
            continue;
        }
        if (I >= Warmup) {
            ToCard.push_back(Card);
            ToPeerCard.push_back(PeerCard);
            ToSubscriber.push_back(Sub);
        }
    }
    BridgeSwitches = VoluntarySwitches(Bridge) - BridgeSwitches;
    PeerSwitches = VoluntarySwitches(Peer) - PeerSwitches;

    std::printf("MQTT publish -> ..., %d samples each, alternating, QoS 0, loopback broker:\n", Samples);
    Print("byte at the card (bridge)", ToCard);
    Print("byte at the card (minimal program)", ToPeerCard);
    Print("message at a subscriber (floor)", ToSubscriber);
    std::printf("  bridge / minimal program:  p50 %.2fx   p99 %.2fx   (goal <= 1.1x)\n",
                Percentile(ToCard, 50) / Percentile(ToPeerCard, 50),
                Percentile(ToCard, 99) / Percentile(ToPeerCard, 99));
    std::printf("  bridge / subscriber:       p50 %.2fx   p99 %.2fx\n",
                Percentile(ToCard, 50) / Percentile(ToSubscriber, 50),
                Percentile(ToCard, 99) / Percentile(ToSubscriber, 99));
    std::printf("  voluntary context switches per command: bridge %.2f (all threads), minimal program %.2f\n",
                double(BridgeSwitches) / Samples, double(PeerSwitches) / Samples);
    if (Lost) std::printf("  %d samples lost\n", Lost);

    // Idle: nobody publishes; the MQTT side's one timer looks after the
    // keep-alive every 15 s once connected.
    const int IdleSeconds = 20;
    const long Before = WakeUps(Bridge);
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds));
    std::printf("  idle: %ld wake-ups of the bridge's threads in %d s\n", WakeUps(Bridge) - Before, IdleSeconds);

    mosquitto_disconnect(Publisher);
    mosquitto_loop_stop(Publisher, false);
    mosquitto_destroy(Publisher);
    mosquitto_destroy(Subscriber);
    EndProcess(Bridge);
    EndProcess(Peer);
    ::close(PeerMaster);
    ::close(Slave);
    ::close(Master);
    return Lost ? 1 : 0;
}
