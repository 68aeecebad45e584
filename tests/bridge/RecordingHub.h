// A card hub in memory for the HTTP side's tests: two cards, commands
// recorded and carried out at once (or failed with a chosen outcome),
// events sent when a test says. It stands in for the serial side only where
// a test looks at the HTTP side alone; the bridge's process tests run the
// real one against the simulated card.
#pragma once

#include <mutex>
#include <stdexcept>

#include "CardHub.h"

class TRecordingHub final : public TCardHub {
public:
    TRecordingHub() {
        for (const char* Id : {"com1", "card2"}) {
            TCardState Card;
            Card.Id = Id;
            Card.Port = Id;
            Card.Device = std::string("/dev/") + Id;
            Card.Available = true;
            for (int N = 1; N <= 5; ++N) Card.Relays.push_back({N, "Relais " + std::to_string(N), false});
            FCards.push_back(Card);
        }
    }

    std::vector<TCardState> Cards() const override {
        std::lock_guard Lock(FMutex);
        if (ListsBeforeFault == 0) throw std::runtime_error("cannot list the cards (as the test asked)");
        if (ListsBeforeFault > 0) --ListsBeforeFault;
        return FCards;
    }
    void Submit(const std::string& CardId, const TCardCommand& Command, TCommandDone Done) override {
        std::unique_lock Lock(FMutex);
        Commands.push_back(Describe(CardId, Command));
        if (Fail != TCommandOutcome::Done) {
            Lock.unlock();
            return Done({Fail, "refused as the test asked"});
        }
        for (TCardState& Card : FCards)
            if (Card.Id == CardId) {
                if (Command.Kind == TCardCommand::TKind::Toggle)
                    Card.Relays[size_t(Command.Relay - 1)].On = !Card.Relays[size_t(Command.Relay - 1)].On;
                if (Command.Kind == TCardCommand::TKind::Set) Card.Relays[size_t(Command.Relay - 1)].On = Command.On;
                if (Command.Kind == TCardCommand::TKind::AllOff)
                    for (TRelayState& R : Card.Relays) R.On = false;
            }
        Lock.unlock();
        Done({});
    }
    std::vector<TReceivedLine> Received(const std::string&, uint64_t After) const override {
        std::lock_guard Lock(FMutex);
        std::vector<TReceivedLine> Lines;
        for (const TReceivedLine& L : FLines)
            if (L.Seq > After) Lines.push_back(L);
        return Lines;
    }
    int Subscribe(std::function<void(const TCardEvent&)> Listener) override {
        std::lock_guard Lock(FListenerMutex);
        FListeners.emplace_back(++FNext, std::move(Listener));
        return FNext;
    }
    void Unsubscribe(int Id) override {
        std::lock_guard Lock(FListenerMutex);
        std::erase_if(FListeners, [&](const auto& L) { return L.first == Id; });
    }

    void AddLines(size_t Count, size_t Length) {
        std::lock_guard Lock(FMutex);
        for (size_t I = 0; I < Count; ++I) FLines.push_back({FLines.size() + 1, std::string(Length, 'x')});
    }
    void Emit(const TCardEvent& Event) {
        std::lock_guard Lock(FListenerMutex);
        for (auto& [Id, Listener] : FListeners) Listener(Event);
    }
    std::vector<std::string> TakeCommands() {
        std::lock_guard Lock(FMutex);
        return std::exchange(Commands, {});
    }

    TCommandOutcome Fail = TCommandOutcome::Done;
    // How many more times Cards() answers before it throws (a fault the
    // real service shows only when memory runs out); -1: always.
    mutable int ListsBeforeFault = -1;

private:
    static std::string Describe(const std::string& Card, const TCardCommand& C) {
        switch (C.Kind) {
            case TCardCommand::TKind::Toggle:
                return Card + " toggle " + std::to_string(C.Relay);
            case TCardCommand::TKind::Set:
                return Card + " set " + std::to_string(C.Relay) + (C.On ? " on" : " off");
            case TCardCommand::TKind::AllOff:
                return Card + " all-off";
            case TCardCommand::TKind::Pulse:
                return Card + " pulse " + std::to_string(C.Relay) + " " + std::to_string(C.Length.count());
        }
        return {};
    }

    mutable std::mutex FMutex, FListenerMutex;
    std::vector<TCardState> FCards;
    std::vector<TReceivedLine> FLines;
    std::vector<std::string> Commands;
    std::vector<std::pair<int, std::function<void(const TCardEvent&)>>> FListeners;
    int FNext = 0;
};
