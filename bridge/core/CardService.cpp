#include "CardService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "CardLine.h"
#include "DeviceWatch.h"
#include "Log.h"
#include "PortHints.h"
#include "ReceivedLines.h"
#include "WayBackGuard.h"
#include "comms/Comms.h"

namespace {

// The service whose loop this thread turns, if any.
thread_local const TCardService* ServingOnThisThread = nullptr;

using Clock = std::chrono::steady_clock;

// After a failed reopen of a device that is there (busy, no rights yet), the
// next try comes after this.
constexpr std::chrono::seconds RetryAfter{5};

void Signal(int Fd) {
    const uint64_t One = 1;
    (void)!::write(Fd, &One, sizeof One);
}

void Drain(int Fd) {
    uint64_t Count;
    (void)!::read(Fd, &Count, sizeof Count);
}

struct TIdentity {
    dev_t Dev = 0;
    ino_t Ino = 0;
};

std::optional<TIdentity> IdentityOf(const std::string& Path) {
    struct stat S {};
    if (::stat(Path.c_str(), &S) != 0) return std::nullopt;
    return TIdentity{S.st_dev, S.st_ino};
}

std::string RelayWord(int N) { return "relay " + std::to_string(N); }

// A stop waits this long for held writes and the ways back of pulses; each
// write ends by its own time-out long before.
constexpr std::chrono::seconds LongestStop{15};

int ErrorCodeOf(const std::exception_ptr& Failure) {
    try {
        std::rethrow_exception(Failure);
    } catch (const Exception& E) {
        return E.ErrorCode();
    } catch (...) {
        return Exception::NoErrorCode;
    }
}

std::string MessageOf(const std::exception_ptr& Failure) {
    try {
        std::rethrow_exception(Failure);
    } catch (const std::exception& E) {
        return E.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Under systemd's PrivateTmp=yes the service has a /tmp of its own: a link
// the user made in /tmp is not there for it.
bool HiddenByPrivateTmp(const std::string& Device) {
    const char* Invocation = std::getenv("INVOCATION_ID");
    if (!Invocation || !*Invocation) return false;
    return Device.rfind("/tmp/", 0) == 0 || Device.rfind("/var/tmp/", 0) == 0;
}

std::string MissingText(const TCardSetup& Setup) {
    const std::string Name = Setup.Id + " (" + Setup.Device + ")";
    if (HiddenByPrivateTmp(Setup.Device))
        return Name + ": the service cannot see " + Setup.Device.substr(0, Setup.Device.find('/', 1)) +
               " (it has one of its own, PrivateTmp=yes): put the device's link elsewhere, e.g. a udev rule's "
               "SYMLINK in /dev or /dev/serial/by-id; serving without this card until it appears";
    return Name + ": the device is not there (yet); serving without this card until it appears";
}

}  // namespace

struct TCardService::TCard {
    TCardSetup Setup;  // Captions under FMutex

    // Main thread only.
    std::unique_ptr<TComPort> Port;
    std::optional<TIdentity> Opened;  // the device node the port holds
    bool LostPending = false;         // close at the next turn of the loop
    std::string LostWhy;
    TDeviceWatch Watch;
    int WatchId = 0;  // the loop's watch of Watch.Fd(), 0 for none
    int WatchedFd = -1;
    bool WatchReady = false;  // Watch.Fd() was readable
    std::optional<Clock::time_point> RetryAt;
    std::optional<Clock::time_point> HeldUntil;  // an interlock's wait
    std::unique_ptr<TCardWriter> Writer;
    std::function<void(std::exception_ptr)> AfterWrite;
    std::optional<TRelayPulse> Pulse;
    int PulseRelay = 0;
    std::optional<Clock::time_point> PulseDue;  // set once the way there is out
    Clock::time_point PulseStarted;
    TCommandDone PulseDone;
    int PulseGuard = -1;

    // Under FMutex.
    int Opens = 0;  // how often the port was opened
    bool Available = false;
    std::array<bool, RelayCount> On{};
    TReceivedLines Lines;
    std::deque<TQueued> Queue;
    std::chrono::milliseconds QueuedPulses{0};
    std::optional<Clock::time_point> PulseEnds;
    int RunningPulse = 0;   // the relay of the pulse under way, 0 for none
    bool EndPulse = false;  // an off asked for the running pulse to end now
};

TCardService::TCardService(std::vector<TCardSetup> Cards) {
    FCommandFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FCancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FCommandFd < 0 || FCancelFd < 0) throw std::runtime_error("eventfd: cannot make a wake-up descriptor");
    for (TCardSetup& Setup : Cards) {
        auto Card = std::make_unique<TCard>();
        Card->Setup = std::move(Setup);
        TCard* Raw = Card.get();
        Card->Watch.OnReturn = [this, Raw] { TryReopen(*Raw); };
        Card->Writer = std::make_unique<TCardWriter>([Fd = FCommandFd] { Signal(Fd); });
        FCards.push_back(std::move(Card));
    }
}

TCardService::~TCardService() {
    for (auto& Card : FCards) ClosePort(*Card);
    FCards.clear();  // the writers end before their descriptor closes
    FLoop.OnThreadException = nullptr;
    ::close(FCommandFd);
    ::close(FCancelFd);
}

TCardService::TCard* TCardService::Find(const std::string& Id) const {
    for (const auto& Card : FCards)
        if (SameCardId(Card->Setup.Id, Id)) return Card.get();
    return nullptr;
}

TCardState TCardService::StateOf(const TCard& Card) const {
    TCardState State;
    State.Id = Card.Setup.Id;
    State.Port = Card.Setup.Port;
    State.Device = Card.Setup.Device;
    State.Available = Card.Available;
    for (int N = 1; N <= RelayCount; ++N)
        State.Relays.push_back({N, Card.Setup.Captions[size_t(N - 1)], Card.On[size_t(N - 1)]});
    return State;
}

std::vector<TCardState> TCardService::Cards() const {
    std::lock_guard Lock(FMutex);
    std::vector<TCardState> States;
    for (const auto& Card : FCards) States.push_back(StateOf(*Card));
    return States;
}

std::vector<TReceivedLine> TCardService::Received(const std::string& CardId, uint64_t After) const {
    const TCard* Card = Find(CardId);
    if (!Card) return {};
    std::lock_guard Lock(FMutex);
    return Card->Lines.After(After);
}

int TCardService::Subscribe(std::function<void(const TCardEvent&)> Listener) {
    std::lock_guard Lock(FListenerMutex);
    const int Id = FNextListener++;
    FListeners.emplace(Id, std::move(Listener));
    return Id;
}

void TCardService::Unsubscribe(int Id) {
    std::lock_guard Lock(FListenerMutex);
    FListeners.erase(Id);
}

void TCardService::Emit(const TCardEvent& Event) {
    // Held while they run: once Unsubscribe has returned, a listener is not
    // called any more.
    std::lock_guard Lock(FListenerMutex);
    for (const auto& [Id, Listener] : FListeners) Listener(Event);
}

void TCardService::EmitState(TCard& Card, TCardEvent::TKind Kind) {
    TCardEvent Event;
    Event.Kind = Kind;
    Event.CardId = Card.Setup.Id;
    {
        std::lock_guard Lock(FMutex);
        Event.State = StateOf(Card);
    }
    Emit(Event);
}

void TCardService::SetCaptions(const std::vector<TCardSetup>& Setups) {
    for (const TCardSetup& Setup : Setups) {
        TCard* Card = Find(Setup.Id);
        if (!Card) continue;
        {
            std::lock_guard Lock(FMutex);
            if (Card->Setup.Captions == Setup.Captions) continue;
            Card->Setup.Captions = Setup.Captions;
        }
        EmitState(*Card, TCardEvent::TKind::Relays);
    }
}

void TCardService::Submit(const std::string& CardId, const TCardCommand& Command, TCommandDone Done) {
    auto Fail = [&](TCommandOutcome Outcome, std::string Message) { Done({Outcome, std::move(Message)}); };
    TCard* Card = Find(CardId);
    if (!Card) return Fail(TCommandOutcome::UnknownCard, "no card \"" + CardId + "\"");
    if (auto Fault = CommandFault(Command)) return Fail(TCommandOutcome::Invalid, std::move(*Fault));
    // An off, or all off, ends the pulses of its relays: the one under way
    // at once (with its way back), those still queued are dropped.
    const bool AllOff = Command.Kind == TCardCommand::TKind::AllOff;
    const bool Off = AllOff || (Command.Kind == TCardCommand::TKind::Set && !Command.On);
    auto Affects = [&](int Relay) { return AllOff || Relay == Command.Relay; };
    std::deque<TQueued> Dropped;
    {
        std::unique_lock Lock(FMutex);
        // Checked under the lock the stop closes the queues with: nothing
        // is queued after the stop has failed what waits.
        if (FClosed) {
            Lock.unlock();
            return Fail(TCommandOutcome::Stopping, "the bridge is stopping");
        }
        if (!Card->Available) {
            Lock.unlock();
            return Fail(TCommandOutcome::Unavailable,
                        "device lost: " + Card->Setup.Device + " is not there; waiting for it to return");
        }
        if (Off) {
            for (auto It = Card->Queue.begin(); It != Card->Queue.end();) {
                if (It->Command.Kind == TCardCommand::TKind::Pulse && Affects(It->Command.Relay)) {
                    Card->QueuedPulses -= It->Command.Length;
                    Dropped.push_back(std::move(*It));
                    It = Card->Queue.erase(It);
                } else
                    ++It;
            }
            if (Card->RunningPulse && Affects(Card->RunningPulse)) Card->EndPulse = true;
        }
        auto Wait = Card->QueuedPulses;
        if (Card->PulseEnds && !Card->EndPulse)
            Wait += std::chrono::ceil<std::chrono::milliseconds>(*Card->PulseEnds - Clock::now());
        if (Card->Queue.size() >= LongestQueue || Wait > LongestWait) {
            Lock.unlock();
            for (TQueued& Job : Dropped)
                Job.Done({TCommandOutcome::EndedEarly, "the pulse was cancelled by an off before it began"});
            return Fail(TCommandOutcome::Busy, "card busy: " + std::to_string((Wait.count() + 999) / 1000) +
                                                   " s of pulses to go; try again later");
        }
        if (Command.Kind == TCardCommand::TKind::Pulse) Card->QueuedPulses += Command.Length;
        Card->Queue.push_back({Command, std::move(Done)});
    }
    for (TQueued& Job : Dropped)
        Job.Done({TCommandOutcome::EndedEarly, "the pulse was cancelled by an off before it began"});
    // From the loop's own thread (an MQTT command): carried out at the end
    // of this turn, without a wake-up of the loop by itself.
    if (ServingOnThisThread == this) return ProcessAfterTurn();
    // Once per wake-up of the loop: a command queued before the loop has
    // taken the last signal is seen by the same turn.
    if (!FCommandsSignalled.exchange(true)) Signal(FCommandFd);
}

void TCardService::RequestStop() {
    FStopping = true;
    FLoop.Stop();
}

void TCardService::StartWrite(TCard& Card, std::string Bytes, bool Cancellable,
                              std::function<void(std::exception_ptr)> Then, std::function<void()> Failed) {
    if (!Card.Port) {
        if (Failed) Failed();
        Then(std::make_exception_ptr(EWriteError("Unable to write to port: the device is gone")));
        return;
    }
    // A stop ends a held command at once; a way back is never cut off (it
    // ends by its own time-out).
    Card.Port->SetWriteCancel(Cancellable ? FCancelFd : -1);
    Card.AfterWrite = std::move(Then);
    if (!Card.Writer->Start(*Card.Port, std::move(Bytes), std::move(Failed))) return;
    // Ended at once, on this thread: no writer wakes the loop, so its
    // outcome is taken at the end of this turn (while serving) or in the
    // stop's next round.
    if (FServing)
        ProcessAfterTurn();
    else
        Signal(FCommandFd);
}

void TCardService::TakeWrites() {
    for (auto& Owned : FCards) {
        TCard& Card = *Owned;
        if (auto Outcome = Card.Writer->Take())
            if (auto Then = std::move(Card.AfterWrite)) Then(*Outcome);
    }
}

void TCardService::WriteFailed(TCard& Card, std::exception_ptr Failure, const TCommandDone& Done) {
    const int Code = ErrorCodeOf(Failure);
    const std::string Message = MessageOf(Failure);
    if (Code == ECANCELED) {
        Done({TCommandOutcome::Stopping,
              "the bridge is stopping: the command did not reach the card (" + Message + ")"});
        return;
    }
    if (Code != ETIMEDOUT) {
        MarkLost(Card, Message);
        Done({TCommandOutcome::Unavailable, "device lost: " + Message});
        return;
    }
    // Held by the line (a card that stopped reading, a handshake line), not
    // gone: the card stays, and the next command tries again. What waits
    // behind it would meet the same line.
    LogError(Card.Setup.Id + " (" + Card.Setup.Device + "): the card takes no bytes (" + Message +
             "); nothing was sent");
    const std::string Why = "the card takes no bytes: the write timed out (" + Message +
                            "); nothing was switched, try again once the card reads again";
    std::deque<TQueued> Failed;
    {
        std::lock_guard Lock(FMutex);
        Failed.swap(Card.Queue);
        Card.QueuedPulses = {};
    }
    Done({TCommandOutcome::Unavailable, Why});
    for (TQueued& Job : Failed) Job.Done({TCommandOutcome::Unavailable, Why});
}

bool TCardService::OpenCard(TCard& Card) {
    auto Port = std::make_unique<TComPort>(nullptr);
    SetControlWindowLine(*Port, Card.Setup.Device);
    TCard* Raw = &Card;
    Port->OnRxChar = [this, Raw](TObject*, int32_t) { ReadCard(*Raw); };
    Port->Open();
    Card.Port = std::move(Port);
    Card.Opened = IdentityOf(Card.Setup.Device);
    // The card cannot be asked: all off is the one state known for sure,
    // and the relays last on can be switched on from there. At the first
    // open the last known state is the saved one, later the tracked one.
    std::array<bool, RelayCount> Last;
    {
        std::lock_guard Lock(FMutex);
        Last = Card.Opens == 0 ? Card.Setup.LastOn : Card.On;
    }
    const TRelayRules& Rules = Card.Setup.Rules;
    std::vector<int> Again;
    for (int N = 1; N <= RelayCount; ++N) {
        // A door opener is never switched on by a start; of an interlock
        // group only the first that was on.
        bool& On = Last[size_t(N - 1)];
        if (Rules.AutoOff[size_t(N - 1)]) On = false;
        for (const int Other : Rules.Partners[size_t(N - 1)])
            if (Other < N && Last[size_t(Other - 1)]) On = false;
        if (On) Again.push_back(N);
    }
    if (Rules.PowerOn != TPowerOn::Keep) Card.Port->SendText(AllOffCommand);
    if (Rules.PowerOn == TPowerOn::Restore && !Again.empty()) Card.Port->SendText(RelayCommand(Again));
    {
        std::lock_guard Lock(FMutex);
        ++Card.Opens;
        Card.Available = true;
        Card.On = Rules.PowerOn == TPowerOn::Off ? std::array<bool, RelayCount>{} : Last;
        Card.Lines.BreakLine();
    }
    return true;
}

void TCardService::ClosePort(TCard& Card) {
    // The writer uses the port until its write has ended.
    if (auto Outcome = Card.Writer->WaitAndTake())
        if (auto Then = std::move(Card.AfterWrite)) Then(*Outcome);
    if (!Card.Port) return;
    Card.Port->OnRxChar = nullptr;
    try {
        Card.Port->Close();
    } catch (const std::exception&) {
        // A device that has gone cannot be closed cleanly; the handle is
        // released all the same.
    }
    Card.Port.reset();
    Card.Opened.reset();
}

void TCardService::Open() {
    SetMainThread();
    WayBackGuard::Install();
    // The monitor threads report a lost device or a failed read this way; the
    // report does not say which port, so every open port is looked at.
    FLoop.OnThreadException = [this](std::exception_ptr E) { CheckPortsAfterFailure(MessageOf(E)); };
    for (auto& Card : FCards) {
        int Code = Exception::NoErrorCode;
        std::string Message;
        try {
            OpenCard(*Card);
            continue;
        } catch (const std::exception& E) {
            ClosePort(*Card);
            const auto* Failure = dynamic_cast<const Exception*>(&E);
            Code = Failure ? Failure->ErrorCode() : Exception::NoErrorCode;
            Message = E.what();
        }
        if (Code == ENOENT) {
            // Plugged in later, or a card powered later: served once there.
            Card->Watch.Watch(Card->Setup.Device);
            if (Card->Watch.Watching()) {
                LogWarning(MissingText(Card->Setup));
                continue;
            }
        }
        for (auto& Other : FCards) ClosePort(*Other);
        throw TCardOpenError(Card->Setup, Message, Code);
    }
}

void TCardService::CheckPortsAfterFailure(const std::string& Message) {
    std::vector<TCard*> Open;
    for (auto& Card : FCards)
        if (Card->Port && !Card->LostPending) Open.push_back(Card.get());
    bool Found = false;
    for (TCard* Card : Open) {
        pollfd P{Card->Port->Handle(), POLLIN, 0};
        const bool HungUp = ::poll(&P, 1, 0) == 1 && (P.revents & (POLLHUP | POLLERR | POLLNVAL));
        const auto Now = IdentityOf(Card->Setup.Device);
        const bool Moved = !Now || !Card->Opened || Now->Dev != Card->Opened->Dev || Now->Ino != Card->Opened->Ino;
        if (HungUp || Moved) {
            MarkLost(*Card, Message);
            Found = true;
        }
    }
    if (!Found && Open.size() == 1)
        MarkLost(*Open[0], Message);
    else if (!Found)
        LogWarning("a port failed (" + Message + "), but every device is still there");
}

void TCardService::MarkLost(TCard& Card, const std::string& Why) {
    if (Card.LostPending || !Card.Port) return;
    Card.LostPending = true;
    Card.LostWhy = Why;
    // Also from a hand-over (a failed read, a thread's report).
    ProcessAfterTurn();
}

void TCardService::HandleLost() {
    for (auto& Owned : FCards) {
        TCard& Card = *Owned;
        // A write under way on a lost device fails soon; its outcome first.
        if (!Card.LostPending || Card.Writer->Busy()) continue;
        Card.LostPending = false;
        if (Card.Pulse) WayBackGuard::Disarm(std::exchange(Card.PulseGuard, -1));
        ClosePort(Card);
        std::deque<TQueued> Failed;
        {
            std::lock_guard Lock(FMutex);
            Card.Available = false;
            Failed.swap(Card.Queue);
            Card.QueuedPulses = {};
            Card.PulseEnds.reset();
            Card.RunningPulse = 0;
            Card.EndPulse = false;
        }
        LogWarning(Card.Setup.Id + " (" + Card.Setup.Device + "): device lost (" + Card.LostWhy +
                   "); waiting for it to return");
        const std::string Message = "device lost: " + Card.Setup.Device + " went away";
        if (Card.Pulse) {
            // The way back cannot be sent; the "0" after the return switches
            // the relay off.
            Card.Pulse.reset();
            Card.PulseDue.reset();
            if (auto Done = std::move(Card.PulseDone))
                Done({TCommandOutcome::Unavailable, Message + " during the pulse; all relays go off when it returns"});
        }
        for (TQueued& Job : Failed) Job.Done({TCommandOutcome::Unavailable, Message});
        EmitState(Card, TCardEvent::TKind::Availability);
        if (!FStopping) Card.Watch.Watch(Card.Setup.Device);
    }
}

void TCardService::TryReopen(TCard& Card) {
    Card.RetryAt.reset();
    if (Card.Port || FStopping) return;
    try {
        OpenCard(Card);
    } catch (const std::exception& E) {
        ClosePort(Card);
        LogError(Card.Setup.Id + " (" + Card.Setup.Device + "): there, but cannot be opened: " + E.what() +
                 "; trying again");
        Card.Watch.Watch(Card.Setup.Device);
        Card.RetryAt = Clock::now() + RetryAfter;
        return;
    }
    LogNotice(Card.Setup.Id + " (" + Card.Setup.Device + "): device there, all relays off");
    EmitState(Card, TCardEvent::TKind::Availability);
}

void TCardService::ReadCard(TCard& Card) {
    if (!Card.Port || Card.LostPending) return;
    // A report means "characters arrived", not "characters wait": read until
    // a read comes back short.
    constexpr int32_t Chunk = 1024;
    std::string Bytes;
    std::vector<TReceivedLine> Lines;
    try {
        do {
            Card.Port->ReceiveText(Bytes, Chunk);
            if (Bytes.empty()) break;
            std::lock_guard Lock(FMutex);
            for (TReceivedLine& Line : Card.Lines.Add(Bytes)) Lines.push_back(std::move(Line));
        } while (Bytes.size() == size_t(Chunk));
    } catch (const std::exception& E) {
        // Closed by the loop, not here: this runs inside the port's own
        // hand-over.
        MarkLost(Card, E.what());
    }
    for (TReceivedLine& Line : Lines) {
        TCardEvent Event;
        Event.Kind = TCardEvent::TKind::Received;
        Event.CardId = Card.Setup.Id;
        Event.Line = std::move(Line);
        Emit(Event);
    }
}

TCardService::TReady TCardService::ApplyRules(TCard& Card, TQueued& Job) {
    TCardCommand& Command = Job.Command;
    if (Command.Kind == TCardCommand::TKind::AllOff) return TReady::Run;
    const size_t Index = size_t(Command.Relay - 1);
    const TRelayRules& Rules = Card.Setup.Rules;
    std::array<bool, RelayCount> On;
    {
        std::lock_guard Lock(FMutex);
        On = Card.On;
    }
    const bool SwitchesOn = !On[Index] && (Command.Kind != TCardCommand::TKind::Set || Command.On);
    if (!SwitchesOn) return TReady::Run;
    // A door opener: its "on" is a pulse, so the state told is true again
    // when the pulse ends.
    if (Rules.AutoOff[Index] && Command.Kind != TCardCommand::TKind::Pulse) {
        Command.Kind = TCardCommand::TKind::Pulse;
        Command.Length = *Rules.AutoOff[Index];
        Job.AutoOff = true;
    }
    if (Job.Interlocked) return TReady::Run;
    Job.Interlocked = true;
    std::vector<int> Off;
    for (const int Other : Rules.Partners[Index])
        if (On[size_t(Other - 1)]) Off.push_back(Other);
    if (Off.empty()) return TReady::Run;
    // A motor's other direction off first, and a pause for it to stop. The
    // command waits at the head of its queue until the write has ended; a
    // failed write fails it with the rest of the queue (lost device, time-out
    // or stop), so nothing is switched on while the other may still be on.
    StartWrite(Card, RelayCommand(Off), true, [this, &Card, Off](std::exception_ptr F) {
        if (F) return WriteFailed(Card, F, [](const TCommandResult&) {});
        {
            std::lock_guard Lock(FMutex);
            for (const int Other : Off) Card.On[size_t(Other - 1)] = false;
        }
        EmitState(Card, TCardEvent::TKind::Relays);
    });
    if (Rules.InterlockWait.count() > 0) Card.HeldUntil = Clock::now() + Rules.InterlockWait;
    return TReady::Hold;
}

void TCardService::Execute(TCard& Card, TQueued& Job) {
    const TCardCommand Command = Job.Command;
    const size_t Index = size_t(Command.Relay - 1);
    TCommandDone Done = std::move(Job.Done);
    switch (Command.Kind) {
        case TCardCommand::TKind::Toggle:
        case TCardCommand::TKind::Set: {
            if (Command.Kind == TCardCommand::TKind::Set) {
                std::lock_guard Lock(FMutex);
                if (Card.On[Index] == Command.On) {
                    Done({});
                    return;
                }
            }
            StartWrite(Card, RelayCommand({Command.Relay}), true, [this, &Card, Index, Done](std::exception_ptr F) {
                if (F) return WriteFailed(Card, F, Done);
                {
                    std::lock_guard Lock(FMutex);
                    Card.On[Index] = !Card.On[Index];
                }
                EmitState(Card, TCardEvent::TKind::Relays);
                Done({});
            });
            return;
        }
        case TCardCommand::TKind::AllOff:
            StartWrite(Card, AllOffCommand, true, [this, &Card, Done](std::exception_ptr F) {
                if (F) return WriteFailed(Card, F, Done);
                {
                    std::lock_guard Lock(FMutex);
                    Card.On = {};
                }
                EmitState(Card, TCardEvent::TKind::Relays);
                Done({});
            });
            return;
        case TCardCommand::TKind::Pulse: {
            Card.Pulse.emplace(std::vector<int>{Command.Relay}, Command.Length);
            Card.PulseRelay = Command.Relay;
            Card.PulseDone = std::move(Done);
            std::string Bytes;
            // Owed from here on; the write goes out on the card's writer.
            Card.Pulse->Begin([&](const std::string& B) { Bytes = B; });
            {
                std::lock_guard Lock(FMutex);
                if (!Job.AutoOff) Card.QueuedPulses -= Command.Length;
                Card.RunningPulse = Command.Relay;
                Card.EndPulse = false;
                Card.PulseEnds = Clock::now() + Command.Length;
            }
            // Guarded from before the write: a process that dies while the
            // way there is under way or just out still sends the way back
            // (after it, also when the line holds both). A failed way there
            // was purged: then nothing is owed, disarmed on the writer's
            // thread at once.
            const int Guard = Card.Port ? WayBackGuard::Arm(Card.Port->Handle(), Bytes) : -1;
            Card.PulseGuard = Guard;
            auto Failed = [Guard] { WayBackGuard::Disarm(Guard); };
            StartWrite(
                Card, Bytes, true,
                [this, &Card, Index](std::exception_ptr F) {
                    if (F) {
                        Card.PulseGuard = -1;
                        // Nothing owed: the write that failed was purged.
                        Card.Pulse.reset();
                        {
                            std::lock_guard Lock(FMutex);
                            Card.PulseEnds.reset();
                            Card.RunningPulse = 0;
                            Card.EndPulse = false;
                        }
                        const TCommandDone Done = std::move(Card.PulseDone);
                        return WriteFailed(Card, F, Done);
                    }
                    Card.PulseStarted = Clock::now();
                    // Counted from the end of the write: a write held by the
                    // line does not shorten the pulse.
                    Card.PulseDue = Card.PulseStarted + Card.Pulse->Length();
                    {
                        std::lock_guard Lock(FMutex);
                        Card.On[Index] = !Card.On[Index];
                        Card.PulseEnds = Card.PulseDue;
                    }
                    EmitState(Card, TCardEvent::TKind::Relays);
                },
                Failed);
            return;
        }
    }
}

void TCardService::FinishPulse(TCard& Card, TPulseEnd Why) {
    if (!Card.Pulse || !Card.PulseDue || Card.Writer->Busy()) return;
    const auto Held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Card.PulseStarted);
    const auto Length = Card.Pulse->Length();
    std::string Bytes;
    Card.Pulse->Finish([&](const std::string& B) { Bytes = B; });
    const bool Mine = WayBackGuard::Disarm(std::exchange(Card.PulseGuard, -1));
    auto Then = [this, &Card, Why, Held, Length](std::exception_ptr F) {
        const int Relay = Card.PulseRelay;
        TCommandResult Result;
        if (F) {
            if (ErrorCodeOf(F) != ETIMEDOUT) MarkLost(Card, MessageOf(F));
            Result = {TCommandOutcome::Unavailable, "the way back of the pulse was not sent (" + MessageOf(F) + "); " +
                                                        RelayWord(Relay) + " may still be on"};
        } else {
            std::lock_guard Lock(FMutex);
            Card.On[size_t(Relay - 1)] = !Card.On[size_t(Relay - 1)];
        }
        const std::string Early = "the pulse ended early, after " + std::to_string(Held.count()) + " of " +
                                  std::to_string(Length.count()) + " ms: " + RelayWord(Relay) + " switched back";
        if (Result.Ok() && Why == TPulseEnd::Stop)
            Result = {TCommandOutcome::Stopping, "the bridge is stopping: " + Early};
        if (Result.Ok() && Why == TPulseEnd::Off) Result = {TCommandOutcome::EndedEarly, Early + " by an off"};
        Card.Pulse.reset();
        Card.PulseDue.reset();
        {
            std::lock_guard Lock(FMutex);
            Card.PulseEnds.reset();
            Card.RunningPulse = 0;
            Card.EndPulse = false;
        }
        if (!F) EmitState(Card, TCardEvent::TKind::Relays);
        if (auto Done = std::move(Card.PulseDone)) Done(Result);
    };
    if (!Mine) return Then(nullptr);  // a dying thread sends it
    StartWrite(Card, Bytes, false, Then);
}

