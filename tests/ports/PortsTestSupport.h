// A temporary folder laid out like /dev and /sys with one USB adapter
// (by-id link, driver ftdi_sio) and one built-in port ttyS0 (driver serial);
// ttyS1 has no hardware, tty0 and ttyACM0 are not listed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ScopedEnvironment.h"
#include "SerialDevices.h"

namespace fs = std::filesystem;

// Builds a throwaway tree shaped like /dev and /sys so serial-port code can run against it through
// TSystemPaths, while Proc stays the real /proc. TempFolder makes a unique folder from a mkdtemp
// template and removes it with all its contents when destroyed. FakeSystem's constructor fills
// that folder with empty files for device nodes, a by-id link, and /sys/class/tty entries whose
// device links resolve to folders holding driver links.
class TempFolder {
public:
    TempFolder() {
        std::string Templ = (fs::temp_directory_path() / "ports-XXXXXX").string();
        Path = ::mkdtemp(Templ.data());
    }
    ~TempFolder() {
        std::error_code Ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(Path, Ec);
    }
    std::string operator/(const std::string& Name) const { return (Path / Name).string(); }
    fs::path Path;
};

inline void WriteText(const std::string& File, const std::string& Text) {
    fs::create_directories(fs::path(File).parent_path());
    std::ofstream(File) << Text;
}

// Relative targets resolve from the link's own folder, so "../../ttyUSB0" placed in
// dev/serial/by-id reaches dev/ttyUSB0.
inline void Link(const std::string& Target, const std::string& Name) {
    fs::create_directories(fs::path(Name).parent_path());
    // On POSIX a directory link is made like any other link, so this also serves links to files.
    fs::create_directory_symlink(Target, Name);
}

struct FakeSystem {
    FakeSystem() {
        Paths.Dev = Root / "dev";
        Paths.Sys = Root / "sys";
        Paths.Proc = "/proc";
        WriteText(Paths.Dev + "/ttyUSB0", "");
        WriteText(Paths.Dev + "/ttyS0", "");
        WriteText(Paths.Dev + "/ttyS1", "");
        WriteText(Paths.Dev + "/tty0", "");
        Link("../../ttyUSB0", Paths.Dev + "/serial/by-id/usb-Test_Adapter_A1-if00-port0");

        const std::string Devices = Paths.Sys + "/devices";
        fs::create_directories(Devices + "/usb1/1-1:1.0/ttyUSB0");
        Link("../../../../bus/usb-serial/drivers/ftdi_sio", Devices + "/usb1/1-1:1.0/ttyUSB0/driver");
        Link("../../../devices/usb1/1-1:1.0/ttyUSB0", Paths.Sys + "/class/tty/ttyUSB0/device");
        // A newer kernel's serial core device between tty and hardware.
        fs::create_directories(Devices + "/pnp0/00:00/00:00:0/00:00:0.0");
        // The bus folders are never created, so these driver links dangle and only their link text
        // names a driver.
        Link("../../../../bus/pnp/drivers/serial", Devices + "/pnp0/00:00/driver");
        Link("../../../../../bus/serial-base/drivers/ctrl", Devices + "/pnp0/00:00/00:00:0/driver");
        Link("../../../../../../bus/serial-base/drivers/port", Devices + "/pnp0/00:00/00:00:0/00:00:0.0/driver");
        Link("../../../devices/pnp0/00:00/00:00:0/00:00:0.0", Paths.Sys + "/class/tty/ttyS0/device");
        WriteText(Paths.Sys + "/class/tty/ttyS0/type", "4\n");
        fs::create_directories(Devices + "/platform/serial8250");
        Link("../../../devices/platform/serial8250", Paths.Sys + "/class/tty/ttyS1/device");
        WriteText(Paths.Sys + "/class/tty/ttyS1/type", "0\n");
        // tty0 gets a class folder but no device link; ttyACM0 gets a device link but no /dev
        // node.
        fs::create_directories(Paths.Sys + "/class/tty/tty0");
        fs::create_directories(Devices + "/usb1/1-2:1.0");
        Link("../../../devices/usb1/1-2:1.0", Paths.Sys + "/class/tty/ttyACM0/device");
    }
    std::string ById() const { return Paths.Dev + "/serial/by-id/usb-Test_Adapter_A1-if00-port0"; }

    TempFolder Root;
    TSystemPaths Paths;
};

