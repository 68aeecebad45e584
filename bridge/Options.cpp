/*
 * Turns the bridge's arguments and its optional --config file into a TBridgeOptions.
 * ParseBridgeOptions registers every ValueKeys entry, --user and --version with CLI11, and
 * installs TConfigFile as the config reader. TConfigFile checks the file's lines and keeps those
 * whose keys the command line did not give, instead of handing them to CLI11. The file's settings
 * and then the command line's each pass through Apply, which checks one value and stores it. Rules
 * that span several settings are checked last, and every refusal leaves through Fail as a
 * TBridgeUsageError.
 */
#include "Options.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <map>
#include <set>

#include <arpa/inet.h>
#include <unistd.h>

#include "PortChoice.h"
#include "ReadOptions.h"

namespace {

// Marked [[noreturn]], so callers may use it on paths that would otherwise need a value or a
// return.
[[noreturn]] void Fail(std::string Message) { throw TBridgeUsageError{std::move(Message)}; }

// Strips spaces, tabs and carriage returns at both ends, so a line ending in CRLF reads the same
// as one ending in LF. A line that is all blanks gives an empty string.
std::string Trim(const std::string& Text) {
    const size_t First = Text.find_first_not_of(" \t\r");
    if (First == std::string::npos) return {};
    const size_t Last = Text.find_last_not_of(" \t\r");
    return Text.substr(First, Last - First + 1);
}

// The settings with a value, each an option "--KEY" and a line "KEY = value"
// of the --config file; "user" is a switch (--user, "user = yes").
const std::vector<std::string> ValueKeys = {"port",
                                            "dir",
                                            "http",
                                            "token-file",
                                            "mqtt",
                                            "mqtt-user",
                                            "mqtt-password-file",
                                            "mqtt-cafile",
                                            "mqtt-prefix",
                                            "mqtt-topic",
                                            "state-dir",
                                            "power-on",
                                            "interlock",
                                            "interlock-wait",
                                            "auto-off",
                                            "read-token-file",
                                            "allow-origin",
                                            "tls-cert",
                                            "tls-key"};
// The settings that may be given more than once.
const std::set<std::string> RepeatKeys = {"port", "power-on", "interlock", "auto-off", "allow-origin"};

bool IsValueKey(const std::string& Key) {
    for (const std::string& ValueKey : ValueKeys)
        if (ValueKey == Key) return true;
    return false;
}

struct TSetting {
    std::string Key;
    std::string Value;
    std::string Where;  // "--port" or "FILE:LINE" for messages
};

// The --config file for CLI11: "key = value" lines, "#" comments, a
// repeatable setting on as many lines as it has values. CLI11 reads it after
// the command line; the lines of settings the command line did not give are
// kept in Taken with their place (for the messages about their values), and
// none is handed back to CLI11, whose options so hold the command line alone.
class TConfigFile : public CLI::Config {
public:
    TConfigFile(const CLI::App& App, std::vector<TSetting>& Taken) : App(App), Taken(Taken) {}

    // CLI11 calls this with the opened file after reading the command line. Every refusal names
    // FILE:LINE. The empty result means CLI11 sets no option from the file.
    std::vector<CLI::ConfigItem> from_config(std::istream& In) const override {
        const CLI::Option* ConfigOption = App.get_config_ptr();
        // CLI11 opens only the first file, so a second --config is refused here before that one is
        // used.
        if (ConfigOption->count() > 1) Fail("--config is given twice");
        const std::string File = ConfigOption->results().front();
        std::map<std::string, std::string> FirstWhere;
        std::string Line;
        for (int Number = 1; std::getline(In, Line); ++Number) {
            const std::string Where = File + ":" + std::to_string(Number);
            // Editors on Windows start a UTF-8 file with a byte-order mark.
            if (Number == 1 && Line.rfind("\xEF\xBB\xBF", 0) == 0) Line.erase(0, 3);
            const std::string Text = Trim(Line);
            if (Text.empty() || Text[0] == '#') continue;
            const size_t Eq = Text.find('=');
            if (Eq == std::string::npos) Fail(Where + ": expected \"key = value\"");
            const std::string Key = Trim(Text.substr(0, Eq));
            std::string Value = Trim(Text.substr(Eq + 1));
            if (Key == "config") Fail(Where + ": config cannot name another file");
            if (Key != "user" && !IsValueKey(Key)) Fail(Where + ": unknown setting \"" + Key + "\"");
            if (!RepeatKeys.count(Key) && !FirstWhere.emplace(Key, Where).second) Fail(Where + " is given twice");
            // "user" becomes "true" or the line is dropped, since a missing user already means
            // off. Any other word is refused.
            if (Key == "user") {
                if (Value == "yes" || Value == "true" || Value == "1" || Value == "on")
                    Value = "true";
                else if (Value == "no" || Value == "false" || Value == "0" || Value == "off")
                    continue;
                else
                    Fail(Where + ": user is yes or no");
            }
            // A key given on the command line drops all of its file lines, those of a repeatable
            // key included. Example: --port X with two port lines in the file serves X alone.
            if (App.get_option("--" + Key)->count() > 0) continue;  // the command line wins
            Taken.push_back({Key, Value, Where});
        }
        return {};
    }

