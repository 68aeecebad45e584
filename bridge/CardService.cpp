/*
 * Drives serial relay cards from one main-thread loop. Open marks the calling thread as the main
 * thread, installs the wake-up and monitor-thread failure hooks, and opens every card. Submit can
 * be called from any thread: it checks a command, appends it to the card's queue under FMutex and
 * signals the loop. Run polls the wake-up, command and stop descriptors and each card's device
 * watch, then finishes due pulses, reopens returned devices and works through the queues. Port
 * failures only mark a card lost; HandleLost closes it on the loop, fails its jobs and watches for
 * the device to return, and every state change reaches listeners through Emit.
 */
#include "CardService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "CardLine.h"
#include "DeviceWatch.h"
#include "PortHints.h"
#include "Text.h"
#include "comms/Comms.h"

namespace {

using Clock = std::chrono::steady_clock;

// After a failed reopen of a device that is there (busy, no rights yet), the
// next try comes after this.
constexpr std::chrono::seconds RetryAfter{5};

// Adds one to the eventfd counter so a poll on it reports POLLIN; several signals before a drain
// merge into one wake-up.
void Signal(int Fd) {
    const uint64_t One = 1;
    (void)!::write(Fd, &One, sizeof One);
}

// One read returns the whole counter and resets it to zero; being non-blocking, a read on a zero
// counter fails instead of waiting.
void Drain(int Fd) {
    uint64_t Count;
    (void)!::read(Fd, &Count, sizeof Count);
}

// Device and inode of a device node, so a path that now names a different node than the one opened
// counts as moved.
struct TIdentity {
    dev_t Dev = 0;
    ino_t Ino = 0;
};

// nullopt when stat fails, such as when the path no longer exists.
std::optional<TIdentity> IdentityOf(const std::string& Path) {
    struct stat S {};
    if (::stat(Path.c_str(), &S) != 0) return std::nullopt;
    return TIdentity{S.st_dev, S.st_ino};
}

std::string RelayWord(int N) { return "relay " + std::to_string(N); }

}  // namespace

// Fields above FMutex are touched only by the main thread; those below are read by Submit, Cards
// and Received on other threads and so stay under FMutex.
struct TCardService::TCard {
    TCardSetup Setup;

    // Main thread only.
    std::unique_ptr<TComPort> Port;
    std::optional<TIdentity> Opened;  // the device node the port holds
    bool LostPending = false;         // close at the next turn of the loop
    std::string LostWhy;
    TDeviceWatch Watch;
    // When TryReopen runs again after an open of a present device failed.
    std::optional<Clock::time_point> RetryAt;
    std::optional<Clock::time_point> HeldUntil;  // an interlock's wait
    // The running pulse; while set, RunQueues takes nothing more from this card's queue.
    std::optional<TRelayPulse> Pulse;
    int PulseRelay = 0;
    // When the pulse's way back is due, as returned by Begin; Run wakes for it.
    Clock::time_point PulseDue;
    TCommandDone PulseDone;

    // Under FMutex.
    int Opens = 0;  // how often the port was opened
    bool Available = false;
    std::array<bool, RelayCount> On{};
    TReceivedLines Lines;
    std::deque<TQueued> Queue;
    // Sum of the lengths of queued pulses not yet started; pulses made from door-opener rules are
    // never added, so Execute never subtracts them.
    std::chrono::milliseconds QueuedPulses{0};
    // End of the running pulse, added by Submit to the wait it reports.
    std::optional<Clock::time_point> PulseEnds;
};

// Raw stays valid for the callback because each TCard is kept in its own unique_ptr, so growing
// FCards does not move it.
TCardService::TCardService(std::vector<TCardSetup> Cards) {
    for (TCardSetup& Setup : Cards) {
        auto Card = std::make_unique<TCard>();
        Card->Setup = std::move(Setup);
        TCard* Raw = Card.get();
        Card->Watch.OnReturn = [this, Raw] { TryReopen(*Raw); };
        FCards.push_back(std::move(Card));
    }
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FCommandFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0 || FCommandFd < 0) throw std::runtime_error("eventfd: cannot make a wake-up descriptor");
}

// Ports closed and both hooks removed before the descriptors they signal are closed.
TCardService::~TCardService() {
    for (auto& Card : FCards) ClosePort(*Card);
    SetMainThreadWakeUp(nullptr);
    SetThreadExceptionHook(nullptr);
    ::close(FWakeFd);
    ::close(FCommandFd);
}

void TCardService::Say(const std::string& Text) const {
    if (Log)
        Log(Text);
    else
        std::fprintf(stderr, "rs232-relais-bridge: %s\n", Text.c_str());
}

