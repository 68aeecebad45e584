/*
 * Turns the argument list into one TCtlCall, or into the message of a wrong call. ParseCommandLine
 * builds a CLI11 parser in TCommandLine, with every option on the main command and six subcommands
 * that fall through to it, and reads it through ReadOptions. Help and version are answered first.
 * Then it picks the command, checks that command's arguments, and rejects each option that belongs
 * to another command. Only after that does it read the values of --seconds, --ms and --timeout.
 * Each failure found here comes back as a TParsedCall with no call and a message.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "PortChoice.h"
#include "ReadOptions.h"
#include "RelayPulse.h"

namespace {

// A plain decimal number of seconds; strtod alone would also take "inf",
// "nan" and hexadecimal.
std::optional<double> ParseSeconds(const std::string& Text) {
    // The character check runs first, so strtod sees only digits and dots. "1.2.3" passes it, but
    // End then stops at the second dot, and "." parses nothing, so both fail the check below.
    if (Text.empty() || Text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* End = nullptr;
    const double Value = std::strtod(Text.c_str(), &End);
    // With digits only, a very long number can still overflow to infinity, which isfinite rejects.
    if (*End != '\0' || !std::isfinite(Value)) return std::nullopt;
    return Value;
}

// A whole number of milliseconds within First..Last; digits only.
std::optional<std::chrono::milliseconds> ParseMilliseconds(const std::string& Text, long First, long Last) {
    // At most nine digits keeps the value below 10^9, so std::stol cannot overflow even where long
    // has 32 bits. "0010" passes and reads as 10.
    if (Text.empty() || Text.size() > 9 || Text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long Value = std::stol(Text);
    if (Value < First || Value > Last) return std::nullopt;
    return std::chrono::milliseconds(Value);
}

// A failed reading: no call, only the message.
TParsedCall Fail(std::string Message) { return {std::nullopt, {std::move(Message)}}; }

// The subcommand names; reset and all-off lead to the same send.
const char* const Commands[] = {"toggle", "pulse", "all-off", "reset", "send", "listen"};

// The options are the main command's and may stand before or after the
// command (its subcommands fall through to it); which command an option
// belongs to is checked after reading, in this program's words.
struct TCommandLine {
    CLI::App App;
    std::string Port, Dir, Seconds, Ms, Timeout, Log;
    std::vector<std::string> Words;  // the command's arguments
    // Kept so that, after reading, Has can ask whether an option was given at all, whatever its
    // text.
    CLI::Option *PortOption, *DirOption, *SecondsOption, *MsOption, *TimeoutOption, *LogOption;
    CLI::Option *UserFlag, *ReplyFlag, *TimestampsFlag, *HexFlag, *VersionFlag;

    TCommandLine() {
        // Words that no option or positional takes are kept instead of failing the parse, so that
        // they can be checked afterwards in this program's words.
        App.allow_extras();
        // One command; a second command's name is an argument of the first
        // (send reset sends "reset").
        App.require_subcommand(0, 1);
        auto Value = [&](const char* Name, std::string& Into) {
            // An option given twice keeps its last value: "--ms 50 --ms 80" gives 80.
            return App.add_option(Name, Into)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        };
        PortOption = Value("--port", Port);
        DirOption = Value("--dir", Dir);
        SecondsOption = Value("--seconds", Seconds);
        MsOption = Value("--ms", Ms);
        TimeoutOption = Value("--timeout", Timeout);
        LogOption = Value("--log", Log);
        // --user-folder as the window program spells it.
        UserFlag = App.add_flag("--user,--user-folder");
        ReplyFlag = App.add_flag("--reply");
        TimestampsFlag = App.add_flag("--timestamps");
        HexFlag = App.add_flag("--hex");
        VersionFlag = App.add_flag("--version");
        // Every subcommand fills the same Words. Fallthrough lets an option after the command
        // reach the main command's option.
        for (const char* Name : Commands) {
            CLI::App* Command = App.add_subcommand(Name);
            Command->fallthrough();
            Command->allow_extras();
            Command->add_option("argument", Words);
        }
    }
    // Given at least once: a flag that was present, or an option with a value.
    bool Has(const CLI::Option* Option) const { return Option->count() > 0; }
};

}  // namespace

// The order of the checks decides which message a call with several faults gets. For example, a
// bad --port is reported before "no command given".
TParsedCall ParseCommandLine(const std::vector<std::string>& Args) {
    TCtlCall Call;
    TCommandLine Line;
    TReadOptions Read;
    try {
        Read = ReadOptions(Line.App, Args);
    } catch (const TOptionError& E) {
        return Fail(E.Message);
    }
    // Help wins over everything that follows it, --version included.
    if (Read.Help) {
        Call.Command = TCtlCommand::Help;
        return {Call, {}};
    }
    if (Line.Has(Line.VersionFlag)) {
        Call.Command = TCtlCommand::Version;
        return {Call, {}};
    }
    // require_subcommand(0, 1) allows at most one command, so front() is the only one.
    const std::vector<CLI::App*> Given = Line.App.get_subcommands();
    const std::string Command = Given.empty() ? "" : Given.front()->get_name();
    // A word after a command that no positional took is still its argument.
    std::vector<std::string> Arguments = Line.Words;
    // Extras join the arguments only when a command was given. Without one, the first extra is
    // named as the unknown command below.
    if (!Command.empty()) Arguments.insert(Arguments.end(), Read.Words.begin(), Read.Words.end());
    // CLI11 reads a negative number as a word; for the relays it is an option
    // nobody knows, as it was.
    if (Command == "toggle" || Command == "pulse")
        for (const std::string& Word : Arguments)
            if (Word.size() > 1 && Word[0] == '-') return Fail("unknown option " + Word);

    Call.Dir = Line.Dir;
    Call.User = Line.Has(Line.UserFlag);
    // Has is tested rather than Call.Dir, so "--dir" with an empty value and --user still
    // conflict.
    if (Line.Has(Line.DirOption) && Call.User) return Fail("--dir and --user exclude each other");
    if (Line.Has(Line.PortOption)) {
        try {
            Call.Port = PortOfOption(Line.Port);
        } catch (const TPortChoiceError& E) {
            return Fail(E.Message);
        }
    }

    // Help and version returned above, so only here is a missing command an error.
    if (Command.empty())
        return Fail(Read.Words.empty() ? "no command given" : "unknown command \"" + Read.Words[0] + "\"");
    // Both names send AllOffCommand; reset is only another spelling.
    if (Command == "reset" || Command == "all-off") {
        if (!Arguments.empty()) return Fail(Command + " takes no argument");
        Call.Command = TCtlCommand::Send;
        Call.Bytes = AllOffCommand;
    } else if (Command == "toggle" || Command == "pulse") {
        if (Arguments.empty())
            return Fail(Command == "toggle" ? "toggle needs the relay's number, " + RelayRange()
                                            : "pulse needs the relays' numbers, " + RelayRange() + ", and --ms MS");
        // Each word must be a relay number. Relays keep the order given, and for toggle a repeat
        // is kept too.
        for (const std::string& Word : Arguments) {
            const auto Relay = ParseRelay(Word);
            if (!Relay) return Fail(NoRelayText("\"" + Word + "\""));
            // Twice in one pulse would switch it there and back at once.
            if (Command == "pulse" && std::count(Call.Relays.begin(), Call.Relays.end(), *Relay))
                return Fail("pulse: relay " + Word + " is given twice");
            Call.Relays.push_back(*Relay);
        }
        // A pulse also gets the bytes of its relays, the same bytes a toggle of them would send.
        Call.Command = Command == "toggle" ? TCtlCommand::Send : TCtlCommand::Pulse;
        Call.Bytes = RelayCommand(Call.Relays);
    } else if (Command == "send") {
        // The text must be a single argument: "send a b" gives two and fails.
        if (Arguments.size() != 1) return Fail("send needs one TEXT (quote it if it has blanks)");
        std::string Error;
        const auto Bytes = DecodeEscapes(Arguments[0], Error);
        if (!Bytes) return Fail("send: " + Error);
        Call.Command = TCtlCommand::Send;
        Call.Bytes = *Bytes;
    } else {
        // Listen is the only command left here.
        if (!Arguments.empty()) return Fail("listen takes no argument but --seconds S");
        Call.Command = TCtlCommand::Listen;
    }

    // These checks come after the command is known, so an option may stand anywhere on the line.
    // When several are wrong, the first one in this list is named.
    const bool Listen = Call.Command == TCtlCommand::Listen;
    const std::pair<const char*, const CLI::Option*> ListenOptions[] = {{"--seconds", Line.SecondsOption},
                                                                        {"--timestamps", Line.TimestampsFlag},
                                                                        {"--hex", Line.HexFlag},
                                                                        {"--log", Line.LogOption}};
    for (const auto& [Name, Option] : ListenOptions)
        if (Line.Has(Option) && !Listen) return Fail(std::string(Name) + " belongs to listen");
    // --ms is refused for every command except pulse; a pulse without it fails further down.
    if (Line.Has(Line.MsOption) && Call.Command != TCtlCommand::Pulse) return Fail("--ms belongs to pulse");
    const bool Reply = Line.Has(Line.ReplyFlag);
    // Each command that ends as a send may wait for a reply: toggle, all-off, reset and send.
    // Pulse and listen may not.
    if (Reply && Call.Command != TCtlCommand::Send) return Fail("--reply belongs to send, toggle and all-off");
    // The belonging check comes before the value is read, so "--timeout x" without --reply reports
    // the missing --reply.
    if (Line.Has(Line.TimeoutOption) && !Reply) return Fail("--timeout belongs to --reply");

    // Zero seconds is accepted. The upper bound, 31622400, is 366 days of 86400 seconds.
    if (Line.Has(Line.SecondsOption)) {
        Call.Seconds = ParseSeconds(Line.Seconds);
        if (!Call.Seconds) return Fail("--seconds needs a number of seconds, such as 5 or 0.5");
        if (*Call.Seconds > MaxListenSeconds) return Fail("--seconds may be at most 31622400 (366 days)");
    }
    Call.Timestamps = Line.Has(Line.TimestampsFlag);
    Call.Hex = Line.Has(Line.HexFlag);
    // Copied as given; an empty text means no log.
    Call.LogFile = Line.Log;
    if (Call.Command == TCtlCommand::Pulse) {
        if (!Line.Has(Line.MsOption)) return Fail("pulse needs --ms MS, the time the relays stay switched");
        // The bounds come from MinPulse and MaxPulse; a pulse always has a length here.
        const auto Length = ParseMilliseconds(Line.Ms, long(MinPulse.count()), long(MaxPulse.count()));
        if (!Length) return Fail("--ms needs a whole number of milliseconds from 10 to 3600000 (1 h)");
        Call.PulseLength = *Length;
    }
    Call.Reply = Reply;
    if (Line.Has(Line.TimeoutOption)) {
        // When --timeout is not given, ReplyTimeout keeps the default of TCtlCall, 1000 ms.
        const auto Timeout = ParseMilliseconds(Line.Timeout, 1, 3600000);
        if (!Timeout) return Fail("--timeout needs a whole number of milliseconds from 1 to 3600000 (1 h)");
        Call.ReplyTimeout = *Timeout;
    }
    // A call that passed every check, with an empty message.
    return {Call, {}};
}

// Printed for --help as it stands; the ranges it names are the ones the checks above enforce.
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
