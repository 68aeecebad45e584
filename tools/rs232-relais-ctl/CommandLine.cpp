/*
 * Turns the arguments of one call into a TCtlCall, or into a message saying why the call is wrong.
 * Options may stand anywhere among the words, as "--name value" or "--name=value", and each of the
 * three value options may appear once. "--" makes all that follows a word. After the loop come the
 * checks that span options, then the first word chooses the command and its argument count.
 * --seconds is checked last, because whether it is allowed depends on the command.
 */
#include "CommandLine.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

// Compares whole strings, ignoring ASCII case: "com1" equals "COM1". "COM10" does not, since B
// ends at I=4 while A still has a character.
bool EqualsIgnoringCase(const std::string& A, const char* B) {
    size_t I = 0;
    for (; I < A.size() && B[I]; ++I)
        if (std::toupper(static_cast<unsigned char>(A[I])) != std::toupper(static_cast<unsigned char>(B[I])))
            return false;
    return I == A.size() && !B[I];
}

// Only COM1 to COM4 count, so "COM5" is neither a name nor a path and is rejected below.
bool IsComName(const std::string& Port) {
    for (const char* Name : {"COM1", "COM2", "COM3", "COM4"})
        if (EqualsIgnoringCase(Port, Name)) return true;
    return false;
}

// A plain decimal number of seconds; strtod alone would also take "inf",
// "nan" and hexadecimal.
std::optional<double> ParseSeconds(const std::string& Text) {
    // The character check rejects "1e3" and "-1". "1.2" passes it, "1.2.3" passes it too but
    // strtod stops at the second dot, and "." parses nothing, so the End check rejects both of
    // those last two.
    if (Text.empty() || Text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* End = nullptr;
    const double Value = std::strtod(Text.c_str(), &End);
    // A long run of digits can overflow to infinity, which isfinite rejects.
    if (*End != '\0' || !std::isfinite(Value)) return std::nullopt;
    return Value;
}

// Every failure yields an empty Call; Error matters only then.
TParsedCall Fail(std::string Message) { return {std::nullopt, {std::move(Message)}}; }

}  // namespace

