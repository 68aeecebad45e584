// What a failure of a serial port means for the user, in German: which
// device the port is and what to do about the system error code.
#pragma once

#include <string>

#include "PortMapping.h"
#include "SerialDevices.h"

// Port is the mapping the port was opened with, where it came from included
// (Number 0 for a device named directly); ErrorCode the system error code of
// the failure (Exception::ErrorCode). Empty text only for an empty device.
std::string PortHint(const TPortMapping& Port, int ErrorCode, const TSystemPaths& System = {});

// One line per device: name, the node it leads to, driver, whether the user
// may open it; a line saying so when there is none. Each line indented by
// Indent.
std::string DeviceListText(const std::string& Indent, const TSystemPaths& System = {});
