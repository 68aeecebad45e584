#include "PortChoice.h"
#include "PortOption.h"

#include <memory>

#include "PortMapping.h"
#include "SettingsStore.h"
#include "UserFolder.h"

namespace {

// The folder of the Init.txt a call reads; empty for the working folder.
std::string SettingsFolder(const TCtlCall& Call) {
    if (Call.User) {
        const std::string Folder = UserSettingsFolder();
        if (Folder.empty()) throw TUsageError{"--user: no per-user folder (HOME is not an absolute path)"};
        return Folder;
    }
    return Call.Dir;
}

// ComPort as the control window reads it: exactly "1" to "4", else COM1.
int PortNumberOf(const TSettingsList& Settings) {
    const std::string Value = Settings.ValueOf("ComPort");
    for (int N = 1; N <= 4; ++N)
        if (Value == std::to_string(N)) return N;
    return 1;
}

}  // namespace

TPortChoice ChoosePort(const TCtlCall& Call) {
    const bool ComName = Call.Port.size() == 4 && Call.Port.compare(0, 3, "COM") == 0;
    if (!Call.Port.empty() && !ComName) return {0, DeviceOfPortOption(Call.Port), TMappingSource::Default};

    const std::string Folder = SettingsFolder(Call);
    const std::string File = Folder.empty() ? "Init.txt" : Folder + "/Init.txt";
    auto Settings = std::make_unique<TSettingsList>();
    bool Loaded = false;
    try {
        Loaded = Settings->LoadIfReadable(File);
    } catch (const Exception& E) {
        throw TUsageError{E.Message()};
    }
    if (!Loaded) Settings.reset();
    if (!Loaded && !ComName) {
        // The window would fall back to COM1; a script should not send to
        // whatever sits on the first serial port because a file is missing.
        throw TUsageError{"Kann Datei " + File + " nicht öffnen: give --port, or --dir with an Init.txt"};
    }
    const int Number = ComName ? Call.Port[3] - '0' : PortNumberOf(*Settings);
    return ResolvePort(Number, Settings.get(), Folder);
}
