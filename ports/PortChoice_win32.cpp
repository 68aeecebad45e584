#include "PortChoiceOs.h"
#include "PortDevice.h"

// DeviceUnder turns a COM name into its device and leaves a path as it is.
bool NamesDevice(const std::string& Port) {
    return Port.find_first_of("/\\") != std::string::npos || DeviceUnder("", Port) != Port;
}
std::string DeviceOfPortOption(const std::string& Port) { return DeviceUnder("", Port); }
const char* const DeviceExample = "COM7";
