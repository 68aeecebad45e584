#include "PortMapping.h"

#include <unistd.h>

#include <cstdlib>

#include "SettingsStore.h"

namespace {

// Taken before main() runs, so before the window program changes into its
// folder; empty when the folder was gone already (a relative variable then
// stays relative to whatever the working folder is).
const std::string StartFolder = [] {
    char* Folder = ::getcwd(nullptr, 0);
    std::string Path = Folder ? Folder : "";
    std::free(Folder);
    return Path;
}();

std::string Under(const std::string& Folder, std::string Path) {
    if (Folder.empty() || Path.empty() || Path[0] == '/') return Path;
    return Folder.back() == '/' ? Folder + Path : Folder + "/" + Path;
}

}  // namespace

std::string PortLabelOf(int Number) { return "COM" + std::to_string(Number); }

TPortMapping ResolvePort(int Number, const TSettingsList* Settings, const std::string& SettingsFolder) {
    const std::string Label = PortLabelOf(Number);
    if (const char* Mapped = std::getenv(Label.c_str()); Mapped && *Mapped)
        return {Number, Under(StartFolder, Mapped), TMappingSource::Environment};
    if (Settings) {
        // An older program's Init.txt never has these lines; it ignores them.
        if (std::string Device = Settings->ValueOf(Label); !Device.empty())
            return {Number, Under(SettingsFolder, std::move(Device)), TMappingSource::SettingsFile};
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