void TCardService::RunQueues() {
    for (auto& Owned : FCards) {
        TCard& Card = *Owned;
        // A card's commands one after another: a running pulse holds back
        // what comes after it on the same card.
        if (Card.HeldUntil && Clock::now() < *Card.HeldUntil) continue;
        Card.HeldUntil.reset();

        while (!Card.Writer->Busy() && !Card.LostPending && Card.Port) {
            if (Card.Pulse) {
                bool End;
                {
                    std::lock_guard Lock(FMutex);
                    End = Card.EndPulse;
                }
                if (End) FinishPulse(Card, TPulseEnd::Off);
                break;
            }
            TQueued Job;
            {
                std::lock_guard Lock(FMutex);
                if (Card.Queue.empty()) break;
                Job = std::move(Card.Queue.front());
                Card.Queue.pop_front();
            }
            const TReady Ready = ApplyRules(Card, Job);
            if (Ready == TReady::Hold) {
                std::lock_guard Lock(FMutex);
                Card.Queue.push_front(std::move(Job));
                break;
            }
            if (Ready == TReady::Run) Execute(Card, Job);
        }
    }
}

void TCardService::Run(int SignalFd) {
    std::exception_ptr Failure;
    try {
        Serve(SignalFd);
    } catch (...) {
        // Whatever ended the loop, the stop below still runs: a door opener
        // must not stay open, a waiting client must get its answer.
        Failure = std::current_exception();
    }
    Shutdown();
    if (Failure) std::rethrow_exception(Failure);
}

