// rs232-relais-bridge: the relay cards on the network, as a service.
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "CardService.h"
#include "CardSetups.h"
#include "ExitStatus.h"
#include "HttpServer.h"
#include "Log.h"
#include "Mqtt.h"
#include "Options.h"
#include "PortHints.h"
#include "ProcessSignals.h"
#include "SecretFile.h"
#include "SerialDevices.h"
#include "StateStore.h"

namespace {

constexpr const char* Program = "rs232-relais-bridge";

std::string HostName() {
    char Name[256] = {};
    if (gethostname(Name, sizeof Name - 1) != 0 || !Name[0]) return "localhost";
    return Name;
}

// Under systemd's watchdog (WatchdogSec=) the loop tells it at half the
// interval that it still turns; a loop that hangs is then restarted.
void PingWatchdog(TPollLoop& Loop, std::chrono::microseconds Every) {
    Loop.At(TPollLoop::Clock::now() + Every, [&Loop, Every] {
        sd_notify(0, "WATCHDOG=1");
        PingWatchdog(Loop, Every);
    });
}

struct TTokens {
    std::string Full, ReadOnly;
};

// The tokens of --token-file and --read-token-file, at the start and for
// SIGHUP; empty where no file is named.
TTokens ReadTokens(const TBridgeOptions& Options) {
    return {Options.TokenFile.empty() ? "" : ReadSecretFile(Options.TokenFile, "--token-file"),
            Options.ReadTokenFile.empty() ? "" : ReadSecretFile(Options.ReadTokenFile, "--read-token-file")};
}

int UsageFailure(const std::string& Message) {
    LogError(Message + "\nTry '" + Program + " --help'.");
    return ExitUsage;
}

// "held by PID 812 (minicom)": who holds a busy device, in one line of the
// journal that a search finds. Empty when /proc shows nobody (a service sees
// only its own user's processes).
std::string HeldBy(const std::string& Device) {
    std::string Text;
    for (const TDeviceHolder& H : DeviceHolders(Device))
        if (H.Pid != ::getpid())
            Text += (Text.empty() ? "held by PID " : ", PID ") + std::to_string(H.Pid) + " (" + H.Name + ")";
    return Text;
}

// The component's message with the hint the window would show.
int OpenFailure(const TCardOpenError& E) {
    std::string Message = E.what();
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.') Message += '.';
    const std::string Card = E.Card.Id + " (" + E.Card.Device + "): ";
    std::string Text = Card + Message;
    if (const std::string Held = E.Code == 16 ? HeldBy(E.Card.Device) : ""; !Held.empty()) {
        LogError(Text);
        Text = Card + Held;
    }
    // The hint on lines of its own, without the program's name.
    if (const std::string Hint = PortHint(E.Card.Mapping, E.Code); !Hint.empty()) Text += "\n" + Hint;
    LogError(Text);
    if (E.Code == ENOENT || E.Code == ENOTDIR) return ExitNoDevice;
    if (E.Code == EBUSY) return ExitBusy;
    return ExitCannotOpen;
}

int Serve(const TBridgeOptions& Options, std::vector<TCardSetup> Setups, const std::string& Token,
          const std::string& ReadToken, const std::string& StateDir) {
    // Blocked before any thread exists, so every thread inherits the mask and
    // the signals arrive only through the descriptor: pulses then end with
    // their way back and the ports are closed properly. Every signal that
    // would end the process is among them; SIGHUP re-reads the settings.
    const sigset_t Signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int SignalFd = signalfd(-1, &Signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (SignalFd < 0) {
        LogError(std::strerror(errno));
        return ExitFailure;
    }

    TCardService Service(Setups);

    THttpOptions Http;
    Http.Host = Options.HttpHost;
    Http.Port = Options.HttpPort;
    Http.Token = Token;
    Http.ReadToken = ReadToken;
    Http.AllowOrigins = Options.AllowOrigins;
    Http.TlsCert = Options.TlsCert;
    Http.TlsKey = Options.TlsKey;
    THttpServer Server(Service, Http);
    int Port = 0;
    try {
        Port = Server.Bind();
    } catch (const std::exception& E) {
        LogError(E.what());
        return ExitFailure;
    }
    // Listening first: a second bridge on this port ends here, before it
    // touches any card.
    try {
        Service.Open();
    } catch (const TCardOpenError& E) {
        return OpenFailure(E);
    }
    const std::vector<TCardState> Opened = Service.Cards();
    for (size_t I = 0; I < Setups.size(); ++I) {
        const TCardSetup& Card = Setups[I];
        if (!Opened[I].Available) continue;  // said by the service
        std::string On;
        for (const TRelayState& Relay : Opened[I].Relays)
            if (Relay.On) On += (On.empty() ? "" : ", ") + std::to_string(Relay.N);
        const std::string Relays = On.empty() ? "all relays off" : "relays " + On + " on";
        const std::string How = Card.Rules.PowerOn == TPowerOn::Keep ? " (kept as saved; nothing sent)"
                                : Card.Rules.PowerOn == TPowerOn::Restore && !On.empty() ? " (restored)"
                                                                                         : "";
        LogInfo(Card.Id + ": " + Card.Port + (Card.Label.empty() ? "" : " = " + Card.Device) + ", " + Relays + How);
    }
    TRelayStateSaver Saver(Service, StateDir);
    const bool V6 = Options.HttpHost.find(':') != std::string::npos;
    const std::string Scheme = Options.TlsCert.empty() ? "http://" : "https://";
    const std::string Url =
        Scheme + (V6 ? "[" + Options.HttpHost + "]" : Options.HttpHost) + ":" + std::to_string(Port) + "/";
    LogNotice("listening on " + Url + (Token.empty() && ReadToken.empty() ? "" : " (token required)"));
    Server.Start();

    std::unique_ptr<TMqttSide> Mqtt;
    if (!Options.Mqtt.Host.empty()) {
        TMqttOptions Settings = Options.Mqtt;
        Settings.StateDir = StateDir;
        // Home Assistant's link to the page: a wildcard address is this host by name.
        const bool Any = Options.HttpHost == "0.0.0.0" || Options.HttpHost == "::";
        Settings.PageUrl = Any ? Scheme + HostName() + ":" + std::to_string(Port) + "/" : Url;
        try {
            Mqtt = StartMqtt(Service, Service.Loop(), Settings);
        } catch (const std::exception& E) {
            Server.Stop();
            return UsageFailure(E.what());
        }
    }

    // SIGHUP: the token file, the captions (and the MQTT password) again,
    // as daemons do; what cannot be read keeps the value in use.
    Service.OnReload = [&] {
        sd_notify(0, "RELOADING=1");
        LogNotice("SIGHUP: reading the settings again");
        try {
            const TTokens Tokens = ReadTokens(Options);
            Server.SetTokens(Tokens.Full, Tokens.ReadOnly);
        } catch (const std::exception& E) {
            LogWarning(std::string(E.what()) + "; the token in use stays");
        }
        try {
            Service.SetCaptions(CardSetups(Options));
        } catch (const TBridgeUsageError& E) {
            LogWarning(E.Message + "; the captions in use stay");
        } catch (const std::exception& E) {
            LogWarning(std::string(E.what()) + "; the captions in use stay");
        }
        if (Mqtt) Mqtt->Reload();
        sd_notify(0, "READY=1");
    };

    sd_notifyf(0, "READY=1\nSTATUS=Serving %zu card(s) on %s", Setups.size(), Url.c_str());
    // Only when meant for this process (WATCHDOG_PID, if set).
    if (uint64_t Interval = 0; sd_watchdog_enabled(0, &Interval) > 0 && Interval > 0)
        PingWatchdog(Service.Loop(), std::chrono::microseconds(Interval / 2));
    int Status = ExitOk;
    try {
        Service.Run(SignalFd);
    } catch (const std::exception& E) {
        LogError(E.what());
        Status = ExitFailure;
    }
    sd_notify(0, "STOPPING=1");
    if (const int Signal = Service.StopSignal())
        LogNotice("signal " + std::to_string(Signal) + " (" + strsignal(Signal) + "): stopping");
    Mqtt.reset();
    Server.Stop();
    LogNotice("stopped");
    return Status;
}

}  // namespace

int main(int argc, char** argv) {
    // Few malloc arenas: connection threads come and go, and each arena
    // would keep its memory.
    mallopt(M_ARENA_MAX, 2);
    StartLog(Program);
    TBridgeOptions Options;
    std::vector<TCardSetup> Setups;
    std::string Token, ReadToken;
    std::string StateDir;
    try {
        Options = ParseBridgeOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (Options.Action == TBridgeOptions::TAction::Help) {
            std::fputs(BridgeUsageText().c_str(), stdout);
            return ExitOk;
        }
        if (Options.Action == TBridgeOptions::TAction::Version) {
            std::printf("%s %s\n", Program, RELAIS_VERSION);
            return ExitOk;
        }
        // Before any card is touched: a password file others may read ends
        // the start here.
        if (!Options.Mqtt.Host.empty()) CheckMqttOptions(Options.Mqtt);
        Setups = CardSetups(Options);
        StateDir = StateFolder(Options.StateDir);
        const auto Saved = LoadRelayStates(StateDir);
        for (TCardSetup& Card : Setups)
            if (const auto Found = Saved.find(Card.Id); Found != Saved.end()) Card.LastOn = Found->second;
        const TTokens Tokens = ReadTokens(Options);
        Token = Tokens.Full;
        ReadToken = Tokens.ReadOnly;
    } catch (const TBridgeUsageError& E) {
        return UsageFailure(E.Message);
    } catch (const std::runtime_error& E) {
        return UsageFailure(E.what());
    }
    return Serve(Options, std::move(Setups), Token, ReadToken, StateDir);
}
