#include "PortMapping.h"

#include <cstdlib>

#include "SettingsStore.h"

std::string PortLabelOf(int Number) { return "COM" + std::to_string(Number); }

TPortMapping ResolvePort(int Number, const TSettingsList* Settings) {
    const std::string Label = PortLabelOf(Number);
    if (const char* Mapped = std::getenv(Label.c_str()); Mapped && *Mapped)
        return {Number, Mapped, TMappingSource::Environment};
    if (Settings) {
        // An older program's Init.txt never has these lines; it ignores them.
        if (std::string Device = Settings->ValueOf(Label); !Device.empty())
            return {Number, std::move(Device), TMappingSource::SettingsFile};
    }
    return {Number, "/dev/ttyS" + std::to_string(Number - 1), TMappingSource::Default};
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
    return "Vorgabe";
}
