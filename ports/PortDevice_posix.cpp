#include <unistd.h>

#include <cstdlib>

#include "PortDevice.h"

// Taken before main() runs, so before the window program changes into its
// folder; empty when the folder was gone already (a relative variable then
// stays relative to whatever the working folder is).
const std::string StartFolder = [] {
    char* Folder = ::getcwd(nullptr, 0);
    std::string Path = Folder ? Folder : "";
    std::free(Folder);
    return Path;
}();

std::string DefaultDeviceOf(int Number) { return "/dev/ttyS" + std::to_string(Number - 1); }

std::string DeviceUnder(const std::string& Folder, std::string Path) {
    if (Folder.empty() || Path.empty() || Path[0] == '/') return Path;
    return Folder.back() == '/' ? Folder + Path : Folder + "/" + Path;
}
