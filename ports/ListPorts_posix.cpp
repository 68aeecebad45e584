/*
 * Builds the same listing on POSIX systems: the serial devices present, then COM1 to COM4 with
 * resolved device and mapping source, marked when the device is missing or the user may not open
 * it.
 */
#include "ListPorts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PortHints.h"
#include "PortMapping.h"
#include "SystemCalls.h"

std::string ListPortsText(const TSettingsList* Settings, const std::string& SettingsFolder,
                          const TSystemPaths& System) {
    std::string Text = "Serielle Geräte:\n" + DeviceListText("    ", System) + "Ports:\n";
    for (int Number = 1; Number <= 4; ++Number) {
        const TPortMapping Port = ResolvePort(Number, Settings, SettingsFolder);
        Text += "    " + PortLabelOf(Number) + " = " + Port.Device + " (" + SourceName(Port.Source) + ")";
        struct stat S {};
        // A failed stat, also for a link whose target is gone, reads as missing; only a node that
        // exists is asked whether the user may open it.
        if (::stat(Port.Device.c_str(), &S) != 0)
            Text += ", fehlt";
        else if (!UserMayOpen(Port.Device))
            Text += ", kein Zugriff";
        Text += "\n";
    }
    return Text;
}
