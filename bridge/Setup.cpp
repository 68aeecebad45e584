#include "Setup.h"

#include <memory>

#include "PortMapping.h"
#include "SettingsStore.h"
#include "Text.h"
#include "UserFolder.h"

namespace {

std::string SettingsFile(const TBridgeOptions& Options) {
    if (Options.User) {
        const std::string Folder = UserSettingsFolder();
        if (Folder.empty()) throw TBridgeUsageError{"--user: no per-user folder (HOME is not an absolute path)"};
        return Folder + "/Init.txt";
    }
    return Options.Dir.empty() ? "Init.txt" : Options.Dir + "/Init.txt";
}

// ComPort as the control window reads it: exactly "1" to "4", else COM1.
int PortNumberOf(const TSettingsList& Settings) {
    const std::string Value = Settings.ValueOf("ComPort");
    for (int N = 1; N <= 4; ++N)
        if (Value == std::to_string(N)) return N;
    return 1;
}

bool IsComName(const std::string& Port) { return Port.size() == 4 && Port.compare(0, 3, "COM") == 0; }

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
    const TSettingsList Captions = Settings ? *Settings : BuiltInSettings();

    std::vector<std::string> Ports = Options.Ports;
    if (Ports.empty()) Ports.push_back(PortLabelOf(PortNumberOf(*Settings)));

    std::vector<TCardSetup> Cards;
    for (size_t I = 0; I < Ports.size(); ++I) {
        TCardSetup Card;
        Card.Port = Ports[I];
        if (IsComName(Card.Port)) {
            const int Number = Card.Port[3] - '0';
            Card.Label = Card.Port;
            Card.Id = "com" + std::to_string(Number);
            // Relative COMn= lines beside their Init.txt, as in the other programs.
            Card.Mapping =
                ResolvePort(Number, Settings.get(), File.substr(0, File.size() - std::string("Init.txt").size()));
            Card.Device = Card.Mapping.Device;
        } else {
            Card.Id = "card" + std::to_string(I + 1);
            Card.Device = Card.Port;
            Card.Mapping = {0, Card.Device, TMappingSource::Default};
        }
        for (const TCardSetup& Other : Cards)
            if (Other.Device == Card.Device)
                throw TBridgeUsageError{Other.Port + " and " + Card.Port + " are the same device " + Card.Device};
        for (int N = 1; N <= RelayCount; ++N) {
            // As the control window shows them, an empty one included.
            Card.Captions[size_t(N - 1)] = CaptionText(Captions.ValueOf("Relais" + std::to_string(N)));
        }
        Cards.push_back(std::move(Card));
    }
    return Cards;
}
