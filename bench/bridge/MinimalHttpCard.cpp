// The floor for the bridge's HTTP toggle: the least a program of its own can
// do between the request and the byte at the card with the HTTP library at
// hand. A plain cpp-httplib server on loopback whose one route writes the
// relay's digit to the line and answers 200; no card state, no queue, no
// hand-over. bench_bridge runs it beside the bridge.
//
//   bench_minimal_http_card DEVICE
//
// Listens on a free loopback port and writes its number to standard output;
// POST /api/v1/cards/card1/relays/N/toggle writes N's digit to DEVICE.
#include <fcntl.h>
#include <httplib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "RelayCard.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    const int Line = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Line < 0) {
        std::perror(argv[1]);
        return 1;
    }
    termios Raw{};
    if (::tcgetattr(Line, &Raw) == 0) {
        ::cfmakeraw(&Raw);
        ::tcsetattr(Line, TCSANOW, &Raw);
    }

    httplib::Server Server;
    Server.set_tcp_nodelay(true);
    // One connection for the whole run, as the bridge keeps it: the
    // library's default closes it after 5 requests.
    Server.set_keep_alive_max_count(1000000);
    Server.Post(R"(/api/v1/cards/card1/relays/([1-5])/toggle)",
                [Line](const httplib::Request& Request, httplib::Response& Response) {
                    const std::string Digit = RelayCommand({std::stoi(Request.matches[1].str())});
                    if (::write(Line, Digit.data(), Digit.size()) != ssize_t(Digit.size())) {
                        Response.status = 503;
                        return;
                    }
                    Response.set_content("{}", "application/json");
                });
    const int Port = Server.bind_to_any_port("127.0.0.1");
    if (Port < 0) return 1;
    std::printf("%d\n", Port);
    std::fflush(stdout);
    return Server.listen_after_bind() ? 0 : 1;
}
