// The cards the bridge serves: one serial port each, held while the bridge
// runs, with the relay state tracked from what was sent (the card cannot be
// asked). One poll loop (TPollLoop) on the main thread owns every port, the
// hand-overs of the serial component, the watches for lost devices and the
// pulses; other threads reach it through Submit and a wake-up descriptor.
// The loop is the program's: its other parts add their descriptors to it.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "CardHub.h"
#include "CardWriter.h"
#include "PollLoop.h"
#include "PortMapping.h"
#include "RelayPulse.h"
#include "RelayRules.h"

struct TCardSetup {
    std::string Id;     // the name given, "com1".."com4", or from the path's name
    std::string Port;   // as given: "COM1" or a path
    std::string Label;  // "COM1".."COM4"; empty for a path
    std::string Device;
    TPortMapping Mapping;                          // where Device comes from (Number 0 for a path), for the hint
    std::array<std::string, RelayCount> Captions;  // UTF-8
    TRelayRules Rules;
    // The relays last known on (the state folder); what Restore and Keep use
    // at the first open.
    std::array<bool, RelayCount> LastOn{};
};

// A card whose port could not be opened at the start.
class TCardOpenError : public std::runtime_error {
public:
    TCardOpenError(const TCardSetup& Card, const std::string& Message, int Code)
        : std::runtime_error(Message), Card(Card), Code(Code) {}
    TCardSetup Card;
    int Code;  // the failure's system error code, -1 if none
};

class TCardService final : public TCardHub {
public:
    // A command waits at most this long behind a card's running and queued
    // pulses; longer is refused as Busy.
    static constexpr std::chrono::seconds LongestWait{10};
    static constexpr size_t LongestQueue = 32;

    explicit TCardService(std::vector<TCardSetup> Cards);
    ~TCardService() override;

    // Main thread: opens every card's port and sends "0". A device that is
    // not there (yet) leaves its card unavailable, said once in the log, and
    // is opened when it appears. Throws TCardOpenError for the first card
    // that fails otherwise, or whose device can never appear (the others
    // are closed again).
    void Open();
    // Main thread: serves until a stop signal arrives on SignalFd (a
    // signalfd; SIGHUP calls OnReload instead), RequestStop is called or the
    // loop is stopped.
    // Then, also when serving failed (that failure is thrown after): the
    // queues are closed and what waits fails, held writes are cancelled,
    // running pulses end with their way back, the ports close.
    void Run(int SignalFd);
    // Any thread.
    void RequestStop();
    // The signal that ended Run, 0 for none.
    int StopSignal() const { return FStopSignal; }
    // Main thread (from OnReload): new captions for the cards of the same id.
    void SetCaptions(const std::vector<TCardSetup>& Setups);

    // Called on the main thread for SIGHUP.
    std::function<void()> OnReload;

    // The loop Run turns: made with the service (it takes the serial
    // component's hand-overs from then on), for the program's other
    // descriptors and timers. Main thread, but for Post and Stop.
    TPollLoop& Loop() { return FLoop; }

    std::vector<TCardState> Cards() const override;
    void Submit(const std::string& CardId, const TCardCommand& Command, TCommandDone Done) override;
    std::vector<TReceivedLine> Received(const std::string& CardId, uint64_t After) const override;
    int Subscribe(std::function<void(const TCardEvent&)> Listener) override;
    void Unsubscribe(int Id) override;

private:
    struct TCard;
    struct TQueued {
        TCardCommand Command;
        TCommandDone Done;
        bool AutoOff = false;      // a pulse only by the relay's --auto-off (not in QueuedPulses)
        bool Interlocked = false;  // the others of its interlock groups are off
    };
    enum class TReady { Run, Hold, Finished };

    TCard* Find(const std::string& Id) const;
    TCardState StateOf(const TCard& Card) const;  // with FMutex held
    void Emit(const TCardEvent& Event);
    void EmitState(TCard& Card, TCardEvent::TKind Kind);

    bool OpenCard(TCard& Card);  // throws the port's exception
    void StartWrite(TCard& Card, std::string Bytes, bool Cancellable, std::function<void(std::exception_ptr)> Then,
                    std::function<void()> Failed = {});
    void TakeWrites();
    void WriteFailed(TCard& Card, std::exception_ptr Failure, const TCommandDone& Done);
    void Serve(int SignalFd);
    // Runs Process at the end of the loop's turn under way, once.
    void ProcessAfterTurn();
    // What a turn of the loop may have made due: ended writes, lost
    // devices, returned devices, retries, pulses' ends and the queues.
    void Process();
    // The loop's watches of the devices that went and its timer at the
    // cards' next deadline, as the cards now need them.
    void ArmCards();
    void DisarmCards();
    void Shutdown();
    enum class TPulseEnd { Due, Stop, Off };
    void ClosePort(TCard& Card);
    void MarkLost(TCard& Card, const std::string& Why);
    void HandleLost();
    void CheckPortsAfterFailure(const std::string& Message);
    void TryReopen(TCard& Card);
    void ReadCard(TCard& Card);
    void RunQueues();
    TReady ApplyRules(TCard& Card, TQueued& Job);
    void Execute(TCard& Card, TQueued& Job);
    void FinishPulse(TCard& Card, TPulseEnd Why);

    TPollLoop FLoop;
    bool FServing = false;
    bool FProcessQueued = false;
    int FCardTimer = 0;                                                 // the loop's timer, 0 for none
    std::optional<std::chrono::steady_clock::time_point> FCardTimerAt;  // when it fires

    std::vector<std::unique_ptr<TCard>> FCards;
    mutable std::mutex FMutex;  // Available, relays, received lines, queues

    std::mutex FListenerMutex;  // held while listeners run
    std::map<int, std::function<void(const TCardEvent&)>> FListeners;
    int FNextListener = 1;

    int FCommandFd = -1;                          // commands queued, writes ended, stop requested
    std::atomic<bool> FCommandsSignalled{false};  // FCommandFd set for a command, not taken yet
    int FCancelFd = -1;                           // readable from the stop on: ends held writes
    std::atomic<bool> FStopping{false};
    bool FClosed = false;  // under FMutex: the queues take nothing more
    int FStopSignal = 0;
};
