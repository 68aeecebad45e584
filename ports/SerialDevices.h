// The serial devices present on this machine, and who holds a device: read
// from the device folder, the kernel's device tree and the process table,
// never by opening a device. One implementation per system
// (SerialDevices_linux.cpp).
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

// Where the system's folders are; tests point them at a tree of their own.
struct TSystemPaths {
    std::string Dev = "/dev";
    std::string Sys = "/sys";
    std::string Proc = "/proc";
};

struct TSerialDevice {
    std::string Name;         // the stable /dev/serial/by-id/ name, else the /dev path
    std::string RealPath;     // the device node Name leads to
    std::string Driver;       // kernel driver, e.g. ftdi_sio; empty when unknown
    bool Accessible = false;  // the current user may open it for reading and writing
};

// By-id names first (sorted), then the other serial devices with a driver
// (sorted); a serial port the kernel knows but found no hardware for is left
// out.
std::vector<TSerialDevice> ListSerialDevices(const TSystemPaths& System = {});

struct TDeviceHolder {
    pid_t Pid = 0;
    std::string Name;  // the process's command name
};

// Processes with Device (after links) open, as far as /proc shows them: only
// the user's own processes unless run as root.
std::vector<TDeviceHolder> DeviceHolders(const std::string& Device, const TSystemPaths& System = {});

// Device with its links followed; Device itself when that fails.
std::string RealPathOf(const std::string& Device);
