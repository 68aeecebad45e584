// The floor for the bridge's MQTT path: the least a program of its own can
// do between a command's PUBLISH and the byte at the card. One thread, one
// poll on the broker's socket, libmosquitto's read/write/misc steps and a
// write of the relay's digit to the line; no parsing beyond the payload, no
// queue, no hand-over. bench_bridge_mqtt runs it beside the bridge.
//
//   bench_minimal_mqtt_card PORT TOPIC DEVICE RELAY
//
// Subscribes to TOPIC on the broker at 127.0.0.1:PORT and writes "ready" to
// standard output once the broker has taken the subscription; on each
// "TOGGLE" on TOPIC it writes the relay's digit to DEVICE. Ends on SIGTERM.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RelayCard.h"

namespace {

volatile sig_atomic_t Stop = 0;

void OnStopSignal(int) { Stop = 1; }

struct TPeer {
    std::string Topic;
    std::string Digit;
    int Line = -1;
};

void OnConnect(mosquitto* Client, void* Context, int Result) {
    const auto* Peer = static_cast<TPeer*>(Context);
    if (Result != 0 || mosquitto_subscribe(Client, nullptr, Peer->Topic.c_str(), 0) != MOSQ_ERR_SUCCESS) Stop = 1;
}

void OnSubscribe(mosquitto*, void*, int, int, const int*) {
    std::puts("ready");
    std::fflush(stdout);
}

void OnMessage(mosquitto*, void* Context, const mosquitto_message* Message) {
    const auto* Peer = static_cast<TPeer*>(Context);
    constexpr char Toggle[] = "TOGGLE";
    if (Message->payloadlen == int(sizeof Toggle - 1) && std::memcmp(Message->payload, Toggle, sizeof Toggle - 1) == 0)
        (void)!::write(Peer->Line, Peer->Digit.data(), Peer->Digit.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT TOPIC DEVICE RELAY\n", argv[0]);
        return 2;
    }
    TPeer Peer;
    Peer.Topic = argv[2];
    Peer.Digit = RelayCommand({std::atoi(argv[4])});
    Peer.Line = ::open(argv[3], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Peer.Line < 0) {
        std::perror(argv[3]);
        return 1;
    }
    termios Raw{};
    if (::tcgetattr(Peer.Line, &Raw) == 0) {
        ::cfmakeraw(&Raw);
        ::tcsetattr(Peer.Line, TCSANOW, &Raw);
    }

    struct sigaction Action {};
    Action.sa_handler = OnStopSignal;
    ::sigaction(SIGTERM, &Action, nullptr);
    ::sigaction(SIGINT, &Action, nullptr);

    mosquitto_lib_init();
    mosquitto* Client = mosquitto_new(nullptr, true, &Peer);
    if (!Client) return 1;
    mosquitto_connect_callback_set(Client, OnConnect);
    mosquitto_subscribe_callback_set(Client, OnSubscribe);
    mosquitto_message_callback_set(Client, OnMessage);
    const int KeepAlive = 60;
    if (mosquitto_connect(Client, "127.0.0.1", std::atoi(argv[1]), KeepAlive) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "cannot connect to the broker\n");
        return 1;
    }

    // The keep-alive's ping is due at most every KeepAlive seconds: waking
    // at half of it is all the timer this loop needs.
    while (!Stop) {
        pollfd Socket{mosquitto_socket(Client), short(POLLIN | (mosquitto_want_write(Client) ? POLLOUT : 0)), 0};
        const int Ready = ::poll(&Socket, 1, KeepAlive * 1000 / 2);
        if (Ready < 0 && errno != EINTR) break;
        if (Ready > 0 && (Socket.revents & (POLLIN | POLLHUP | POLLERR)) &&
            mosquitto_loop_read(Client, 1) != MOSQ_ERR_SUCCESS)
            break;
        if (Ready > 0 && (Socket.revents & POLLOUT) && mosquitto_loop_write(Client, 1) != MOSQ_ERR_SUCCESS) break;
        if (mosquitto_loop_misc(Client) != MOSQ_ERR_SUCCESS) break;
    }

    mosquitto_disconnect(Client);
    mosquitto_destroy(Client);
    mosquitto_lib_cleanup();
    ::close(Peer.Line);
    return Stop ? 0 : 1;
}
