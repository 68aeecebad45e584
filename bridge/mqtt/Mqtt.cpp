#include "Mqtt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "Log.h"
#include "MqttMessages.h"
#include "SecretFile.h"
#include "StateStore.h"

#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

namespace {

constexpr int KeepAliveSeconds = 60;
// How often the library's keep-alive is looked after: each second while
// connecting (a broker that stops answering ends the try), then a quarter of
// the keep-alive, so an idle bridge rarely wakes and a PINGREQ still goes out
// well within the broker's limit (1.5 times the keep-alive).
constexpr std::chrono::seconds ConnectingMiscPeriod{1};
constexpr std::chrono::seconds ConnectedMiscPeriod{KeepAliveSeconds / 4};

// A numeric IPv4 or IPv6 address needs no lookup.
bool IsNumericAddress(const std::string& Host) {
    unsigned char Address[sizeof(in6_addr)];
    return inet_pton(AF_INET, Host.c_str(), Address) == 1 || inet_pton(AF_INET6, Host.c_str(), Address) == 1;
}

// Retained documents and states at QoS 0: TCP delivers them in order, and a
// connection that breaks is followed by everything again after the next
// connect. QoS 1 would add a PUBACK from the broker per state, and with the
// broker's Nagle default (set_tcp_nodelay false) the next command could wait
// behind an unacknowledged PUBACK for the peer's delayed ACK (~40 ms).
constexpr int PublishQos = 0;
// The broker sends the last will at QoS 1.
constexpr int WillQos = 1;
// Commands at most once: a TOGGLE delivered twice would undo itself.
constexpr int CommandQos = 0;

void Log(TLogLevel Level, const std::string& Line) { LogMessage(Level, "MQTT: " + Line); }

std::string Printable(std::string_view Bytes) {
    std::string Out = "\"";
    for (const char C : Bytes) {
        const auto U = static_cast<unsigned char>(C);
        if (U >= 0x20 && U < 0x7f && C != '"' && C != '\\') {
            Out += C;
        } else {
            char Hex[8];
            std::snprintf(Hex, sizeof Hex, "\\x%02x", U);
            Out += Hex;
        }
    }
    return Out + "\"";
}

// A command on MQTT has no answer: its outcome is a warning in the log, or
// nothing when it was carried out (a debug line at most).
const char* MqttWordOf(TCommandOutcome Outcome) {
    switch (Outcome) {
        case TCommandOutcome::Done:
            return nullptr;
        case TCommandOutcome::Invalid:
        case TCommandOutcome::UnknownCard:
        case TCommandOutcome::Busy:
        case TCommandOutcome::Unavailable:
        case TCommandOutcome::Stopping:
        case TCommandOutcome::EndedEarly:
            break;
    }
    return "failed";
}

// The password: the bridge's one reader of secret files.
std::string ReadPassword(const std::string& Path) { return ReadSecretFile(Path, "--mqtt-password-file"); }

void CheckReadable(const std::string& Option, const std::string& Path) {
    const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) throw std::runtime_error(Option + " " + Path + ": " + std::strerror(errno));
    close(Fd);
}