void TCardService::Serve(int SignalFd) {
    const int Commands = FLoop.Watch(FCommandFd, POLLIN, [this](short) {
        // Taken, then cleared before the queues are looked at: a command
        // queued from here on signals again (cleared first, its signal
        // could be drained here with the flag left set).
        Drain(FCommandFd);
        FCommandsSignalled = false;
        ProcessAfterTurn();
    });
    const int Signals = FLoop.Watch(SignalFd, POLLIN, [this, SignalFd](short) {
        signalfd_siginfo Info{};
        while (::read(SignalFd, &Info, sizeof Info) == ssize_t(sizeof Info)) {
            if (Info.ssi_signo == SIGHUP && OnReload) {
                OnReload();
            } else {
                FStopSignal = int(Info.ssi_signo);
                FStopping = true;
                FLoop.Stop();
            }
        }
        ProcessAfterTurn();
    });
    // Also when a callback throws: nothing of the service stays on the loop.
    struct TOff {
        TCardService& Service;
        int Commands, Signals;
        ~TOff() {
            Service.FServing = false;
            ServingOnThisThread = nullptr;
            Service.DisarmCards();
            Service.FLoop.Unwatch(Commands);
            Service.FLoop.Unwatch(Signals);
        }
    } Off{*this, Commands, Signals};
    FServing = true;
    ServingOnThisThread = this;
    ArmCards();
    // A stop asked for before is not lost: Run ends at once then.
    if (FStopping) FLoop.Stop();
    FLoop.Run();
}

