/*
 * Maps a port number to the device it opens, taking the environment variable COMn first, then the
 * COMn= line of the settings, then the system default, and names each source for display.
 */
#include "PortMapping.h"

#include <cstdlib>

#include "PortDevice.h"
#include "SettingsStore.h"

std::string PortLabelOf(int Number) { return "COM" + std::to_string(Number); }

TPortMapping ResolvePort(int Number, const TSettingsList* Settings, const std::string& SettingsFolder) {
    const std::string Label = PortLabelOf(Number);
    // A variable set to an empty string counts as unset and falls through to the settings.
    if (const char* Mapped = std::getenv(Label.c_str()); Mapped && *Mapped)
        return {Number, DeviceUnder(StartFolder, Mapped), TMappingSource::Environment};
    if (Settings) {
        // An older program's Init.txt never has these lines; it ignores them.
        if (std::string Device = Settings->ValueOf(Label); !Device.empty())
            return {Number, DeviceUnder(SettingsFolder, std::move(Device)), TMappingSource::SettingsFile};
    }
    return {Number, DefaultDeviceOf(Number), TMappingSource::Default};
}

std::string SourceName(TMappingSource Source) {
    switch (Source) {
        case TMappingSource::Environment:
            return "Umgebung";
        case TMappingSource::SettingsFile:
            return "Init.txt";
        case TMappingSource::Default:
            break;
    }
    // Any value not matched above, Default included, is named "Vorgabe".
    return "Vorgabe";
}
