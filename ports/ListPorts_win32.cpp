/*
 * Builds the port listing on Windows: the serial devices present, then COM1 to COM4 with resolved
 * device and mapping source. Only a \\.\COM device can be marked missing, by its absence from the
 * enumerated devices; other paths and access rights are not looked at.
 */
#include <algorithm>
#include <cctype>

#include "ListPorts.h"
#include "PortHints.h"
#include "PortMapping.h"

namespace {

// Equal length and each byte equal after toupper, so "\\.\com3" matches "\\.\COM3"; strings of
// different length never match.
bool SameName(const std::string& A, const std::string& B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::toupper(static_cast<unsigned char>(X)) == std::toupper(static_cast<unsigned char>(Y));
           });
}

}  // namespace

std::string ListPortsText(const TSettingsList* Settings, const std::string& SettingsFolder,
                          const TSystemPaths& System) {
    // Enumerated once before the loop, so all four ports are checked against the same list.
    const std::vector<TSerialDevice> Present = ListSerialDevices(System);
    std::string Text = "Serielle Geräte:\n" + DeviceListText("    ", System) + "Ports:\n";
    for (int Number = 1; Number <= 4; ++Number) {
        const TPortMapping Port = ResolvePort(Number, Settings, SettingsFolder);
        Text += "    " + PortLabelOf(Number) + " = " + Port.Device + " (" + SourceName(Port.Source) + ")";
        // A port the drivers have not made is missing; opening it to see
        // would already act on a port that is there.
        const bool Missing = Port.Device.starts_with("\\\\.\\COM") &&
                             std::none_of(Present.begin(), Present.end(),
                                          [&](const TSerialDevice& D) { return SameName(D.RealPath, Port.Device); });
        if (Missing) Text += ", fehlt";
        Text += "\n";
    }
    return Text;
}
