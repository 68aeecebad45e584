#include "CommandLine.h"
#include "PortOption.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "RelayPulse.h"

namespace {

bool EqualsIgnoringCase(const std::string& A, const char* B) {
    size_t I = 0;
    for (; I < A.size() && B[I]; ++I)
        if (std::toupper(static_cast<unsigned char>(A[I])) != std::toupper(static_cast<unsigned char>(B[I])))
            return false;
    return I == A.size() && !B[I];
}

bool IsComName(const std::string& Port) {
    for (const char* Name : {"COM1", "COM2", "COM3", "COM4"})
        if (EqualsIgnoringCase(Port, Name)) return true;
    return false;
}

// A plain decimal number of seconds; strtod alone would also take "inf",
// "nan" and hexadecimal.
std::optional<double> ParseSeconds(const std::string& Text) {
    if (Text.empty() || Text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* End = nullptr;
    const double Value = std::strtod(Text.c_str(), &End);
    if (*End != '\0' || !std::isfinite(Value)) return std::nullopt;
    return Value;
}

// A whole number of milliseconds within First..Last; digits only.
std::optional<std::chrono::milliseconds> ParseMilliseconds(const std::string& Text, long First, long Last) {
    if (Text.empty() || Text.size() > 9 || Text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long Value = std::stol(Text);
    if (Value < First || Value > Last) return std::nullopt;
    return std::chrono::milliseconds(Value);
}

TParsedCall Fail(std::string Message) { return {std::nullopt, {std::move(Message)}}; }

// The options that take a value, and the flags; each value option once.
struct TOptions {
    std::map<std::string, std::string> Values;
    std::set<std::string> Flags;
    bool Has(const std::string& Name) const { return Values.count(Name) || Flags.count(Name); }
};

const std::set<std::string> ValueOptions = {"--port", "--dir", "--seconds", "--ms", "--timeout", "--log"};
const std::set<std::string> FlagOptions = {"--user", "--reply", "--timestamps", "--hex"};

}  // namespace

TParsedCall ParseCommandLine(const std::vector<std::string>& Args) {
    TCtlCall Call;
    std::vector<std::string> Words;
    TOptions Options;

    for (size_t I = 0; I < Args.size(); ++I) {
        const std::string& Arg = Args[I];
        if (Arg == "--") {
            Words.insert(Words.end(), Args.begin() + std::ptrdiff_t(I) + 1, Args.end());
            break;
        }
        if (Arg.size() < 2 || Arg[0] != '-') {
            Words.push_back(Arg);
            continue;
        }
        if (Arg == "--help" || Arg == "-h") {
            Call.Command = TCtlCommand::Help;
            return {Call, {}};
        }
        if (Arg == "--version") {
            Call.Command = TCtlCommand::Version;
            return {Call, {}};
        }
        // --user-folder as the window program spells it.
        const std::string Flag = Arg == "--user-folder" ? "--user" : Arg;
        if (FlagOptions.count(Flag)) {
            Options.Flags.insert(Flag);
            continue;
        }
        // Options with a value: "--port X" or "--port=X".
        const size_t Eq = Arg.find('=');
        const std::string Name = Arg.substr(0, Eq);
        if (!ValueOptions.count(Name)) return Fail("unknown option " + Name);
        std::string Value;
        if (Eq != std::string::npos) {
            Value = Arg.substr(Eq + 1);
        } else {
            if (I + 1 == Args.size()) return Fail(Name + " needs a value");
            Value = Args[++I];
        }
        if (Options.Values.count(Name)) return Fail(Name + " is given twice");
        Options.Values[Name] = Value;
        if (Value.empty()) return Fail(Name + " needs a value");
    }
    auto ValueOf = [&](const std::string& Name) {
        const auto It = Options.Values.find(Name);
        return It == Options.Values.end() ? std::string() : It->second;
    };
    Call.Port = ValueOf("--port");
    Call.Dir = ValueOf("--dir");
    Call.User = Options.Has("--user");

    if (Options.Has("--dir") && Call.User) return Fail("--dir and --user exclude each other");
    const bool PortGiven = Options.Has("--port");
    if (PortGiven && !IsComName(Call.Port) && !NamesDevice(Call.Port))
        return Fail("unknown port \"" + Call.Port + "\": give COM1 to COM4 or a device such as " + DeviceExample);
    if (PortGiven && IsComName(Call.Port))
        for (char& C : Call.Port) C = char(std::toupper(static_cast<unsigned char>(C)));

    if (Words.empty()) return Fail("no command given");
    const std::string& Command = Words[0];
    const std::vector<std::string> Arguments(Words.begin() + 1, Words.end());
    if (Command == "reset" || Command == "all-off") {
        if (!Arguments.empty()) return Fail(Command + " takes no argument");
        Call.Command = TCtlCommand::Send;
        Call.Bytes = AllOffCommand;
    } else if (Command == "toggle" || Command == "pulse") {
        if (Arguments.empty())
            return Fail(Command == "toggle" ? "toggle needs the relay's number, " + RelayRange()
                                            : "pulse needs the relays' numbers, " + RelayRange() + ", and --ms MS");
        for (const std::string& Word : Arguments) {
            const auto Relay = ParseRelay(Word);
            if (!Relay) return Fail(NoRelayText("\"" + Word + "\""));
            // Twice in one pulse would switch it there and back at once.
            if (Command == "pulse" && std::count(Call.Relays.begin(), Call.Relays.end(), *Relay))
                return Fail("pulse: relay " + Word + " is given twice");
            Call.Relays.push_back(*Relay);
        }
        Call.Command = Command == "toggle" ? TCtlCommand::Send : TCtlCommand::Pulse;
        Call.Bytes = RelayCommand(Call.Relays);
    } else if (Command == "send") {
        if (Arguments.size() != 1) return Fail("send needs one TEXT (quote it if it has blanks)");
        std::string Error;
        const auto Bytes = DecodeEscapes(Arguments[0], Error);
        if (!Bytes) return Fail("send: " + Error);
        Call.Command = TCtlCommand::Send;
        Call.Bytes = *Bytes;
    } else if (Command == "listen") {
        if (!Arguments.empty()) return Fail("listen takes no argument but --seconds S");
        Call.Command = TCtlCommand::Listen;
    } else {
        return Fail("unknown command \"" + Command + "\"");
    }

    const bool Listen = Call.Command == TCtlCommand::Listen;
    for (const char* Name : {"--seconds", "--timestamps", "--hex", "--log"})
        if (Options.Has(Name) && !Listen) return Fail(std::string(Name) + " belongs to listen");
    if (Options.Has("--ms") && Call.Command != TCtlCommand::Pulse) return Fail("--ms belongs to pulse");
    if (Options.Has("--reply") && Call.Command != TCtlCommand::Send)
        return Fail("--reply belongs to send, toggle and all-off");
    if (Options.Has("--timeout") && !Options.Has("--reply")) return Fail("--timeout belongs to --reply");

    if (Options.Has("--seconds")) {
        Call.Seconds = ParseSeconds(ValueOf("--seconds"));
        if (!Call.Seconds) return Fail("--seconds needs a number of seconds, such as 5 or 0.5");
        if (*Call.Seconds > MaxListenSeconds) return Fail("--seconds may be at most 31622400 (366 days)");
    }
    Call.Timestamps = Options.Has("--timestamps");
    Call.Hex = Options.Has("--hex");
    Call.LogFile = ValueOf("--log");
    if (Call.Command == TCtlCommand::Pulse) {
        if (!Options.Has("--ms")) return Fail("pulse needs --ms MS, the time the relays stay switched");
        const auto Length = ParseMilliseconds(ValueOf("--ms"), long(MinPulse.count()), long(MaxPulse.count()));
        if (!Length) return Fail("--ms needs a whole number of milliseconds from 10 to 3600000 (1 h)");
        Call.PulseLength = *Length;
    }
    Call.Reply = Options.Has("--reply");
    if (Options.Has("--timeout")) {
        const auto Timeout = ParseMilliseconds(ValueOf("--timeout"), 1, 3600000);
        if (!Timeout) return Fail("--timeout needs a whole number of milliseconds from 1 to 3600000 (1 h)");
        Call.ReplyTimeout = *Timeout;
    }
    return {Call, {}};
}

std::string UsageText() {
    return R"(Usage: rs232-relais-ctl [OPTION]... COMMAND [ARGUMENT]...
Switches a five-relay card on a serial line: one command per call, each a
complete use of the port (open, command, close).

Commands:
  toggle N [N]...   switch relays N (1 to 5) over, in the order given, in one
                    write: sends their digits. The card knows no "on" or
                    "off", only "switch over" and "all off", and is never
                    asked for its state.
  pulse N [N]... --ms MS
                    switch relays N over, wait MS milliseconds (10 to
                    3600000), switch them back. Ctrl-C, SIGTERM or SIGHUP
                    during the wait switch them back at once.
  all-off, reset    switch every relay off: sends "0"
  send TEXT         send TEXT as it is, for cards with more commands;
                    escapes: \r \n \t \0 \\ \xHH
  listen            print what the card sends, as it arrives, until Ctrl-C
                    or --seconds S: raw bytes to a pipe or file; on a terminal
                    control characters and bytes above 127 show as \r \n \xHH

Options:
  --port PORT       COM1 to COM4, or a device such as /dev/ttyUSB0
  --dir DIR         use DIR/Init.txt
  --user            use Init.txt of the per-user folder (also --user-folder)
                    ($XDG_CONFIG_HOME or ~/.config, then rs232-relais)
  --reply           send, toggle, all-off: wait for the card's answer up to
                    its line end and print it as one line
  --timeout MS      how long --reply waits (default 1000)
  --seconds S       listen for S seconds (decimals allowed, at most 366 days)
  --timestamps      listen: each line, or what arrives after a pause of
                    100 ms, begins with the local time (ISO 8601, ms)
  --hex             listen: offsets, hex and characters, 16 bytes a line
  --log FILE        listen: also append to FILE, reopened on SIGHUP
  --help, --version

Without --port the port is ComPort=1..4 of Init.txt in the working folder (or
of --dir or --user), COM1 when that line is absent. COM1 to COM4 name the
device in the environment variable of that name, else in a COM1= to COM4= line
of Init.txt, else /dev/ttyS0 to /dev/ttyS3. The line runs at 1200 baud, 8 data
bits, no parity, 1 stop bit, no handshake, DTR on. The port is used
exclusively: while the rs232-relais window holds it, a call fails as busy.

Exit status:
  0  done
  2  wrong call, or no Init.txt to take the port from
  3  the port cannot be opened or set up
  4  the port is busy (another program holds it): try again later
  5  a write failed or timed out, or a signal ended it: not all was sent
  6  the open port failed: the device went away, or reading failed
  7  standard output or the log cannot be written
  8  --reply: no answer ended by a line end within the time-out
  9  pulse: switching back failed; the relays may still be switched
  128+n  pulse or --reply ended early by signal n (130 Ctrl-C, 143 SIGTERM);
     a pulse has switched its relays back
)";
}
