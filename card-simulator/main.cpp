// rs232-relais-card-simulator: a relay card with five relays on a pseudo-terminal, for
// trying the program without the hardware and for its end-to-end tests.
#include <grp.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "Log.h"
#include "Simulator.h"

namespace {

// Printed on standard output for --help and appended to every usage error.
constexpr const char* kUsage =
    "usage: rs232-relais-card-simulator [--link PATH] [--baud N] [--quiet]\n"
    "                                   [--log FILE|-] [--control FIFO] [--group GROUP]\n"
    "       rs232-relais-card-simulator --help | --version\n"
    "\n"
    "A relay card with five relays on a pseudo-terminal. It takes \"0\" (all off)\n"
    "and \"1\"..\"5\" (switch one relay over), answers each with a line such as\n"
    "\"Relais 3 EIN\", and sends at the line's pace (8N1).\n"
    "\n"
    "  --link PATH     publish the pseudo-terminal as this symbolic link\n"
    "                  (for example COM1=/tmp/relaycard)\n"
    "  --baud N        line rate, default 1200 (120 bytes per second)\n"
    "  --quiet         no answers\n"
    "  --group GROUP   the pseudo-terminal belongs to GROUP, mode 660, so that\n"
    "                  another user in it can open the line: --group dialout\n"
    "                  for the bridge's service (run as a member, or as root)\n"
    "  --log FILE|-    log every received byte and every event, with times\n"
    "  --control FIFO  a named pipe for commands while running:\n"
    "                    send <text>      (escapes \\r \\n \\t \\0 \\\\ \\xHH)\n"
    "                    flood <bytes per second> [<seconds>]\n"
    "                    stop             (ends a flood)\n"
    "                    vanish           (unplug: the program's side hangs up)\n"
    "                    return           (plug in again)\n"
    "                    quit\n"
    "                  e.g. echo 'send Hallo\\r\\n' > FIFO\n";

// Exit status 2 marks a bad command line, apart from 1 for a failure while running and 0 for
// success.
[[noreturn]] void Usage(const std::string& problem) {
    LogError(problem + "\n\n" + kUsage);
    std::exit(2);
}

// Walks the arguments once, left to right; a repeated option keeps its last value, and any problem
// ends the process through Usage instead of returning.
SimOptions Parse(int argc, char** argv) {
    SimOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the option's value and advances i past it, so the loop skips
        // it; an option at the end of the line has no value and goes to Usage.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            // As the other programs answer it; a text that did not reach
            // standard output is a failure.
            const bool Shown =
                std::printf("rs232-relais-card-simulator %s\n", RELAIS_VERSION) > 0 && std::fflush(stdout) == 0;
            // Exit 1 when nothing was printed or the flush failed, as with standard output closed.
            std::exit(Shown ? 0 : 1);
        } else if (arg == "--link") {
            options.link = value();
        } else if (arg == "--log") {
            options.log = value();
        } else if (arg == "--control") {
            options.control = value();
        } else if (arg == "--group") {
            const std::string name = value();
            // A group name is looked up first; only when no group has that name is an all-digit
            // text taken as a numeric id, so "dialout" and "20" both work, while "" or "x1" is
            // refused.
            if (const group* found = getgrnam(name.c_str()))
                options.group = found->gr_gid;
            else if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
                options.group = static_cast<gid_t>(std::strtoul(name.c_str(), nullptr, 10));
            else
                Usage("--group: there is no group \"" + name + "\"");
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--baud") {
            const std::string text = value();
            char* end = nullptr;
            const unsigned long baud = std::strtoul(text.c_str(), &end, 10);
            // Rejects an empty value (nothing parsed), trailing text as in "1200x", and rates
            // outside 50..4000000; the rate also sets the Transmitter's pacing, ten bit times a
            // byte.
            if (end == text.c_str() || *end != '\0' || baud < 50 || baud > 4000000)
                Usage("--baud wants a rate from 50 to 4000000, not \"" + text + "\"");
            options.baud = static_cast<unsigned>(baud);
        } else {
            Usage("unknown argument \"" + std::string(arg) + "\"");
        }
    }
    return options;
}

}  // namespace

// Parse runs outside the try because its errors have already exited with status 2; anything thrown
// while the line is set up or the loop runs is logged and ends with status 1.
int main(int argc, char** argv) {
    StartLog("rs232-relais-card-simulator");
    const SimOptions options = Parse(argc, argv);
    try {
        Simulator simulator(options);
        simulator.Run();
    } catch (const std::exception& error) {
        LogError(error.what());
        return 1;
    }
    return 0;
}