// First card whose id SameCardId matches, or nullptr.
TCardService::TCard* TCardService::Find(const std::string& Id) const {
    for (const auto& Card : FCards)
        if (SameCardId(Card->Setup.Id, Id)) return Card.get();
    return nullptr;
}

// Reads Available and On, so the caller holds FMutex; relays are numbered 1 to RelayCount, index
// N-1 in Captions and On.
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

// An unknown card id gives an empty list rather than an error.
std::vector<TReceivedLine> TCardService::Received(const std::string& CardId, uint64_t After) const {
    const TCard* Card = Find(CardId);
    if (!Card) return {};
    std::lock_guard Lock(FMutex);
    return Card->Lines.After(After);
}

// Ids only count up, so an id that was unsubscribed is not handed out again.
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

// The state is copied under FMutex and emitted after the lock is gone, so listeners never run
// while FMutex is held.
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

// Rejections call Done at once on the caller's thread; accepted commands get Done later on the
// loop. Checks run in order: card, relay (not for all-off), pulse length, stopping, availability,
// then queue limits.
void TCardService::Submit(const std::string& CardId, const TCardCommand& Command, TCommandDone Done) {
    auto Fail = [&](TCommandOutcome Outcome, std::string Message) { Done({Outcome, std::move(Message)}); };
    TCard* Card = Find(CardId);
    if (!Card) return Fail(TCommandOutcome::UnknownCard, "no card \"" + CardId + "\"");
    if (Command.Kind != TCardCommand::TKind::AllOff && (Command.Relay < 1 || Command.Relay > RelayCount))
        return Fail(TCommandOutcome::BadInput,
                    "no relay " + std::to_string(Command.Relay) + ": the card has relays 1 to 5");
    if (Command.Kind == TCardCommand::TKind::Pulse && (Command.Length < MinPulse || Command.Length > MaxPulse))
        return Fail(TCommandOutcome::BadInput, "a pulse lasts 10 ms to 1 h (3600000 ms)");
    if (FStopping) return Fail(TCommandOutcome::Stopping, "the bridge is stopping");
    {
        std::unique_lock Lock(FMutex);
        if (!Card->Available) {
            Lock.unlock();
            return Fail(TCommandOutcome::Unavailable,
                        "device lost: " + Card->Setup.Device + " is not there; waiting for it to return");
        }
        // Example: 2000 ms of queued pulses and a running pulse that ends in 1500.2 ms give Wait =
        // 2000 + 1501 = 3501 ms; if that exceeds LongestWait the message says (3501 + 999) / 1000
        // = 4 s.
        auto Wait = Card->QueuedPulses;
        if (Card->PulseEnds) Wait += std::chrono::ceil<std::chrono::milliseconds>(*Card->PulseEnds - Clock::now());
        if (Card->Queue.size() >= LongestQueue || Wait > LongestWait) {
            Lock.unlock();
            // Unlocked before Done so a callback that calls back into the service does not meet
            // FMutex held.
            return Fail(TCommandOutcome::Busy, "card busy: " + std::to_string((Wait.count() + 999) / 1000) +
                                                   " s of pulses to go; try again later");
        }
        // Only pulses add to the wait; other commands count toward the queue length alone.
        if (Command.Kind == TCardCommand::TKind::Pulse) Card->QueuedPulses += Command.Length;
        Card->Queue.push_back({Command, std::move(Done)});
    }
    // Signalled after the lock is released, so the woken loop can take the job straight away.
    Signal(FCommandFd);
}

// Run sees FStopping at the top of its next turn; the signal makes sure it is not asleep in poll.
void TCardService::RequestStop() {
    FStopping = true;
    Signal(FCommandFd);
}

// A closed port throws like a failed write, so every caller handles both as a lost device.
void TCardService::Write(TCard& Card, const std::string& Bytes) {
    if (!Card.Port) throw EWriteError("Unable to write to port: the device is gone");
    Card.Port->SendText(Bytes);
}

