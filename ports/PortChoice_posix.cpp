/*
 * On POSIX, any --port value containing a slash is a device, used as given.
 */
#include "PortChoiceOs.h"

bool NamesDevice(const std::string& Port) { return Port.find('/') != std::string::npos; }
std::string DeviceOfPortOption(const std::string& Port) { return Port; }
const char* const DeviceExample = "/dev/ttyUSB0";