// The bridge publishes below it: valid UTF-8 without NUL (a topic is a
// UTF-8 string on the wire, and a NUL would cut it short), no wildcards, not
// empty.
void CheckTopic(const std::string& Option, const std::string& Topic) {
    if (Topic.find('\0') != std::string::npos ||
        mosquitto_validate_utf8(Topic.data(), static_cast<int>(Topic.size())) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(Option + " " + Printable(Topic) + ": not valid UTF-8 text (or it holds a NUL)");
    if (Topic.empty() || mosquitto_pub_topic_check((Topic + "/x").c_str()) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(Option + " \"" + Topic + "\": not a topic to publish below (no + or #, not empty)");
}

// What the bridge published last time, from the state folder.
std::set<std::string> LoadPublished(const std::string& File) {
    std::set<std::string> Topics;
    const auto Doc = nlohmann::json::parse(ReadWholeFile(File), nullptr, false);
    if (Doc.is_array())
        for (const auto& Topic : Doc)
            if (Topic.is_string()) Topics.insert(Topic.get<std::string>());
    return Topics;
}

void InitLibrary() {
    static std::once_flag Once;
    std::call_once(Once, [] { mosquitto_lib_init(); });
}

struct TClientDeleter {
    void operator()(mosquitto* Client) const { mosquitto_destroy(Client); }
};

// The bridge's picture of the cards as last told to the broker, and what
// goes out: on the loop's thread only. A card event waits for the end of the
// loop's turn that made it (after the card's write), so the states a turn
// changed go out together; one that comes from another thread is posted to
// the loop first. Posted calls and the hub's listener hold it: an event that
// comes after the side has closed finds it closed, not gone.
class TPublisher : public std::enable_shared_from_this<TPublisher> {
public:
    TPublisher(TPollLoop& Loop, mosquitto* Client, TMqttTopics Topics, std::string PublishedFile)
        : FLoop(Loop),
          FLoopThread(std::this_thread::get_id()),
          FClient(Client),
          FTopics(std::move(Topics)),
          FPublishedFile(std::move(PublishedFile)) {}

    // Called after the messages of an event or a timer went to the library:
    // what the socket could not take yet needs POLLOUT.
    std::function<void()> OnPublished;

    // After the cards are added: what was published last time and is not
    // published now (a card removed from the settings, another topic) is
    // cleared at the next connect.
    void FindGhosts() {
        if (FPublishedFile.empty()) return;
        std::set<std::string> Now;
        for (const std::string& Topic : FTopics.BridgeRetainedTopics()) Now.insert(Topic);
        for (const auto& [Id, Card] : FCards)
            for (const std::string& Topic : FTopics.CardRetainedTopics(Id)) Now.insert(Topic);
        for (const std::string& Topic : LoadPublished(FPublishedFile))
            if (!Now.count(Topic)) FGhosts.push_back(Topic);
        // Kept until they are cleared: a bridge stopped before it reached the
        // broker clears them next time.
        nlohmann::json Doc = nlohmann::json::array();
        for (const std::string& Topic : Now) Doc.push_back(Topic);
        for (const std::string& Topic : FGhosts) Doc.push_back(Topic);
        FNowDocument = Doc;
        Save(Doc);
        FNowDocument.erase(FNowDocument.end() - static_cast<long>(FGhosts.size()), FNowDocument.end());
    }

    // A card from the hub's list, unless an event has told about it already.
    void Add(const TCardState& Card) { FCards.emplace(Card.Id, Card); }

    // The hub's listener, on any thread.
    void Listen(const TCardEvent& Event) {
        if (std::this_thread::get_id() == FLoopThread)
            Queue(Event);
        else
            FLoop.Post([Self = shared_from_this(), Event] { Self->Queue(Event); });
    }

    // What the events queued so far changed, out now.
    void PublishPending() {
        FPublishQueued = false;
        std::vector<TCardEvent> Events;
        Events.swap(FPending);
        if (!FClient) return;
        for (const TCardEvent& Event : Events) OnEvent(Event);
        if (OnPublished && !Events.empty()) OnPublished();
    }

    // After every connect: the bridge online, then each card whole.
    void Connected() {
        if (!FClient) return;
        FOnline = true;
        PublishBridge();
        for (const auto& [Id, Card] : FCards) PublishCard(Card, true);
        if (!FGhosts.empty()) {
            for (const std::string& Topic : FGhosts) Publish({Topic, ""});
            Log(TLogLevel::Info,
                "cleared " + std::to_string(FGhosts.size()) + " retained topics of cards no longer served");
            FGhosts.clear();
            Save(FNowDocument);
        }
    }

    // Home Assistant came (back) and reads the documents now; the states
    // and the bridge's own availability go along, for a broker that lost its
    // retained messages or kept a stale "offline".
    void DiscoveryAgain() {
        if (!FClient || !FOnline) return;
        PublishBridge();
        for (const auto& [Id, Card] : FCards) PublishCard(Card, true);
        if (OnPublished) OnPublished();
    }

    void Disconnected() { FOnline = false; }

    // The last word on a clean stop; nothing is published after it.
    void Close() {
        if (FClient && FOnline) Publish(FTopics.BridgeStates(false));
        FClient = nullptr;
        OnPublished = nullptr;
    }

private:
    void Queue(const TCardEvent& Event) {
        if (!FClient) return;
        FPending.push_back(Event);
        if (std::exchange(FPublishQueued, true)) return;
        FLoop.AfterTurn([Self = shared_from_this()] { Self->PublishPending(); });
    }

    void OnEvent(const TCardEvent& Event) {
        if (Event.Kind == TCardEvent::TKind::Received) {
            // Each line once, as it comes (an event is not retained); the
            // last one stays for the diagnostic sensor.
            if (FOnline) Publish(FTopics.LineStates(Event.CardId, Event.Line.Text));
            return;
        }
        const TCardState& Now = Event.State;
        auto Known = FCards.find(Event.CardId);
        if (Known == FCards.end()) {
            FCards.emplace(Event.CardId, Now);
            if (FOnline) PublishCard(Now, true);
            return;
        }
        TCardState& Was = Known->second;
        bool Renamed = Was.Relays.size() != Now.Relays.size();
        if (FOnline) {
            if (Was.Available != Now.Available) PublishCardAvailability(Now);
            for (std::size_t I = 0; I < Now.Relays.size(); ++I) {
                const bool Changed = I >= Was.Relays.size() || Was.Relays[I].On != Now.Relays[I].On;
                Renamed = Renamed || (I < Was.Relays.size() && Was.Relays[I].Caption != Now.Relays[I].Caption);
                if (Changed) Publish(FTopics.RelayStates(Now, Now.Relays[I].N));
            }
            if (Renamed) PublishDiscovery(Now);
        }
        Was = Now;
    }

    // The host's entities, and the bridge online.
    void PublishBridge() {
        Publish(FTopics.HostDiscovery(RELAIS_VERSION));
        Publish(FTopics.BridgeStates(true));
    }
    void PublishCard(const TCardState& Card, bool WithDiscovery) {
        if (WithDiscovery) PublishDiscovery(Card);
        PublishCardAvailability(Card);
        Publish(FTopics.RelayStates(Card));
    }
    void PublishDiscovery(const TCardState& Card) { Publish(FTopics.CardDiscovery(Card, RELAIS_VERSION)); }
    void Save(const nlohmann::json& Doc) {
        try {
            WriteFileAtomically(FPublishedFile, Doc.dump() + "\n");
        } catch (const std::exception& E) {
            Log(TLogLevel::Error, std::string("cannot keep the published topics: ") + E.what());
        }
    }
    void PublishCardAvailability(const TCardState& Card) {
        Publish({FTopics.CardAvailability(Card.Id), Card.Available ? PayloadOnline : PayloadOffline});
    }
    // Outside the library's callbacks it writes at once, as far as the
    // socket takes it; inside one (a connect) it queues for the write that
    // follows. A failure means the connection is going, and the next connect
    // sends everything again.
    void Publish(const TPublication& Message) {
        mosquitto_publish(FClient, nullptr, Message.Topic.c_str(), static_cast<int>(Message.Payload.size()),
                          Message.Payload.data(), PublishQos, Message.Retained);
    }
    void Publish(const std::vector<TPublication>& Messages) {
        for (const TPublication& Message : Messages) Publish(Message);
    }

    TPollLoop& FLoop;
    const std::thread::id FLoopThread;
    mosquitto* FClient;  // null once closed
    const TMqttTopics FTopics;
    std::map<std::string, TCardState> FCards;  // as last told to the broker
    bool FOnline = false;
    std::vector<TCardEvent> FPending;  // to publish at the end of the turn
    bool FPublishQueued = false;
    const std::string FPublishedFile;  // empty: not kept
    std::vector<std::string> FGhosts;  // to clear at the next connect
    nlohmann::json FNowDocument;       // the file once they are cleared
};

// The options' checks; gives the password (empty without a password file).
std::string CheckedPassword(const TMqttOptions& Options) {
    if (Options.Host.empty()) throw std::runtime_error("--mqtt: no broker given");
    std::string Password;
    if (!Options.PasswordFile.empty()) {
        if (Options.User.empty()) throw std::runtime_error("--mqtt-password-file needs --mqtt-user");
        Password = ReadPassword(Options.PasswordFile);
    }
    if (!Options.CaFile.empty()) CheckReadable("--mqtt-cafile", Options.CaFile);
    CheckTopic("--mqtt-topic", Options.Topic);
    CheckTopic("--mqtt-prefix", Options.DiscoveryPrefix);
    return Password;
}

class TMosquittoSide final : public TMqttSide {
public:
    TMosquittoSide(TCardHub& Hub, TPollLoop& Loop, const TMqttOptions& Options)
        : FHub(Hub),
          FLoop(Loop),
          FTopics{Options.Topic, Options.DiscoveryPrefix, Options.HostId, Options.PageUrl},
          FAddress(Options.Host) {
        const std::string Password = CheckedPassword(Options);
        FUser = Options.User;
        FPasswordFile = Options.PasswordFile;
        FPassword = Password;
        const int Port = MqttPort(Options);
        FAddress += ":" + std::to_string(Port);

        InitLibrary();
        // One per instance: the host, and the topic when it is not the
        // host's default, so two bridges never push each other off the
        // broker. Brokers may take only letters and digits in an id, so a
        // topic's other characters become "_".
        const std::string Host = Options.HostId.empty() ? ThisHostId() : Options.HostId;
        std::string Id = "rs232-relais-bridge-" + Host;
        if (Options.Topic != "rs232-relais/" + Host)
            for (const char C : "-" + Options.Topic)
                Id += std::isalnum(static_cast<unsigned char>(C)) || C == '-' ? C : '_';
        FClient.reset(mosquitto_new(Id.c_str(), true, this));
        if (!FClient) throw std::runtime_error("MQTT: cannot make a client: " + std::string(std::strerror(errno)));
        mosquitto* Client = FClient.get();
        // MQTT 5: a subscription may ask for the retain flag as published,
        // so a retained command is told from a live one and never reaches
        // the card (under 3.1.1 the broker clears the flag for a live
        // subscriber).
        mosquitto_int_option(Client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // A state right after another goes out at once.
        mosquitto_int_option(Client, MOSQ_OPT_TCP_NODELAY, 1);
        if (!Options.User.empty())
            Require(mosquitto_username_pw_set(Client, Options.User.c_str(),
                                              Options.PasswordFile.empty() ? nullptr : Password.c_str()),
                    "--mqtt-user");
        if (!Options.CaFile.empty())
            Require(mosquitto_tls_set(Client, Options.CaFile.c_str(), nullptr, nullptr, nullptr, nullptr),
                    "--mqtt-cafile " + Options.CaFile);
        const std::string Will = FTopics.BridgeAvailability();
        Require(mosquitto_will_set(Client, Will.c_str(), static_cast<int>(std::strlen(PayloadOffline)), PayloadOffline,
                                   WillQos, true),
                "--mqtt-topic " + Options.Topic);
        mosquitto_connect_callback_set(Client, &TMosquittoSide::OnConnect);
        mosquitto_disconnect_callback_set(Client, &TMosquittoSide::OnDisconnect);
        mosquitto_message_callback_set(Client, &TMosquittoSide::OnMessage);
        mosquitto_subscribe_callback_set(Client, &TMosquittoSide::OnSubscribe);

        // Events first, then the list: a card changed in between is then
        // told by its event, and the list does not overwrite it.
        FPublisher = std::make_shared<TPublisher>(
            FLoop, Client, FTopics, Options.StateDir.empty() ? "" : Options.StateDir + "/mqtt-topics.json");
        FPublisher->OnPublished = [this] { WatchEvents(); };
        FSubscription = FHub.Subscribe([P = FPublisher](const TCardEvent& Event) { P->Listen(Event); });
        for (const TCardState& Card : FHub.Cards()) FPublisher->Add(Card);
        FPublisher->FindGhosts();

        FHost = Options.Host;
        FPort = Port;
        FHostNeedsLookup = !IsNumericAddress(FHost);
        try {
            Connect();
        } catch (...) {
            FHub.Unsubscribe(FSubscription);
            FPublisher->Close();
            EndAttempt();
            throw;
        }
    }

    ~TMosquittoSide() override {
        FHub.Unsubscribe(FSubscription);
        FStopping = true;
        // Its result, posted or not, finds the side gone.
        *FAlive = false;
        if (FConnectThread.joinable()) FConnectThread.join();
        Cancel(FRetryTimer);
        // The changes the stop itself made (a pulse ended, a card closed)
        // before the last word.
        FPublisher->PublishPending();
        FPublisher->Close();
        if (FWatch && FAccepted) {
            // DISCONNECT: the broker drops the will then. Written now, also
            // when the loop turns no more (the program is ending); the
            // library closes the socket once it is out.
            mosquitto_disconnect(FClient.get());
            FlushForStop();
        }
        EndAttempt();
    }

    bool Connected() const override { return FConnected; }

    void Reload() override {
        if (FPasswordFile.empty()) return;
        std::string Password;
        try {
            Password = ReadPassword(FPasswordFile);
        } catch (const std::exception& E) {
            Log(TLogLevel::Warning, std::string(E.what()) + "; the password in use stays");
            return;
        }
        if (Password == FPassword) return;
        FPassword = std::move(Password);
        FPasswordChanged = true;
        Log(TLogLevel::Notice, "the password file changed: connecting again");
        if (FConnectThread.joinable()) {
            // A lookup under way: the new password once it is done.
            FConnectAgain = true;
        } else if (FWatch && FAccepted) {
            // The library writes DISCONNECT and closes; the next connect,
            // at once, takes the new password.
            mosquitto_disconnect(FClient.get());
            AfterIo(MOSQ_ERR_SUCCESS, 0);
        } else {
            // Waiting for the next try, or a connect under way with the old
            // password: a new one now.
            EndAttempt();
            Cancel(FRetryTimer);
            Connect();
        }
    }

private:
    // One try: the library connects without blocking and its socket is
    // watched on the loop from then on. A host name's lookup blocks (for
    // the resolver's timeouts when no name server answers): that call runs
    // on a thread of its own, and the loop leaves the client alone until
    // its result is posted back.
    void Connect() {
        if (std::exchange(FPasswordChanged, false))
            mosquitto_username_pw_set(FClient.get(), FUser.c_str(), FPassword.c_str());
        if (!FHostNeedsLookup) {
            const int Rc = StartConnect();
            AfterConnectCall(Rc, errno);
            return;
        }
        FConnectThread = std::thread([this, Alive = FAlive] {
            const int Rc = StartConnect();
            const int Errno = errno;
            FLoop.Post([this, Alive, Rc, Errno] {
                if (!*Alive) return;
                FConnectThread.join();
                FInitialised = true;
                if (std::exchange(FConnectAgain, false)) return Connect();
                AfterConnectCall(Rc, Errno);
            });
        });
    }

    // The library's connect call; the host name stays what the library
    // gets, for the certificate's check under TLS.
    int StartConnect() {
        return FInitialised ? mosquitto_reconnect_async(FClient.get())
                            : mosquitto_connect_async(FClient.get(), FHost.c_str(), FPort, KeepAliveSeconds);
    }

    // After the connect call: its socket on the loop, or the try over.
    void AfterConnectCall(int Rc, int Errno) {
        FInitialised = true;
        FAccepted = FRefused = false;
        if (Rc != MOSQ_ERR_SUCCESS) return Ended(Rc, Errno);
        // Under TLS the library goes on with its handshake after a refused
        // connect and keeps only errno; the socket then just hangs up.
        FConnectError = IsConnectError(Errno) ? Errno : 0;
        FSocket = mosquitto_socket(FClient.get());
        FWritableOnce = false;
        FWatch = FLoop.Watch(FSocket, Events(), [this](short Revents) { OnSocket(Revents); });
        FMiscTimer = FLoop.At(TPollLoop::Clock::now() + ConnectingMiscPeriod, [this] { Misc(); });
    }

    // POLLOUT while the library holds bytes for the socket. Before the
    // broker's answer only until the socket was writable once (the TCP
    // connect done): a TLS handshake may leave the library wanting to write
    // while it waits for the broker, and the socket would be ready at every
    // turn.
    short Events() const {
        const bool Out = mosquitto_want_write(FClient.get()) && (FAccepted || !FWritableOnce);
        return short(POLLIN | (Out ? POLLOUT : 0));
    }

    void WatchEvents() {
        if (!FWatch) return;
        if (mosquitto_socket(FClient.get()) != FSocket) return Ended(MOSQ_ERR_CONN_LOST, 0);
        FLoop.SetEvents(FWatch, Events());
    }

    void OnSocket(short Revents) {
        if (Revents & POLLOUT) FWritableOnce = true;
        // Before the broker's answer a writable socket drives the read side
        // too: the library carries a TLS handshake on there (as its own
        // loop does for a writable socket); a plain connect reads nothing.
        const bool Read = (Revents & (POLLIN | POLLERR | POLLHUP)) || (!FAccepted && (Revents & POLLOUT));
        Io(Read, short(Revents & (POLLERR | POLLHUP)));
    }

    // Reads, then writes what the reading queued (the subscriptions and the
    // whole picture after a connect, a command's answer) without waiting for
    // the next turn.
    void Io(bool Read, short Errors) {
        // The socket's own error, taken before the library's calls read it
        // away: what a failed connect says.
        int SocketError = 0;
        if (Errors) {
            socklen_t Length = sizeof SocketError;
            getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &SocketError, &Length);
        }
        int Rc = MOSQ_ERR_SUCCESS;
        if (Read) Rc = mosquitto_loop_read(FClient.get(), 1);
        const bool Open = mosquitto_socket(FClient.get()) == FSocket;
        if (Rc == MOSQ_ERR_SUCCESS && Open && mosquitto_want_write(FClient.get()))
            Rc = mosquitto_loop_write(FClient.get(), 1);
        int Errno = errno;
        // A connect refused under TLS leaves the library waiting for its
        // handshake: the socket's error ends the try.
        if (Rc == MOSQ_ERR_SUCCESS && Errors && mosquitto_socket(FClient.get()) == FSocket) Rc = MOSQ_ERR_CONN_LOST;
        if (Rc != MOSQ_ERR_SUCCESS && !FAccepted && (SocketError || FConnectError)) {
            Rc = MOSQ_ERR_ERRNO;
            Errno = SocketError ? SocketError : FConnectError;
        }
        AfterIo(Rc, Errno);
    }

    void AfterIo(int Rc, int Errno) {
        if (mosquitto_socket(FClient.get()) != FSocket && Rc == MOSQ_ERR_SUCCESS) Rc = MOSQ_ERR_CONN_LOST;
        if (Rc == MOSQ_ERR_SUCCESS) return WatchEvents();
        Ended(Rc, Errno);
    }

    // While a socket is there: the keep-alive (a PINGREQ when due, the end
    // of a connection or a connect whose broker stopped answering), and a
    // connect under way carried on in case a write of it waits.
    void Misc() {
        const auto Period = FAccepted ? ConnectedMiscPeriod : ConnectingMiscPeriod;
        FMiscTimer = FLoop.At(TPollLoop::Clock::now() + Period, [this] { Misc(); });
        if (!FAccepted) {
            Io(true, 0);
            if (!FWatch) return;
        }
        const int Rc = mosquitto_loop_misc(FClient.get());
        AfterIo(Rc, errno);
    }

    // The try or the connection is over: said in the log unless told
    // already (a refusal in OnConnect, the loss of an accepted connection in
    // OnDisconnect), then the next try after a pause that doubles from 1 s
    // to 60 s, back to 1 s after a connection the broker accepted; at once
    // for a new password.
    void Ended(int Rc, int Errno) {
        EndAttempt();
        FConnected = false;
        FPublisher->Disconnected();
        if (FStopping) return;
        if (FAccepted) FPause = std::chrono::seconds(1);
        // A TLS handshake may fail in the connect or only on the socket.
        if (!FAccepted && !FRefused)
            Log(TLogLevel::Warning, "cannot reach the broker at " + FAddress + " (" + Why(Rc, Errno) +
                                        "); trying again in " + std::to_string(FPause.count()) + " s");
        const auto Pause = FPasswordChanged ? std::chrono::seconds(0) : FPause;
        FRetryTimer = FLoop.At(TPollLoop::Clock::now() + Pause, [this] {
            FRetryTimer = 0;
            Connect();
        });
        FPause = std::min(FPause * 2, std::chrono::seconds(60));
    }

    // The socket off the loop; the library closes it at the next connect if
    // it has not yet.
    void EndAttempt() {
        if (FWatch) FLoop.Unwatch(FWatch);
        FWatch = 0;
        FSocket = -1;
        Cancel(FMiscTimer);
        Cancel(FRepublishTimer);
    }

    void Cancel(int& Timer) {
        if (Timer) FLoop.Cancel(Timer);
        Timer = 0;
    }

    // What is still queued (the last states, "offline", DISCONNECT) goes
    // out, for at most a second of a broker that does not take it.
    void FlushForStop() {
        const auto Deadline = TPollLoop::Clock::now() + std::chrono::seconds(1);
        while (mosquitto_socket(FClient.get()) == FSocket && mosquitto_want_write(FClient.get())) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TPollLoop::Clock::now()).count();
            pollfd Socket{FSocket, POLLOUT, 0};
            if (Left <= 0 || ::poll(&Socket, 1, int(Left)) <= 0) return;
            if (mosquitto_loop_write(FClient.get(), 1) != MOSQ_ERR_SUCCESS) return;
        }
    }

    static bool IsConnectError(int Errno) {
        return Errno == ECONNREFUSED || Errno == ENETUNREACH || Errno == EHOSTUNREACH || Errno == ETIMEDOUT ||
               Errno == ECONNRESET;
    }
    static std::string Why(int Rc, int Errno = errno) {
        return Rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(Errno)) : std::string(mosquitto_strerror(Rc));
    }
    static void Require(int Rc, const std::string& What) {
        if (Rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(What + ": " + Why(Rc));
    }

    // An MQTT 5 refusal as the MQTT 3.1.1 code of the same meaning, whose
    // texts the library has.
    static int Mqtt3Code(int Rc) {
        switch (Rc) {
            case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
                return 1;
            case MQTT_RC_CLIENTID_NOT_VALID:
                return 2;
            case MQTT_RC_SERVER_UNAVAILABLE:
            case MQTT_RC_SERVER_BUSY:
                return 3;
            case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
                return 4;
            case MQTT_RC_NOT_AUTHORIZED:
            case MQTT_RC_BANNED:
                return 5;
            default:
                return Rc;
        }
    }

    static void OnConnect(mosquitto* Client, void* Self, int Rc) {
        auto& Side = *static_cast<TMosquittoSide*>(Self);
        if (Rc != 0) {
            Log(TLogLevel::Error, "the broker at " + Side.FAddress +
                                      " refused the connection: " + mosquitto_connack_string(Mqtt3Code(Rc)));
            Side.FRefused = true;
            return;
        }
        Log(TLogLevel::Notice, "connected to " + Side.FAddress);
        Side.FAccepted = true;
        // Connected once the broker has taken every subscription: a command
        // published before that would be lost.
        Side.FPendingSubscriptions = int(Side.FTopics.CommandFilters().size());
        if (Side.FPendingSubscriptions == 0) Side.FConnected = true;
        // Home Assistant's status without the flag as published: a live
        // birth then comes unretained even when Home Assistant retains it.
        for (const std::string& Filter : Side.FTopics.CommandFilters())
            mosquitto_subscribe_v5(Client, nullptr, Filter.c_str(), CommandQos,
                                   Filter == Side.FTopics.HomeAssistantStatus() ? 0 : MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                                   nullptr);
        Side.FPublisher->Connected();
    }

    static void OnSubscribe(mosquitto*, void* Self, int, int, const int*) {
        auto& Side = *static_cast<TMosquittoSide*>(Self);
        if (--Side.FPendingSubscriptions == 0) Side.FConnected = true;
    }

    static void OnDisconnect(mosquitto*, void* Self, int Rc) {
        auto& Side = *static_cast<TMosquittoSide*>(Self);
        Side.FConnected = false;
        Side.FPublisher->Disconnected();
        if (Rc != 0 && Side.FAccepted && !Side.FStopping)
            Log(TLogLevel::Warning, "lost the broker at " + Side.FAddress + "; trying again");
    }

    static void OnMessage(mosquitto*, void* Self, const mosquitto_message* Message) {
        static_cast<TMosquittoSide*>(Self)->Handle(Message);
    }

    void Handle(const mosquitto_message* Message) {
        const std::string Topic = Message->topic ? Message->topic : "";
        const auto Length = static_cast<std::size_t>(Message->payloadlen);
        // Refused by its length alone, before anything looks at the bytes.
        if (Length > MaxCommandPayload) {
            Log(TLogLevel::Warning, "ignored " + std::to_string(Length) + " bytes on " + Topic + ": more than " +
                                        std::to_string(MaxCommandPayload) + " bytes");
            return;
        }
        const std::string_view Payload(static_cast<const char*>(Message->payload), Length);
        if (Topic == FTopics.HomeAssistantStatus()) {
            // Many bridges hear the same birth: each answers after a pause of
            // its own, so the broker and Home Assistant do not get every
            // document at once. A retained "online" (at each connect) is no
            // birth: the connect sends everything anyway.
            if (Payload == PayloadOnline && !Message->retain) {
                static thread_local std::minstd_rand Random{std::random_device{}()};
                const std::chrono::milliseconds Pause(std::uniform_int_distribution<int>(100, 1500)(Random));
                Cancel(FRepublishTimer);
                FRepublishTimer = FLoop.At(TPollLoop::Clock::now() + Pause, [this] {
                    FRepublishTimer = 0;
                    FPublisher->DiscoveryAgain();
                });
            }
            return;
        }
        // Clearing a retained command is an empty retained message: nothing
        // to do, and nothing to complain about.
        if (Length == 0 && Message->retain) return;
        const auto Target = FTopics.ParseCommandTopic(Topic);
        if (!Target) {
            Log(TLogLevel::Warning,
                "ignored " + Printable(Payload) + " on " + Topic + ": no relay " + RelayRange() + " there");
            return;
        }
        // A retained command would run again at every connect.
        if (Message->retain) {
            Log(TLogLevel::Warning, "ignored the retained " + Printable(Payload) + " on " + Topic +
                                        " (commands are not retained; clear it with mosquitto_pub -r -n -t " + Topic +
                                        ")");
            return;
        }
        std::string Reason;
        const auto Command = Target->Entity->Command(Target->Relay, Payload, Reason);
        if (!Command) {
            Log(TLogLevel::Warning, "ignored " + Printable(Payload) + " on " + Topic + ": " + Reason);
            return;
        }
        const std::string What = Printable(Payload) + " on " + Topic;
        FHub.Submit(Target->Card, *Command, [What](const TCommandResult& Result) {
            if (const char* Word = MqttWordOf(Result.Outcome))
                Log(TLogLevel::Warning, What + " " + Word + ": " + Result.Error);
            else if (LogWanted(TLogLevel::Debug))
                Log(TLogLevel::Debug, What + ": done");
        });
    }

    TCardHub& FHub;
    TPollLoop& FLoop;
    const TMqttTopics FTopics;
    std::string FAddress;  // host:port, for the log
    std::unique_ptr<mosquitto, TClientDeleter> FClient;
    std::shared_ptr<TPublisher> FPublisher;
    int FSubscription = -1;
    std::string FHost;
    int FPort = 0;
    bool FHostNeedsLookup = false;
    // The connect call of a host name, while it runs; nothing else touches
    // the client meanwhile.
    std::thread FConnectThread;
    bool FConnectAgain = false;  // a new password came during it
    // False once the side is gone: a connect's posted result then does nothing.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
    // Read by other threads; the rest is the loop's thread's.
    std::atomic<bool> FConnected{false};
    int FPendingSubscriptions = 0;
    bool FInitialised = false;  // connected once: the next try is a reconnect
    bool FAccepted = false;     // this connection's CONNACK said yes
    bool FRefused = false;      // ... or no
    bool FWritableOnce = false;
    bool FStopping = false;
    int FSocket = -1;       // the one watched
    int FConnectError = 0;  // errno of a connect the library went on from
    int FWatch = 0, FMiscTimer = 0, FRetryTimer = 0, FRepublishTimer = 0;  // the loop's ids, 0 for none
    std::chrono::seconds FPause{1};
    // The password a SIGHUP read, for the next connect.
    std::string FUser, FPasswordFile, FPassword;
    bool FPasswordChanged = false;
};

}  // namespace

int MqttPort(const TMqttOptions& Options) {
    if (Options.Port > 0) return Options.Port;
    return Options.CaFile.empty() ? 1883 : 8883;
}

void CheckMqttOptions(const TMqttOptions& Options) { CheckedPassword(Options); }

std::unique_ptr<TMqttSide> StartMqtt(TCardHub& Hub, TPollLoop& Loop, const TMqttOptions& Options) {
    return std::make_unique<TMosquittoSide>(Hub, Loop, Options);
}
