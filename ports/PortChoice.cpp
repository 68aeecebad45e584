/*
 * Turns a port request into devices: COM1 to COM4 are resolved through the mapping of the
 * Init.txt, any other --port value is taken as a device. ChoosePorts reads Init.txt only when a
 * COM name, the lack of any port, or ReadSettings needs it, and every failure reaches the caller
 * as TPortChoiceError with a message for the user.
 */
#include "PortChoice.h"
#include "PortChoiceOs.h"

#include <algorithm>
#include <cctype>

#include "Exceptions.h"
#include "SettingsStore.h"
#include "UserFolder.h"

namespace {

// ComPort as the control window reads it: exactly "1" to "4", else COM1.
int PortNumberOf(const TSettingsList* Settings) {
    // A null Settings reads as an empty value and so gives COM1, as do values such as "01" or "
    // 2".
    const std::string Value = Settings ? Settings->ValueOf("ComPort") : "";
    for (int N = 1; N <= 4; ++N)
        if (Value == std::to_string(N)) return N;
    return 1;
}

std::string SettingsFolderOf(const TPortRequest& Request) {
    if (!Request.User) return Request.Dir;
    // With User set the per-user folder is used and Dir is ignored.
    std::string Folder = UserSettingsFolder();
    if (Folder.empty()) throw TPortChoiceError{"--user: no per-user folder (HOME is not an absolute path)"};
    return Folder;
}

}  // namespace

std::string ComPortName(const std::string& Given) {
    std::string Upper;
    for (const char C : Given) Upper += char(std::toupper(static_cast<unsigned char>(C)));
    // Exactly four characters with a last digit from 1 to 4: "com3" gives "COM3", while "COM10"
    // and "COM" give empty.
    if (Upper.size() != 4 || Upper.compare(0, 3, "COM") != 0 || Upper[3] < '1' || Upper[3] > '4') return {};
    return Upper;
}

std::string UnknownPort(const std::string& Given) {
    return "unknown port \"" + Given + "\": give COM1 to COM4 or a device such as " + DeviceExample;
}

std::string PortOfOption(const std::string& Given) {
    // COM names are tried first, so on Windows "com2" means COM2 of the mapping, not the raw
    // device.
    if (std::string Com = ComPortName(Given); !Com.empty()) return Com;
    if (NamesDevice(Given)) return Given;
    throw TPortChoiceError{UnknownPort(Given)};
}

TPortChoice ChoosePorts(const TPortRequest& Request) {
    TPortChoice Choice;
    const bool AnyCom = std::any_of(Request.Ports.begin(), Request.Ports.end(),
                                    [](const std::string& Port) { return !ComPortName(Port).empty(); });
    // A request made only of devices needs no Init.txt, and none is read unless ReadSettings asks
    // for it.
    if (Request.Ports.empty() || AnyCom || Request.ReadSettings) {
        Choice.SettingsFolder = SettingsFolderOf(Request);
        Choice.SettingsFile = Choice.SettingsFolder.empty() ? "Init.txt" : Choice.SettingsFolder + "/Init.txt";
        auto Settings = std::make_shared<TSettingsList>();
        try {
            // A file that cannot be read leaves Settings null; an Exception thrown while loading
            // becomes TPortChoiceError with its message.
            if (Settings->LoadIfReadable(Choice.SettingsFile)) Choice.Settings = std::move(Settings);
        } catch (const Exception& E) {
            throw TPortChoiceError{E.Message()};
        }
        // A missing file is fatal only when the port itself must come from ComPort=; with explicit
        // COM names the loop goes on with null Settings.
        if (!Choice.Settings && Request.Ports.empty())
            throw TPortChoiceError{"Kann Datei " + Choice.SettingsFile +
                                   " nicht öffnen: give --port, or --dir with an Init.txt"};
    }
    if (Request.Ports.empty())
        Choice.Devices.push_back(
            ResolvePort(PortNumberOf(Choice.Settings.get()), Choice.Settings.get(), Choice.SettingsFolder));
    // Number 0 marks a device given directly, which PortHints reads as having no COM label.
    for (const std::string& Port : Request.Ports) {
        // Relative COMn= lines are beside their Init.txt, as in the window.
        if (const std::string Com = ComPortName(Port); !Com.empty())
            Choice.Devices.push_back(ResolvePort(Com[3] - '0', Choice.Settings.get(), Choice.SettingsFolder));
        else
            Choice.Devices.push_back({0, DeviceOfPortOption(Port), TMappingSource::Default});
    }
    return Choice;
}
