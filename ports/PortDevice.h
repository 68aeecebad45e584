// How a port's device is named on this system (PortDevice_posix.cpp,
// PortDevice_win32.cpp).
#pragma once

#include <string>

// The device COMn means without any mapping: /dev/ttyS<n-1>, \\.\COMn.
std::string DefaultDeviceOf(int Number);

// The device a mapping's value names, a relative one taken relative to
// Folder ("" for the working folder). On Windows a COM name ("COM7") is that
// port (\\.\COM7).
std::string DeviceUnder(const std::string& Folder, std::string Value);

// The working folder the program was started in, taken before main() runs;
// empty when it was gone already.
extern const std::string StartFolder;