    // Never asked for: no settings are written out.
    std::string to_config(const CLI::App*, bool, bool, std::string) const override { return {}; }

private:
    const CLI::App& App;
    std::vector<TSetting>& Taken;
};

// One setting with its value checked; a single setting was given once
// (ReadOptions, TConfigFile), "user" only when it is on.
void Apply(TBridgeOptions& Options, const TSetting& S) {
    // Name is where the setting came from, "--port" or "FILE:LINE", and starts every message.
    const std::string& Name = S.Where;
    if (S.Key == "user") {
        Options.User = true;
        return;
    }
    // Applies to every key except user, which returns above without a value.
    if (S.Value.empty()) Fail(Name + " needs a value");
    if (S.Key == "port") {
        // "NAME=COMn|PATH": a name before the first "=" that comes before any "/".
        std::string Port = S.Value, CardId;
        // A name is split off only when "=" comes before the first "/". Example:
        // "kitchen=/dev/ttyUSB0" names the card "kitchen". In "/dev/by-id/a=b" the "=" comes after
        // a slash, so the whole text is a path. When there is no "/", find returns npos, so any
        // "=" starts a name.
        const size_t Eq = Port.find('=');
        if (Eq != std::string::npos && Eq < Port.find('/')) {
            const auto Named = CardName(Port.substr(0, Eq));
            if (!Named) Fail(Name + ": \"" + Port.substr(0, Eq) + "\" is not a card name (a-z, 0-9, _ and -)");
            CardId = *Named;
            Port = Port.substr(Eq + 1);
        }
        try {
            Port = PortOfOption(Port);
        } catch (const TPortChoiceError&) {
            // The message is built from the value as given, name included, not from the part left
            // after the name.
            Fail(Name + ": " + UnknownPort(S.Value));
        }
        // The check uses the port as PortOfOption returned it, so two spellings that it maps to
        // the same text count as the same port.
        for (const std::string& Given : Options.Ports)
            if (Given == Port) Fail(Name + ": port " + Port + " is given twice");
        Options.Ports.push_back(Port);
        // PortNames stays parallel to Ports, with an empty entry for a port given without a name.
        Options.PortNames.push_back(CardId);
    } else if (S.Key == "state-dir") {
        Options.StateDir = S.Value;
    } else if (S.Key == "power-on") {
        // "MODE" for every card, "NAME=MODE" for one.
        const size_t Eq = S.Value.find('=');
        // Example: "kitchen=off" gives card kitchen off, while a bare "restore" changes the
        // default for every card.
        const std::string Mode = Eq == std::string::npos ? S.Value : S.Value.substr(Eq + 1);
        const auto Parsed = ParsePowerOn(Mode);
        if (!Parsed) Fail(Name + ": \"" + Mode + "\" is not off, restore or keep");
        if (Eq == std::string::npos) {
            Options.PowerOn = *Parsed;
        } else {
            const auto Card = CardName(S.Value.substr(0, Eq));
            if (!Card) Fail(Name + ": \"" + S.Value.substr(0, Eq) + "\" is not a card's id");
            Options.CardPowerOn.emplace_back(*Card, *Parsed);
        }
    } else if (S.Key == "interlock" || S.Key == "auto-off") {
        try {
            if (S.Key == "interlock")
                Options.Interlocks.push_back(ParseInterlock(S.Value));
            else
                Options.AutoOffs.push_back(ParseAutoOff(S.Value));
        } catch (const std::invalid_argument& E) {
            // The parser's own message, prefixed with where the setting came from.
            Fail(Name + ": " + E.what());
        }
    } else if (S.Key == "interlock-wait") {
        const std::string& V = S.Value;
        // At most five digits are accepted, so stoi can never overflow. Example: "20000" has five
        // digits but is refused by the 10000 limit.
        if (V.size() > 5 || V.find_first_not_of("0123456789") != std::string::npos || std::stoi(V) > 10000)
            Fail(Name + ": \"" + V + "\" is not 0 to 10000 milliseconds");
        Options.InterlockWait = std::chrono::milliseconds(std::stoi(V));
    } else if (S.Key == "dir") {
        Options.Dir = S.Value;
    } else if (S.Key == "http") {
        // --http has no default port, and port 0 is allowed (any free port).
        const auto Address = SplitHostPort(S.Value, std::nullopt, true);
        if (!Address) Fail(Name + ": \"" + S.Value + "\" is not ADDRESS:PORT (such as 127.0.0.1:8080)");
        Options.HttpHost = Address->first;
        Options.HttpPort = Address->second;
    } else if (S.Key == "token-file") {
        Options.TokenFile = S.Value;
    } else if (S.Key == "read-token-file") {
        Options.ReadTokenFile = S.Value;
    } else if (S.Key == "allow-origin") {
        // An origin as browsers send it: scheme://host[:port], nothing after.
        const size_t Scheme = S.Value.find("://");
        const std::string Proto = S.Value.substr(0, Scheme);
        if (Scheme == std::string::npos || (Proto != "http" && Proto != "https") || S.Value.size() == Scheme + 3 ||
            S.Value.find_first_of("/?#* ", Scheme + 3) != std::string::npos)
            Fail(Name + ": \"" + S.Value + "\" is not an origin such as https://dashboard.example:8123");
        Options.AllowOrigins.push_back(S.Value);
    } else if (S.Key == "tls-cert") {
        Options.TlsCert = S.Value;
    } else if (S.Key == "tls-key") {
        Options.TlsKey = S.Value;
    } else if (S.Key == "mqtt") {
        // A port left out gives 0, which the MQTT side takes as its own default. An explicit 0 is
        // refused.
        const auto Address = SplitHostPort(S.Value, 0, false);  // 0: MQTT's own default
        if (!Address) Fail(Name + ": \"" + S.Value + "\" is not HOST or HOST:PORT");
        Options.Mqtt.Host = Address->first;
        Options.Mqtt.Port = Address->second;
    } else if (S.Key == "mqtt-user") {
        Options.Mqtt.User = S.Value;
    } else if (S.Key == "mqtt-password-file") {
        Options.Mqtt.PasswordFile = S.Value;
    } else if (S.Key == "mqtt-cafile") {
        Options.Mqtt.CaFile = S.Value;
    } else if (S.Key == "mqtt-prefix" || S.Key == "mqtt-topic") {
        // Topic levels: no wildcards, no empty level at either end.
        if (S.Value.find_first_of("+#") != std::string::npos || S.Value.front() == '/' || S.Value.back() == '/')
            Fail(Name + ": \"" + S.Value + "\" is not a topic (no +, # or / at either end)");
        (S.Key == "mqtt-prefix" ? Options.Mqtt.DiscoveryPrefix : Options.Mqtt.Topic) = S.Value;
    }
}

}  // namespace

