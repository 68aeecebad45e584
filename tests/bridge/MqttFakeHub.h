// A card hub in the test itself, for the MQTT side alone: it keeps the
// commands it was given and carries them out on its state at once, and the
// test makes it send events (a card lost and back, a change from elsewhere).
#pragma once

#include <map>
#include <mutex>

#include "CardHub.h"

// One mutex guards the cards, the record and the listeners. Each path that calls out, through Done
// or a listener, releases it first, so a callback may call back into the hub without deadlocking
// on the non-recursive std::mutex.
class TFakeHub : public TCardHub {
public:
    explicit TFakeHub(std::vector<TCardState> Cards) : FCards(std::move(Cards)) {}

    // Id serves as both the card's id and its port. Relays 1 to 5 take captions in order, with an
    // empty caption past the list's end.
    static TCardState Card(const std::string& Id, std::vector<std::string> Captions = {}) {
        TCardState Card{Id, Id, "/tmp/" + Id, true, {}};
        for (int N = 1; N <= 5; ++N)
            Card.Relays.push_back({N, N <= int(Captions.size()) ? Captions[N - 1] : "", false});
        return Card;
    }

    std::vector<TCardState> Cards() const override {
        std::lock_guard Lock(FLock);
        return FCards;
    }

    // On an unknown or unavailable card, only Done is called with that outcome; nothing is
    // recorded or emitted. Any other command is recorded, applied, and followed by a Relays event
    // carrying a copy of the whole card, then an empty result. A pulse is recorded and still emits
    // the unchanged state. Relay uses at, so a number outside the card's relays throws after
    // recording.
    void Submit(const std::string& CardId, const TCardCommand& Command, TCommandDone Done) override {
        std::unique_lock Lock(FLock);
        TCardState* Card = Find(CardId);
        if (!Card) {
            Lock.unlock();
            return Done({TCommandOutcome::UnknownCard, "no card " + CardId});
        }
        if (!Card->Available) {
            Lock.unlock();
            return Done({TCommandOutcome::Unavailable, "the device of card " + CardId + " is lost"});
        }
        FSubmitted.push_back({CardId, Command});
        switch (Command.Kind) {
            case TCardCommand::TKind::Toggle:
                Relay(*Card, Command.Relay).On ^= true;
                break;
            case TCardCommand::TKind::Set:
                Relay(*Card, Command.Relay).On = Command.On;
                break;
            case TCardCommand::TKind::AllOff:
                for (TRelayState& R : Card->Relays) R.On = false;
                break;
            case TCardCommand::TKind::Pulse:
                break;  // there and back again: no change to tell
        }
        const TCardEvent Event{TCardEvent::TKind::Relays, CardId, *Card, {}};
        Lock.unlock();
        Emit(Event);
        Done({});
    }

    std::vector<TReceivedLine> Received(const std::string&, uint64_t) const override { return {}; }

    // Ids start at 1 and only grow, so an id is not handed out again after Unsubscribe.
    int Subscribe(std::function<void(const TCardEvent&)> Listener) override {
        std::lock_guard Lock(FLock);
        FListeners[++FNextId] = std::move(Listener);
        return FNextId;
    }
    void Unsubscribe(int Id) override {
        std::lock_guard Lock(FLock);
        FListeners.erase(Id);
    }

    // The test's hand on the card.
    void SetAvailable(const std::string& CardId, bool Available) {
        // This sends an Availability event, not a Relays event; when the card returns, it carries
        // the cleared relays.
        std::unique_lock Lock(FLock);
        TCardState& Card = *Find(CardId);
        Card.Available = Available;
        if (Available)
            for (TRelayState& R : Card.Relays) R.On = false;  // reopened: "0" sent
        const TCardEvent Event{TCardEvent::TKind::Availability, CardId, Card, {}};
        Lock.unlock();
        Emit(Event);
    }
    void Switch(const std::string& CardId, int N, bool On) {
        // Goes through Submit, so the change is also recorded in Submitted and does nothing on an
        // unknown or unavailable card.
        Submit(CardId, {TCardCommand::TKind::Set, N, On, {}}, [](const TCommandResult&) {});
    }

    std::vector<std::pair<std::string, TCardCommand>> Submitted() const {
        std::lock_guard Lock(FLock);
        return FSubmitted;
    }
    std::size_t Listeners() const {
        std::lock_guard Lock(FLock);
        return FListeners.size();
    }

private:
    TCardState* Find(const std::string& Id) {
        for (TCardState& C : FCards)
            if (C.Id == Id) return &C;
        return nullptr;
    }
    static TRelayState& Relay(TCardState& Card, int N) { return Card.Relays.at(N - 1); }
    // Listeners are copied under the lock and called outside it, so a listener may subscribe or
    // unsubscribe during delivery. One removed meanwhile can still get this event.
    void Emit(const TCardEvent& Event) {
        std::map<int, std::function<void(const TCardEvent&)>> Listeners;
        {
            std::lock_guard Lock(FLock);
            Listeners = FListeners;
        }
        for (auto& [Id, Listener] : Listeners) Listener(Event);
    }

    mutable std::mutex FLock;
    std::vector<TCardState> FCards;
    std::vector<std::pair<std::string, TCardCommand>> FSubmitted;
    std::map<int, std::function<void(const TCardEvent&)>> FListeners;
    int FNextId = 0;
};
