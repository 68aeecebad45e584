/*
 * Finds serial devices by reading the by-id folder under Dev and the tty class folder under Sys,
 * and finds who holds a device by matching each process's open descriptors under Proc.
 * ListSerialDevices lists by-id names first and records their tty names, so the tty pass does not
 * list them twice. Every folder is read through Entries, so an unreadable folder yields nothing
 * and each listing comes out sorted by name.
 */
#include "SerialDevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>

#include "SystemCalls.h"

namespace {

std::vector<std::string> Entries(const std::string& Folder) {
    std::vector<std::string> Names;
    DIR* D = ::opendir(Folder.c_str());
    // A folder that cannot be opened reads as empty; callers treat that as no devices or no
    // processes.
    if (!D) return Names;
    while (const dirent* E = ::readdir(D)) {
        const std::string Name = E->d_name;
        if (Name != "." && Name != "..") Names.push_back(Name);
    }
    ::closedir(D);
    std::sort(Names.begin(), Names.end());
    return Names;
}

std::string BaseName(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string LinkTarget(const std::string& Link) {
    char Buffer[PATH_MAX];
    const ssize_t N = ::readlink(Link.c_str(), Buffer, sizeof Buffer);
    // A failed read, or a path that is not a link, gives an empty string, which callers take as no
    // target.
    return N > 0 ? std::string(Buffer, size_t(N)) : std::string();
}

std::string FirstLine(const std::string& File) {
    std::ifstream In(File);
    std::string Line;
    std::getline(In, Line);
    return Line;
}

// The kernel keeps only the first 15 bytes of a program's name in "comm";
// a name cut there is taken whole from the program's first argument.
std::string ProcessName(const std::string& ProcDir) {
    const std::string Comm = FirstLine(ProcDir + "/comm");
    if (Comm.size() < 15) return Comm;
    std::ifstream In(ProcDir + "/cmdline");
    std::string Argument0;
    std::getline(In, Argument0, '\0');
    const std::string Name = BaseName(Argument0);
    // Example: comm "very-long-progr" and argument 0 "/usr/bin/very-long-program" give
    // "very-long-program"; if the argument's base name does not start with comm, comm is kept.
    return Name.compare(0, Comm.size(), Comm) == 0 ? Name : Comm;
}

// Newer kernels put a generic serial core device between the tty and the
// hardware; the driver that names the hardware sits above it.
std::string DriverOf(const std::string& SysTty) {
    std::string Device = SysTty + "/device";
    // Tries the device and up to three folders above it, skipping the generic driver names port
    // and ctrl.
    for (int Level = 0; Level < 4; ++Level, Device += "/..") {
        const std::string Driver = BaseName(LinkTarget(Device + "/driver"));
        if (!Driver.empty() && Driver != "port" && Driver != "ctrl") return Driver;
    }
    return {};
}

// A UART port of the kernel without hardware behind it reports type 0.
bool HasHardware(const std::string& SysTty) {
    const std::string Type = FirstLine(SysTty + "/type");
    // A missing or empty type file counts as hardware; only the value 0 is left out.
    return Type.empty() || Type != "0";
}

}  // namespace

std::string RealPathOf(const std::string& Device) {
    char Buffer[PATH_MAX];
    return ::realpath(Device.c_str(), Buffer) ? std::string(Buffer) : Device;
}

std::vector<TSerialDevice> ListSerialDevices(const TSystemPaths& System) {
    std::vector<TSerialDevice> Devices;
    std::set<std::string> Covered;
    const std::string ById = System.Dev + "/serial/by-id";
    for (const std::string& Name : Entries(ById)) {
        const std::string Path = ById + "/" + Name;
        const std::string Real = RealPathOf(Path);
        const std::string Tty = BaseName(Real);
        Devices.push_back({Path, Real, DriverOf(System.Sys + "/class/tty/" + Tty), UserMayOpen(Path)});
        Covered.insert(Tty);
    }
    for (const std::string& Tty : Entries(System.Sys + "/class/tty")) {
        const std::string SysTty = System.Sys + "/class/tty/" + Tty;
        // Virtual terminals, pseudo-terminals and the console have no device.
        if (Covered.count(Tty) || LinkTarget(SysTty + "/device").empty()) continue;
        if (!HasHardware(SysTty)) continue;
        const std::string Path = System.Dev + "/" + Tty;
        struct stat S {};
        // A tty with no node under Dev is skipped, since there would be nothing to open.
        if (::stat(Path.c_str(), &S) != 0) continue;
        Devices.push_back({Path, Path, DriverOf(SysTty), UserMayOpen(Path)});
    }
    return Devices;
}

std::vector<TDeviceHolder> DeviceHolders(const std::string& Device, const TSystemPaths& System) {
    std::vector<TDeviceHolder> Holders;
    struct stat Target {};
    if (::stat(Device.c_str(), &Target) != 0) return Holders;
    for (const std::string& Pid : Entries(System.Proc)) {
        // Only numeric entries of Proc are processes.
        if (Pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string Fds = System.Proc + "/" + Pid + "/fd";
        for (const std::string& Fd : Entries(Fds)) {
            struct stat S {};
            // stat follows the fd link to the open file; a process whose fd folder cannot be read
            // simply contributes no entries.
            if (::stat((Fds + "/" + Fd).c_str(), &S) != 0) continue;
            const bool Same = S_ISCHR(Target.st_mode) ? S_ISCHR(S.st_mode) && S.st_rdev == Target.st_rdev
                                                      : S.st_dev == Target.st_dev && S.st_ino == Target.st_ino;
            if (!Same) continue;
            Holders.push_back({pid_t(std::atoi(Pid.c_str())), ProcessName(System.Proc + "/" + Pid)});
            // One match is enough: each process is listed once, however many descriptors it holds
            // on the device.
            break;
        }
    }
    // Entries sorted the pids as strings (10 before 9), so they are sorted again by number.
    std::sort(Holders.begin(), Holders.end(), [](const auto& A, const auto& B) { return A.Pid < B.Pid; });
    return Holders;
}