// Opens the port, records the node it holds, sends the power-on commands, and only then marks the
// card available under FMutex, so Submit accepts work for it only once the port is ready. Failure
// comes as an exception; true is always returned otherwise.
bool TCardService::OpenCard(TCard& Card) {
    auto Port = std::make_unique<TComPort>(nullptr);
    SetControlWindowLine(*Port, Card.Setup.Device);
    TCard* Raw = &Card;
    Port->OnRxChar = [this, Raw](TObject*, int32_t) { ReadCard(*Raw); };
    Port->Open();
    Card.Port = std::move(Port);
    // Taken right after the open, so CheckPortsAfterFailure compares against the node this port
    // holds.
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
        // Example: Last {1,1,0,1,0}, relay 2 with partner 1, relay 4 a door opener: relay 2 drops
        // since 1 comes first, 4 drops, Again is {1}.
        if (Rules.AutoOff[size_t(N - 1)]) On = false;
        for (const int Other : Rules.Partners[size_t(N - 1)])
            if (Other < N && Last[size_t(Other - 1)]) On = false;
        if (On) Again.push_back(N);
    }
    // Keep sends nothing; Off sends only all off; Restore sends all off then switches Again on in
    // one command.
    if (Rules.PowerOn != TPowerOn::Keep) Card.Port->SendText(AllOffCommand);
    if (Rules.PowerOn == TPowerOn::Restore && !Again.empty()) Card.Port->SendText(RelayCommand(Again));
    {
        std::lock_guard Lock(FMutex);
        ++Card.Opens;
        Card.Available = true;
        // With Keep the filtered Last is taken as the card's state even though nothing was sent.
        Card.On = Rules.PowerOn == TPowerOn::Off ? std::array<bool, RelayCount>{} : Last;
        Card.Lines.BreakLine();
    }
    return true;
}

// The receive handler is cleared first so no ReadCard runs against a closing port; Available is
// left alone here and changed by HandleLost.
void TCardService::ClosePort(TCard& Card) {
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

// If any card fails to open, every port opened so far is closed and the failure is rethrown with
// the card's setup and, when the exception carries one, its error code.
void TCardService::Open() {
    SetMainThread();
    SetMainThreadWakeUp([Fd = FWakeFd] { Signal(Fd); });
    // The monitor threads report a lost device or a failed read this way; the
    // report does not say which port, so every open port is looked at.
    SetThreadExceptionHook([this](std::exception_ptr E) {
        std::string Message = "unknown failure";
        try {
            std::rethrow_exception(E);
        } catch (const std::exception& Failure) {
            Message = Failure.what();
        } catch (...) {}
        CheckPortsAfterFailure(Message);
    });
    for (auto& Card : FCards) {
        try {
            OpenCard(*Card);
        } catch (const std::exception& E) {
            ClosePort(*Card);
            for (auto& Other : FCards) ClosePort(*Other);
            const auto* Failure = dynamic_cast<const Exception*>(&E);
            throw TCardOpenError(Card->Setup, E.what(), Failure ? Failure->ErrorCode() : Exception::NoErrorCode);
        }
    }
}

// A card counts as lost when its handle reports hang-up or error in a zero-timeout poll, or its
// path is gone or now names another node. With one open port and no such sign, that port must be
// the one that failed.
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
        Say("a port failed (" + Message + "), but every device is still there");
}

// Only flags the card, since this runs on monitor threads and inside the port's callbacks; a
// second report keeps the first reason, and a card without a port is ignored.
void TCardService::MarkLost(TCard& Card, const std::string& Why) {
    if (Card.LostPending || !Card.Port) return;
    Card.LostPending = true;
    Card.LostWhy = Why;
}

// Closes the port, then takes the queue and marks the card unavailable in one locked step so
// Submit stops accepting; callbacks run after the lock. Unless stopping, the watch then waits for
// the device to return.
void TCardService::HandleLost() {
    for (auto& Owned : FCards) {
        TCard& Card = *Owned;
        if (!Card.LostPending) continue;
        Card.LostPending = false;
        ClosePort(Card);
        std::deque<TQueued> Failed;
        {
            std::lock_guard Lock(FMutex);
            Card.Available = false;
            Failed.swap(Card.Queue);
            Card.QueuedPulses = {};
            Card.PulseEnds.reset();
        }
        Say(Card.Setup.Id + " (" + Card.Setup.Device + "): device lost (" + Card.LostWhy +
            "); waiting for it to return");
        const std::string Message = "device lost: " + Card.Setup.Device + " went away";
        if (Card.Pulse) {
            // The way back cannot be sent; the "0" after the return switches
            // the relay off.
            Card.Pulse.reset();
            if (auto Done = std::move(Card.PulseDone))
                Done({TCommandOutcome::Unavailable, Message + " during the pulse; all relays go off when it returns"});
        }
        for (TQueued& Job : Failed) Job.Done({TCommandOutcome::Unavailable, Message});
        EmitState(Card, TCardEvent::TKind::Availability);
        if (!FStopping) Card.Watch.Watch(Card.Setup.Device);
    }
}