// Examples: "[::1]:8080" gives ("::1", 8080), and "host" with DefaultPort 0 gives ("host", 0).
// "a:b:c" and "host:" give nothing. The default port for a bare host is returned without the range
// check.
std::optional<std::pair<std::string, int>> SplitHostPort(const std::string& Text, std::optional<int> DefaultPort,
                                                         bool AllowZero) {
    std::string Host, PortText;
    if (!Text.empty() && Text[0] == '[') {
        const size_t Close = Text.find(']');
        if (Close == std::string::npos) return std::nullopt;
        Host = Text.substr(1, Close - 1);
        if (Close + 1 < Text.size()) {
            if (Text[Close + 1] != ':') return std::nullopt;
            PortText = Text.substr(Close + 2);
            if (PortText.empty()) return std::nullopt;
        }
    } else {
        const size_t Colon = Text.rfind(':');
        // Two or more colons outside brackets are refused rather than split at the last one.
        if (Colon != std::string::npos && Text.find(':') != Colon) return std::nullopt;  // bare IPv6: use [ ]
        Host = Text.substr(0, Colon);
        if (Colon != std::string::npos) {
            PortText = Text.substr(Colon + 1);
            if (PortText.empty()) return std::nullopt;
        }
    }
    if (Host.empty()) return std::nullopt;
    int Port = 0;
    if (PortText.empty()) {
        if (!DefaultPort) return std::nullopt;
        return std::make_pair(Host, *DefaultPort);
    } else {
        // At most five digits are read, so stoi cannot overflow. 65536 to 99999 are refused on the
        // next line.
        if (PortText.size() > 5 || PortText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        Port = std::stoi(PortText);
    }
    if (Port > 65535 || (Port == 0 && !AllowZero)) return std::nullopt;
    return std::make_pair(Host, Port);
}

bool IsLoopbackHost(const std::string& Host) {
    if (Host == "localhost") return true;
    in_addr V4{};
    if (inet_pton(AF_INET, Host.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
    in6_addr V6{};
    if (inet_pton(AF_INET6, Host.c_str(), &V6) == 1) return IN6_IS_ADDR_LOOPBACK(&V6);
    return false;
}

// The order matters: read the arguments, then report --help or --version ahead of anything else,
// then apply the file's settings and then the command line's. The checks that span several
// settings come last.
TBridgeOptions ParseBridgeOptions(const std::vector<std::string>& Args) {
    TBridgeOptions Options;
    CLI::App App;
    // Leftover words are kept in Read.Words rather than refused by CLI11, and are reported below
    // with the first of them.
    App.allow_extras();
    std::vector<TSetting> FromFile;
    // Every file is taken in, so that a second one is reported rather than read.
    App.set_config("--config")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    App.config_formatter(std::make_shared<TConfigFile>(App, FromFile));
    for (const std::string& Key : ValueKeys)
        App.add_option("--" + Key)
            ->multi_option_policy(RepeatKeys.count(Key) ? CLI::MultiOptionPolicy::TakeAll
                                                        : CLI::MultiOptionPolicy::TakeLast);
    App.add_flag("--user");
    const CLI::Option* Version = App.add_flag("--version");
    TReadOptions Read;
    try {
        Read = ReadOptions(App, Args);
    } catch (const TOptionError& E) {
        Fail(E.Message);
    } catch (const CLI::FileError&) {
        const CLI::Option* Config = App.get_config_ptr();
        if (Config->count() > 1) Fail("--config is given twice");
        Fail("--config: cannot read " + Config->results().front());
    }
    // CLI11 reads no file at all when the first name is empty, and then
    // says nothing of a second.
    if (const CLI::Option* Config = App.get_config_ptr(); Config->count() > 1) {
        Fail("--config is given twice");
    } else if (Config->count() == 1 && Config->results().front().empty()) {
        Fail("--config needs a value");
    }
    if (Read.Help) {
        Options.Action = TBridgeOptions::TAction::Help;
        return Options;
    }
    if (Version->count() > 0) {
        Options.Action = TBridgeOptions::TAction::Version;
        return Options;
    }
    if (!Read.Words.empty()) Fail("unexpected argument \"" + Read.Words.front() + "\"");

    // What the file gives (where the command line is silent), then the
    // command line.
    std::vector<TSetting> Given = FromFile;
    for (const std::string& Key : ValueKeys)
        for (const std::string& Value : App.get_option("--" + Key)->results())
            Given.push_back({Key, Value, "--" + Key});
    if (App.get_option("--user")->count() > 0) Given.push_back({"user", "true", "--user"});

    // Cleared so that an empty Topic afterwards means "not given". The host's default is filled in
    // once every setting has been applied.
    Options.Mqtt.Topic.clear();  // not given: this host's below rs232-relais
    for (const TSetting& S : Given) Apply(Options, S);

    if (!Options.Dir.empty() && Options.User) Fail("--dir and --user exclude each other");
    if (Options.Mqtt.Topic.empty()) Options.Mqtt.Topic = "rs232-relais/" + ThisHostId();
    Options.Mqtt.HostId = ThisHostId();
    // The user, password file and CA file are of no use without a broker, so they are refused
    // rather than ignored.
    if (Options.Mqtt.Host.empty() &&
        (!Options.Mqtt.User.empty() || !Options.Mqtt.PasswordFile.empty() || !Options.Mqtt.CaFile.empty()))
        Fail("--mqtt-user, --mqtt-password-file and --mqtt-cafile need --mqtt HOST");
    if (Options.TlsCert.empty() != Options.TlsKey.empty()) Fail("--tls-cert and --tls-key go together");
    // Without a token, the API is allowed only on a loopback address.
    if (!IsLoopbackHost(Options.HttpHost) && Options.TokenFile.empty())
        Fail("--http " + Options.HttpHost +
             " is reachable from other machines: give --token-file FILE, or listen on 127.0.0.1");
    return Options;
}

// Lists each option with its default and the exit statuses.
std::string BridgeUsageText() {
    return "Usage: rs232-relais-bridge [OPTION]...\n"
           "Puts relay cards on the network: a JSON API and a web page over HTTP,\n"
           "and MQTT with Home Assistant discovery.\n"
           "\n"
           "  --port COMn|PATH         a card on COM1..COM4 or a device; repeat for more cards\n"
           "                           (default: ComPort of the Init.txt)\n"
           "  --dir DIR                the Init.txt in DIR (captions, COMn mapping)\n"
           "  --user                   the Init.txt in the per-user folder\n"
           "  --http ADDRESS:PORT      where the API and the page listen (default " +
           std::string(DefaultHttp) +
           ")\n"
           "  --token-file FILE        every request needs \"Authorization: Bearer TOKEN\";\n"
           "                           needed for an address other than loopback\n"
           "  --read-token-file FILE   a second token that may only read (GET, the events stream)\n"
           "  --allow-origin ORIGIN    let pages of ORIGIN (https://host:port) use the API; repeatable\n"
           "  --tls-cert FILE          HTTPS with this certificate (PEM, with its chain) ...\n"
           "  --tls-key FILE           ... and its private key (PEM)\n"
           "  --mqtt HOST[:PORT]       connect to an MQTT broker (default port 1883, 8883 with TLS)\n"
           "  --mqtt-user NAME         MQTT user name\n"
           "  --mqtt-password-file FILE  MQTT password, first line of FILE\n"
           "  --mqtt-cafile FILE       MQTT over TLS, trusting the certificates in FILE\n"
           "  --mqtt-prefix PREFIX     Home Assistant discovery prefix (default homeassistant)\n"
           "  --mqtt-topic TOPIC       the bridge's topics (default rs232-relais/HOST)\n"
           "  --port NAME=COMn|PATH    the card's id NAME (a-z, 0-9, _ and -)\n"
           "  --state-dir DIR          the relays' last states and what MQTT published\n"
           "                           (default $STATE_DIRECTORY, else ~/.local/state/rs232-relais)\n"
           "  --power-on [CARD=]off|restore|keep  what a card gets when its port opens:\n"
           "                           all off, the relays last on again (default), or nothing\n"
           "  --interlock CARD/R1,R2[,...]  only one of these relays on at a time\n"
           "  --interlock-wait MS      between switching the others off and the one on (default 0)\n"
           "  --auto-off CARD/RELAY=MS  every \"on\" of the relay is a pulse of MS\n"
           "  --config FILE            the same settings as \"key = value\" lines\n"
           "  --help                   show this help and exit\n"
           "  --version                show the version and exit\n"
           "\n"
           "Exit status: 0 stopped by a signal, 1 failure while running, 2 wrong use,\n"
           "3 a port cannot be opened, 4 a port is busy, 10 a port's device can never\n"
           "appear (one not there yet is waited for). SIGHUP reads the token file, the\n"
           "MQTT password file and the captions again.\n";
}
