/*
 * Builds the text of the port listing: the serial devices present, then COM1 to COM4, each with
 * its resolved device and the source of its mapping, marked when the device is missing or the
 * effective user may not read and write it.
 */
#include "ListPorts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PortHints.h"
#include "PortMapping.h"

std::string ListPortsText(const TSettingsList* Settings, const std::string& SettingsFolder,
                          const TSystemPaths& System) {
    std::string Text = "Serielle Geräte:\n" + DeviceListText("    ", System) + "Ports:\n";
    for (int Number = 1; Number <= 4; ++Number) {
        const TPortMapping Port = ResolvePort(Number, Settings, SettingsFolder);
        Text += "    " + PortLabelOf(Number) + " = " + Port.Device + " (" + SourceName(Port.Source) + ")";
        struct stat S {};
        // stat follows links, so a link whose target is gone counts as missing; AT_EACCESS makes
        // faccessat check the effective user's rights.
        if (::stat(Port.Device.c_str(), &S) != 0)
            Text += ", fehlt";
        else if (::faccessat(AT_FDCWD, Port.Device.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
            Text += ", kein Zugriff";
        Text += "\n";
    }
    return Text;
}