void TCardService::ProcessAfterTurn() {
    if (!FServing || FProcessQueued) return;
    FProcessQueued = true;
    FLoop.AfterTurn([this] {
        FProcessQueued = false;
        if (FServing) Process();
    });
}

void TCardService::Process() {
    TakeWrites();
    HandleLost();
    const auto Now = Clock::now();
    for (auto& Owned : FCards) {
        TCard& Card = *Owned;
        if (std::exchange(Card.WatchReady, false) || Card.Watch.TimeoutMs() == 0) Card.Watch.Process();
        if (Card.RetryAt && Now >= *Card.RetryAt) TryReopen(Card);
        if (Card.PulseDue && Now >= *Card.PulseDue) FinishPulse(Card, TPulseEnd::Due);
    }
    HandleLost();
    if (!FStopping) RunQueues();
    HandleLost();
    ArmCards();
}

void TCardService::ArmCards() {
    const auto Now = Clock::now();
    std::optional<Clock::time_point> Next;
    auto Sooner = [&](Clock::time_point T) {
        if (!Next || T < *Next) Next = T;
    };
    for (auto& Owned : FCards) {
        TCard& Card = *Owned;
        // A watch restarted may have a descriptor of its own.
        if (const int Fd = Card.Watch.Fd(); Fd != Card.WatchedFd) {
            if (Card.WatchId) FLoop.Unwatch(Card.WatchId);
            Card.WatchId = 0;
            Card.WatchedFd = Fd;
            if (Fd >= 0)
                Card.WatchId = FLoop.Watch(Fd, POLLIN, [this, &Card](short) {
                    Card.WatchReady = true;
                    ProcessAfterTurn();
                });
        }
        if (const int Ms = Card.Watch.TimeoutMs(); Ms >= 0) Sooner(Now + std::chrono::milliseconds(Ms));
        if (Card.RetryAt) Sooner(*Card.RetryAt);
        // Once the way there is out: its write's end wakes the loop.
        if (Card.PulseDue && !Card.Writer->Busy()) Sooner(*Card.PulseDue);
        if (Card.HeldUntil) Sooner(*Card.HeldUntil);
    }
    // The same deadline keeps its timer: most commands change none.
    if (FCardTimer && Next == FCardTimerAt) return;
    if (FCardTimer) FLoop.Cancel(FCardTimer);
    FCardTimer = 0;
    FCardTimerAt = Next;
    if (Next)
        FCardTimer = FLoop.At(*Next, [this] {
            FCardTimer = 0;
            ProcessAfterTurn();
        });
}