// Reached from the watch's return callback or the retry timer; RetryAt is cleared first so a
// success leaves no timer behind.
void TCardService::TryReopen(TCard& Card) {
    Card.RetryAt.reset();
    if (Card.Port || FStopping) return;
    try {
        OpenCard(Card);
    } catch (const std::exception& E) {
        ClosePort(Card);
        Say(Card.Setup.Id + " (" + Card.Setup.Device + "): back, but cannot be opened: " + E.what() + "; trying again");
        // A present but unopenable device is retried both on the next watch report and after
        // RetryAfter, whichever comes first.
        Card.Watch.Watch(Card.Setup.Device);
        Card.RetryAt = Clock::now() + RetryAfter;
        return;
    }
    Say(Card.Setup.Id + " (" + Card.Setup.Device + "): device back, all relays off");
    EmitState(Card, TCardEvent::TKind::Availability);
}

// Example with Chunk 1024: a read giving 1024 bytes reads again, one giving 300 stops. Lines are
// split under FMutex and emitted once the loop ends, outside it.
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

// Returns Run, Hold (job goes back to the front until HeldUntil) or Finished (Done already
// called). Only commands that switch a relay on are touched. Example: relay 2 with partner 1 on
// and a 500 ms wait: relay 1 is sent off and the job held 500 ms; on the second pass Interlocked
// is set, so it runs.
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
    // A toggle or pulse of an off relay, or a set to on; a relay already on passes through
    // unchanged.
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
    // A motor's other direction off first, and a pause for it to stop.
    try {
        // The relay command flips the relays it names, so sending it for partners tracked as on
        // switches them off.
        Write(Card, RelayCommand(Off));
    } catch (const std::exception& E) {
        MarkLost(Card, E.what());
        Job.Done({TCommandOutcome::Unavailable, std::string("device lost: ") + E.what()});
        return TReady::Finished;
    }
    {
        std::lock_guard Lock(FMutex);
        for (const int Other : Off) Card.On[size_t(Other - 1)] = false;
    }
    EmitState(Card, TCardEvent::TKind::Relays);
    if (Rules.InterlockWait.count() == 0) return TReady::Run;
    Card.HeldUntil = Clock::now() + Rules.InterlockWait;
    return TReady::Hold;
}

// A toggle flips the tracked state; a set writes only when the tracked state differs; a pulse
// hands Done to the card, and FinishPulse reports it. All other commands call Done here.
void TCardService::Execute(TCard& Card, TQueued& Job) {
    const TCardCommand& Command = Job.Command;
    const size_t Index = size_t(Command.Relay - 1);
    try {
        bool Changed = false;
        switch (Command.Kind) {
            case TCardCommand::TKind::Toggle:
                Write(Card, RelayCommand({Command.Relay}));
                Changed = true;
                break;
            case TCardCommand::TKind::Set: {
                bool Now;
                {
                    std::lock_guard Lock(FMutex);
                    Now = Card.On[Index];
                }
                if (Now != Command.On) {
                    Write(Card, RelayCommand({Command.Relay}));
                    Changed = true;
                }
                break;
            }
            case TCardCommand::TKind::AllOff:
                Write(Card, AllOffCommand);
                break;
            case TCardCommand::TKind::Pulse: {
                Card.Pulse.emplace(std::vector<int>{Command.Relay}, Command.Length);
                Card.PulseRelay = Command.Relay;
                Card.PulseDone = std::move(Job.Done);
                try {
                    Card.PulseDue = Card.Pulse->Begin([&](const std::string& B) { Write(Card, B); });
                } catch (...) {
                    Card.Pulse.reset();
                    Job.Done = std::move(Card.PulseDone);
                    throw;
                }
                Changed = true;
                break;
            }
        }
        {
            std::lock_guard Lock(FMutex);
            if (Command.Kind == TCardCommand::TKind::AllOff)
                Card.On = {};
            else if (Changed)
                Card.On[Index] = !Card.On[Index];
            if (Command.Kind == TCardCommand::TKind::Pulse) {
                // Door-opener pulses were never counted by Submit.
                if (!Job.AutoOff) Card.QueuedPulses -= Command.Length;
                Card.PulseEnds = Card.PulseDue;
            }
        }
        if (Changed || Command.Kind == TCardCommand::TKind::AllOff) EmitState(Card, TCardEvent::TKind::Relays);
        if (Command.Kind != TCardCommand::TKind::Pulse) Job.Done({});
    } catch (const std::exception& E) {
        if (Command.Kind == TCardCommand::TKind::Pulse && !Job.AutoOff) {
            std::lock_guard Lock(FMutex);
            Card.QueuedPulses -= Command.Length;
        }
        MarkLost(Card, E.what());
        Job.Done({TCommandOutcome::Unavailable, std::string("device lost: ") + E.what()});
    }
}

