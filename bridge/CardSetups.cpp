/*
 * Builds one TCardSetup per port for a run. It checks the --dir folder, lets ChoosePorts map each
 * port to a device, and gives each card its id, label, captions and the run's default rules. Two
 * ports on the same device, or two cards with the same id, are refused. With no --port, only the
 * port of the first chosen device is used. The per-card options (--power-on, --interlock,
 * --auto-off) are applied last, once every id exists, so they can name any card.
 */
#include "CardSetups.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "PortChoice.h"
#include "SettingText.h"
#include "SettingsStore.h"

namespace {

// A folder that is not there is a typing error, not a folder without an
// Init.txt (which gives the captions Relais1 .. Relais5).
void CheckDir(const TBridgeOptions& Options) {
    // The error_code overload does not throw: a path it cannot examine also yields false and
    // counts as not a folder. An empty Dir is not checked.
    std::error_code Error;
    if (!Options.Dir.empty() && !std::filesystem::is_directory(Options.Dir, Error))
        throw TBridgeUsageError{"--dir: " + Options.Dir + " is not a folder"};
}

// Matches ids with SameCardId. With no match it throws and lists every id, e.g. `--interlock: no
// card "x" (the cards: com1, com3)`.
TCardSetup& CardOf(std::vector<TCardSetup>& Cards, const std::string& Id, const std::string& Option) {
    for (TCardSetup& Card : Cards)
        if (SameCardId(Card.Id, Id)) return Card;
    std::string Known;
    for (const TCardSetup& Card : Cards) Known += (Known.empty() ? "" : ", ") + Card.Id;
    throw TBridgeUsageError{Option + ": no card \"" + Id + "\" (the cards: " + Known + ")"};
}

// Per-card options override the run-wide defaults set in CardSetups. Each relay of an interlock
// group gets every other relay of the group as a partner once. For group {1,2,3}, relay 1 gets 2
// and 3, and relay 2 gets 1 and 3; the same group given again adds nothing.
void ApplyRules(const TBridgeOptions& Options, std::vector<TCardSetup>& Cards) {
    for (const auto& [Id, Mode] : Options.CardPowerOn) CardOf(Cards, Id, "--power-on").Rules.PowerOn = Mode;
    for (const TInterlock& Group : Options.Interlocks) {
        TRelayRules& Rules = CardOf(Cards, Group.Card, "--interlock").Rules;
        for (const int N : Group.Relays)
            for (const int Other : Group.Relays) {
                // Relays are numbered from 1, so relay N is at index N-1.
                auto& Partners = Rules.Partners[size_t(N - 1)];
                if (Other != N && std::find(Partners.begin(), Partners.end(), Other) == Partners.end())
                    Partners.push_back(Other);
            }
    }
    for (const TAutoOff& Rule : Options.AutoOffs) {
        auto& Length = CardOf(Cards, Rule.Card, "--auto-off").Rules.AutoOff[size_t(Rule.Relay - 1)];
        // A non-zero length means an earlier --auto-off already set this relay.
        if (Length)
            throw TBridgeUsageError{"--auto-off: relay " + std::to_string(Rule.Relay) + " of " + Rule.Card +
                                    " is given twice"};
        Length = Rule.Length;
    }
}

}  // namespace

std::vector<TCardSetup> CardSetups(const TBridgeOptions& Options) {
    CheckDir(Options);
    TPortChoice Choice;
    try {
        Choice = ChoosePorts({Options.Ports, Options.Dir, Options.User, true});
    } catch (const TPortChoiceError& E) {
        // Port choice errors reach the caller as usage errors, like every other fault in the call.
        throw TBridgeUsageError{E.Message};
    }
    // The settings that came with the port choice if there are any, otherwise the built-in ones.
    const TSettingsList Captions = Choice.Settings ? *Choice.Settings : BuiltInSettings();
    std::vector<std::string> Ports = Options.Ports;
    // No --port given: the single port is that of the first chosen device.
    if (Ports.empty()) Ports.push_back(PortLabelOf(Choice.Devices.front().Number));

    std::vector<TCardSetup> Cards;
    for (size_t I = 0; I < Ports.size(); ++I) {
        TCardSetup Card;
        Card.Port = Ports[I];
        const std::string Name = I < Options.PortNames.size() ? Options.PortNames[I] : "";
        Card.Mapping = Choice.Devices[I];
        Card.Device = Card.Mapping.Device;
        // A non-zero Number is a COMn mapping. The default id then comes from the number (Number 3
        // gives "com3"), and the label is the port as written.
        if (Card.Mapping.Number) {
            Card.Label = Card.Port;
            Card.Id = Name.empty() ? "com" + std::to_string(Card.Mapping.Number) : Name;
        } else {
            // From the path's name, never from the position: swapping two
            // lines must not swap what each id drives.
            Card.Id = Name.empty() ? CardIdOfPath(Card.Port) : Name;
        }
        // Each new card is checked against the ones before it, so every pair of cards is compared
        // once.
        for (const TCardSetup& Other : Cards) {
            if (Other.Device == Card.Device)
                throw TBridgeUsageError{Other.Port + " and " + Card.Port + " are the same device " + Card.Device};
            if (SameCardId(Other.Id, Card.Id))
                throw TBridgeUsageError{Other.Port + " and " + Card.Port + " both have the id " + Card.Id +
                                        ": name them (--port NAME=" + Card.Port + ")"};
        }
        // Run-wide defaults first; ApplyRules later overrides them for the cards named in the
        // options.
        Card.Rules.PowerOn = Options.PowerOn;
        Card.Rules.InterlockWait = Options.InterlockWait;
        for (int N = 1; N <= RelayCount; ++N) {
            // As the control window shows them, an empty one included.
            Card.Captions[size_t(N - 1)] = SettingTextAsUtf8(Captions.ValueOf("Relais" + std::to_string(N)));
        }
        Cards.push_back(std::move(Card));
    }
    ApplyRules(Options, Cards);
    return Cards;
}
