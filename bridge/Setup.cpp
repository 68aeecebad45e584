/*
 * Builds the list of cards to serve from the options and the Init.txt. CardSetups finds the
 * settings file and loads it, or falls back to the built-in captions when the file is missing and
 * ports were given. It makes one TCardSetup per --port, or one for the file's ComPort when none
 * was given, with its id, device, mapping, default rules and captions. ApplyRules then applies the
 * per-card power-on, interlock and auto-off settings, looking up each card by id. Duplicate
 * devices, duplicate ids, unknown card ids and a repeated auto-off all stop it with a
 * TBridgeUsageError.
 */
#include "Setup.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "PortMapping.h"
#include "SettingText.h"
#include "SettingsStore.h"
#include "UserFolder.h"

namespace {

std::string SettingsFile(const TBridgeOptions& Options) {
    if (Options.User) {
        const std::string Folder = UserSettingsFolder();
        if (Folder.empty()) throw TBridgeUsageError{"--user: no per-user folder (HOME is not an absolute path)"};
        return Folder + "/Init.txt";
    }
    if (Options.Dir.empty()) return "Init.txt";
    // A folder that is not there is a typing error, not a folder without an
    // Init.txt (which gives the captions Relais1 .. Relais5).
    std::error_code Error;
    if (!std::filesystem::is_directory(Options.Dir, Error))
        throw TBridgeUsageError{"--dir: " + Options.Dir + " is not a folder"};
    return Options.Dir + "/Init.txt";
}

// ComPort as the control window reads it: exactly "1" to "4", else COM1.
int PortNumberOf(const TSettingsList& Settings) {
    // Example: "2" gives 2, while " 2", "02" or "5" fall back to 1.
    const std::string Value = Settings.ValueOf("ComPort");
    for (int N = 1; N <= 4; ++N)
        if (Value == std::to_string(N)) return N;
    return 1;
}

bool IsComName(const std::string& Port) { return Port.size() == 4 && Port.compare(0, 3, "COM") == 0; }

// Ids are compared with SameCardId. An unknown id fails with the list of known ids, so a typo in
// --interlock shows what exists.
TCardSetup& CardOf(std::vector<TCardSetup>& Cards, const std::string& Id, const std::string& Option) {
    for (TCardSetup& Card : Cards)
        if (SameCardId(Card.Id, Id)) return Card;
    std::string Known;
    for (const TCardSetup& Card : Cards) Known += (Known.empty() ? "" : ", ") + Card.Id;
    throw TBridgeUsageError{Option + ": no card \"" + Id + "\" (the cards: " + Known + ")"};
}

void ApplyRules(const TBridgeOptions& Options, std::vector<TCardSetup>& Cards) {
    for (const auto& [Id, Mode] : Options.CardPowerOn) CardOf(Cards, Id, "--power-on").Rules.PowerOn = Mode;
    for (const TInterlock& Group : Options.Interlocks) {
        TRelayRules& Rules = CardOf(Cards, Group.Card, "--interlock").Rules;
        // Each relay in a group gets every other relay of the group as a partner, with no repeats.
        // Example: group 1,2,3 gives relay 1 the partners 2 and 3. Two groups that share a relay
        // merge its partner lists.
        for (const int N : Group.Relays)
            for (const int Other : Group.Relays) {
                auto& Partners = Rules.Partners[size_t(N - 1)];
                if (Other != N && std::find(Partners.begin(), Partners.end(), Other) == Partners.end())
                    Partners.push_back(Other);
            }
    }
    for (const TAutoOff& Rule : Options.AutoOffs) {
        auto& Length = CardOf(Cards, Rule.Card, "--auto-off").Rules.AutoOff[size_t(Rule.Relay - 1)];
        // A length already set means an earlier --auto-off for the same card and relay.
        if (Length)
            throw TBridgeUsageError{"--auto-off: relay " + std::to_string(Rule.Relay) + " of " + Rule.Card +
                                    " is given twice"};
        Length = Rule.Length;
    }
}

}  // namespace

std::vector<TCardSetup> CardSetups(const TBridgeOptions& Options) {
    const std::string File = SettingsFile(Options);
    std::unique_ptr<TSettingsList> Settings;
    if (FileReadable(File)) {
        Settings = std::make_unique<TSettingsList>();
        try {
            Settings->LoadFile(File);
        } catch (const Exception& E) {
            throw TBridgeUsageError{E.Message()};
        }
    } else if (Options.Ports.empty()) {
        // A service should not switch whatever sits on the first serial
        // port because a file is missing.
        throw TBridgeUsageError{"Kann Datei " + File + " nicht öffnen: give --port, or --dir with an Init.txt"};
    }
    // Without a readable file, the built-in settings give the captions.
    const TSettingsList Captions = Settings ? *Settings : BuiltInSettings();

    std::vector<std::string> Ports = Options.Ports;
    // Reached only when the file was loaded, because a missing file with no --port already failed
    // above, so *Settings is valid.
    if (Ports.empty()) Ports.push_back(PortLabelOf(PortNumberOf(*Settings)));

    std::vector<TCardSetup> Cards;
    for (size_t I = 0; I < Ports.size(); ++I) {
        TCardSetup Card;
        Card.Port = Ports[I];
        const std::string Name = I < Options.PortNames.size() ? Options.PortNames[I] : "";
        if (IsComName(Card.Port)) {
            // IsComName has checked the length 4 and the "COM" prefix, and the digit at index 3 is
            // the port number.
            const int Number = Card.Port[3] - '0';
            Card.Label = Card.Port;
            Card.Id = Name.empty() ? "com" + std::to_string(Number) : Name;
            // Relative COMn= lines beside their Init.txt, as in the other programs.
            Card.Mapping =
                ResolvePort(Number, Settings.get(), File.substr(0, File.size() - std::string("Init.txt").size()));
            Card.Device = Card.Mapping.Device;
        } else {
            // From the path's name, never from the position: swapping two
            // lines must not swap what each id drives.
            Card.Id = Name.empty() ? CardIdOfPath(Card.Port) : Name;
            Card.Device = Card.Port;
            Card.Mapping = {0, Card.Device, TMappingSource::Default};
        }
        // Each new card is compared only with the cards before it, so every pair is checked
        // exactly once.
        for (const TCardSetup& Other : Cards) {
            if (Other.Device == Card.Device)
                throw TBridgeUsageError{Other.Port + " and " + Card.Port + " are the same device " + Card.Device};
            if (SameCardId(Other.Id, Card.Id))
                throw TBridgeUsageError{Other.Port + " and " + Card.Port + " both have the id " + Card.Id +
                                        ": name them (--port NAME=" + Card.Port + ")"};
        }
        Card.Rules.PowerOn = Options.PowerOn;
        Card.Rules.InterlockWait = Options.InterlockWait;
        // Every relay gets a caption, an empty one included, read from the file or from the
        // built-in settings.
        for (int N = 1; N <= RelayCount; ++N) {
            // As the control window shows them, an empty one included.
            Card.Captions[size_t(N - 1)] = SettingTextAsUtf8(Captions.ValueOf("Relais" + std::to_string(N)));
        }
        Cards.push_back(std::move(Card));
    }
    ApplyRules(Options, Cards);
    return Cards;
}