void TCardService::DisarmCards() {
    for (auto& Card : FCards) {
        if (Card->WatchId) FLoop.Unwatch(Card->WatchId);
        Card->WatchId = 0;
        Card->WatchedFd = -1;
        Card->WatchReady = false;
    }
    if (FCardTimer) FLoop.Cancel(FCardTimer);
    FCardTimer = 0;
}

void TCardService::Shutdown() {
    FStopping = true;
    // Closed under the lock Submit queues with; from here on every command
    // fails at once, and what waits fails here, in one place.
    {
        std::lock_guard Lock(FMutex);
        FClosed = true;
    }
    Signal(FCancelFd);  // a held command ends now
    for (auto& Card : FCards) {
        std::deque<TQueued> Failed;
        {
            std::lock_guard Lock(FMutex);
            Failed.swap(Card->Queue);
            Card->QueuedPulses = {};
        }
        for (TQueued& Job : Failed) Job.Done({TCommandOutcome::Stopping, "the bridge is stopping"});
    }
    // A door opener must not stay open: the ways back, each once the write
    // before it on its card has ended.
    const auto Until = Clock::now() + LongestStop;
    for (;;) {
        try {
            TakeWrites();
        } catch (...) {}
        bool Busy = false;
        for (auto& Card : FCards) {
            try {
                FinishPulse(*Card, TPulseEnd::Stop);
            } catch (...) {}
            Busy = Busy || Card->Writer->Busy();
        }
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - Clock::now()).count();
        if (!Busy || Left <= 0) break;
        pollfd P{FCommandFd, POLLIN, 0};
        if (::poll(&P, 1, int(Left)) > 0) Drain(FCommandFd);
    }
    try {
        CheckSynchronize();
        HandleLost();
    } catch (...) {}
    for (auto& Card : FCards) {
        Card->Watch.Stop();
        ClosePort(*Card);
        // A pulse whose way there never ended (cannot happen within the
        // bound, but an answer is owed all the same).
        if (auto Done = std::move(Card->PulseDone)) Done({TCommandOutcome::Stopping, "the bridge is stopping"});
        Card->Pulse.reset();
    }
}