TParsedCall ParseCommandLine(const std::vector<std::string>& Args) {
    TCtlCall Call;
    std::vector<std::string> Words;
    bool PortGiven = false, DirGiven = false, SecondsGiven = false;
    std::string SecondsText;

    for (size_t I = 0; I < Args.size(); ++I) {
        const std::string& Arg = Args[I];
        if (Arg == "--") {
            Words.insert(Words.end(), Args.begin() + std::ptrdiff_t(I) + 1, Args.end());
            break;
        }
        // Only an argument of two or more characters that starts with '-' is an option, so "-"
        // alone is a word. Text for send that starts with '-' must come after "--".
        if (Arg.size() < 2 || Arg[0] != '-') {
            Words.push_back(Arg);
            continue;
        }
        // Returns at once, so later arguments go unchecked: "--help junk" still gives help.
        if (Arg == "--help" || Arg == "-h") {
            Call.Command = TCtlCommand::Help;
            return {Call, {}};
        }
        if (Arg == "--version") {
            Call.Command = TCtlCommand::Version;
            return {Call, {}};
        }
        if (Arg == "--user" || Arg == "--user-folder") {  // the second as the window program spells it
            Call.User = true;
            continue;
        }
        // Options with a value: "--port X" or "--port=X".
        const size_t Eq = Arg.find('=');
        // Without '=', Name is the whole argument, so "-x" is reported as unknown option -x.
        const std::string Name = Arg.substr(0, Eq);
        if (Name != "--port" && Name != "--dir" && Name != "--seconds") return Fail("unknown option " + Name);
        std::string Value;
        if (Eq != std::string::npos) {
            Value = Arg.substr(Eq + 1);
        } else {
            if (I + 1 == Args.size()) return Fail(Name + " needs a value");
            // The next argument is taken even if it starts with '-': "--port --user" sets the port
            // to "--user", which the port check then rejects.
            Value = Args[++I];
        }
        // An empty value still marks the option as given, and then fails as needing a value.
        bool& Given = Name == "--port" ? PortGiven : Name == "--dir" ? DirGiven : SecondsGiven;
        if (Given) return Fail(Name + " is given twice");
        Given = true;
        if (Value.empty()) return Fail(Name + " needs a value");
        if (Name == "--port")
            Call.Port = Value;
        else if (Name == "--dir")
            Call.Dir = Value;
        else
            SecondsText = Value;
    }

    // These checks run after the loop, so they hold whatever order the options came in.
    if (DirGiven && Call.User) return Fail("--dir and --user exclude each other");
    // A port counts as a device path when it contains '/': "ttyUSB0" is rejected and "./ttyUSB0"
    // is accepted.
    if (PortGiven && !IsComName(Call.Port) && Call.Port.find('/') == std::string::npos)
        return Fail("unknown port \"" + Call.Port + "\": give COM1 to COM4 or a device such as /dev/ttyUSB0");
    if (PortGiven && IsComName(Call.Port))
        for (char& C : Call.Port) C = char(std::toupper(static_cast<unsigned char>(C)));

    if (Words.empty()) return Fail("no command given");
    const std::string& Command = Words[0];
    const size_t Arguments = Words.size() - 1;
    if (Command == "reset" || Command == "all-off") {
        if (Arguments != 0) return Fail(Command + " takes no argument");
        Call.Command = TCtlCommand::Send;
        Call.Bytes = "0";
    } else if (Command == "toggle") {
        if (Arguments != 1) return Fail("toggle needs the relay's number, 1 to 5");
        const std::string& Relay = Words[1];
        // Only a single digit from 1 to 5 is accepted, so "05" and "6" fail. That digit is itself
        // the byte sent.
        if (Relay.size() != 1 || Relay[0] < '1' || Relay[0] > '5')
            return Fail("no relay \"" + Relay + "\": the card has relays 1 to 5");
        Call.Command = TCtlCommand::Send;
        Call.Bytes = Relay;
    } else if (Command == "send") {
        if (Arguments != 1) return Fail("send needs one TEXT (quote it if it has blanks)");
        std::string Error;
        // Decoding here makes a bad escape a usage error before any port is touched.
        const auto Bytes = DecodeEscapes(Words[1], Error);
        if (!Bytes) return Fail("send: " + Error);
        Call.Command = TCtlCommand::Send;
        Call.Bytes = *Bytes;
    } else if (Command == "listen") {
        if (Arguments != 0) return Fail("listen takes no argument but --seconds S");
        Call.Command = TCtlCommand::Listen;
    } else {
        return Fail("unknown command \"" + Command + "\"");
    }

    // "--seconds 0" is accepted; "--seconds 5 toggle 1" fails because toggle is not listen.
    if (SecondsGiven) {
        if (Call.Command != TCtlCommand::Listen) return Fail("--seconds belongs to listen");
        Call.Seconds = ParseSeconds(SecondsText);
        if (!Call.Seconds) return Fail("--seconds needs a number of seconds, such as 5 or 0.5");
    }
    return {Call, {}};
}

// The text is a raw string, so its backslashes reach the user as written.
std::string UsageText() {
    return R"(Usage: rs232-relais-ctl [OPTION]... COMMAND [ARGUMENT]
Switches a five-relay card on a serial line: one command per call, each a
complete use of the port (open, command, close).

Commands:
  toggle N          switch relay N (1 to 5) over: sends its digit. The card
                    knows no "on" or "off", only "switch over" and "all off",
                    and is never asked for its state.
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
  --seconds S       listen for S seconds (decimals allowed)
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
  5  a write failed or timed out
  6  the open port failed: the device went away, or reading failed
)";
}