// Sends the way back and flips the tracked relay again. Done is called last, after Pulse and
// PulseEnds are reset, so a callback sees the card free; on a failed write it is told the relay
// may still be on.
void TCardService::FinishPulse(TCard& Card) {
    if (!Card.Pulse) return;
    TCommandResult Result;
    try {
        Card.Pulse->Finish([&](const std::string& B) { Write(Card, B); });
        std::lock_guard Lock(FMutex);
        Card.On[size_t(Card.PulseRelay - 1)] = !Card.On[size_t(Card.PulseRelay - 1)];
    } catch (const std::exception& E) {
        MarkLost(Card, E.what());
        Result = {TCommandOutcome::Unavailable, "the way back of the pulse was not sent (" + std::string(E.what()) +
                                                    "); " + RelayWord(Card.PulseRelay) + " may still be on"};
    }
    Card.Pulse.reset();
    {
        std::lock_guard Lock(FMutex);
        Card.PulseEnds.reset();
    }
    if (Result.Ok()) EmitState(Card, TCardEvent::TKind::Relays);
    if (auto Done = std::move(Card.PulseDone)) Done(Result);
}

// A card's loop ends when a pulse starts, the card is lost or closed, the queue is empty, or a job
// is held.
void TCardService::RunQueues() {
    for (auto& Owned : FCards) {
        TCard& Card = *Owned;
        // A card's commands one after another: a running pulse holds back
        // what comes after it on the same card.
        if (Card.HeldUntil && Clock::now() < *Card.HeldUntil) continue;
        Card.HeldUntil.reset();
        while (!Card.Pulse && !Card.LostPending && Card.Port) {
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
            // A Finished job is dropped here, its Done already called by ApplyRules.
            if (Ready == TReady::Run) Execute(Card, Job);
        }
    }
}

void TCardService::Run(int StopFd) {
    std::vector<pollfd> Fds;
    while (!FStopping) {
        Fds.clear();
        Fds.push_back({FWakeFd, POLLIN, 0});
        Fds.push_back({FCommandFd, POLLIN, 0});
        Fds.push_back({StopFd, POLLIN, 0});
        const auto Now = Clock::now();
        std::optional<Clock::time_point> Next;
        auto Sooner = [&](Clock::time_point T) {
            if (!Next || T < *Next) Next = T;
        };
        for (auto& Card : FCards) {
            Fds.push_back({Card->Watch.Fd(), POLLIN, 0});
            // A negative timeout means the watch has no deadline; zero is handled right after the
            // poll.
            if (const int Ms = Card->Watch.TimeoutMs(); Ms >= 0) Sooner(Now + std::chrono::milliseconds(Ms));
            if (Card->RetryAt) Sooner(*Card->RetryAt);
            if (Card->Pulse) Sooner(Card->PulseDue);
            if (Card->HeldUntil) Sooner(*Card->HeldUntil);
        }
        int TimeoutMs = -1;
        if (Next) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(*Next - Now).count();
            TimeoutMs = int(std::clamp<int64_t>(Left, 0, 1 << 30));
        }
        // An interrupted poll just continues into the checks below.
        if (::poll(Fds.data(), Fds.size(), TimeoutMs) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        if (Fds[0].revents & POLLIN) {
            Drain(FWakeFd);
            CheckSynchronize();
        }
        if (Fds[1].revents & POLLIN) Drain(FCommandFd);
        if (Fds[2].revents & POLLIN) FStopping = true;
        HandleLost();
        const auto After = Clock::now();
        for (size_t I = 0; I < FCards.size(); ++I) {
            TCard& Card = *FCards[I];
            const int Ms = Card.Watch.TimeoutMs();
            if ((Fds[3 + I].revents & POLLIN) || Ms == 0) Card.Watch.Process();
            if (Card.RetryAt && After >= *Card.RetryAt) TryReopen(Card);
            if (Card.Pulse && After >= Card.PulseDue) FinishPulse(Card);
        }
        HandleLost();
        if (!FStopping) RunQueues();
        HandleLost();
    }

    // A door opener must not stay open: the ways back first, then the rest.
    for (auto& Card : FCards) FinishPulse(*Card);
    CheckSynchronize();
    HandleLost();
    for (auto& Card : FCards) {
        std::deque<TQueued> Failed;
        {
            std::lock_guard Lock(FMutex);
            Failed.swap(Card->Queue);
        }
        for (TQueued& Job : Failed) Job.Done({TCommandOutcome::Stopping, "the bridge is stopping"});
        Card->Watch.Stop();
        ClosePort(*Card);
    }
}
