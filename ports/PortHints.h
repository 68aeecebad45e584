// What a failure of a serial port means for the user, in German: which
// device the port is and what to do about the system error code.
#pragma once

#include <string>

#include "SerialDevices.h"

// The system error code at the end of a port's failure message ("Unable to
// open com port: 13" gives 13); -1 when the message does not end in ": "
// and a number.
int ErrorCodeOf(const std::string& Message);

// PortLabel is "COM1".."COM4", or empty when the device was named directly.
// Device is the path the port opens. Empty text only for an empty Device.
std::string PortHint(const std::string& PortLabel, const std::string& Device, int ErrorCode,
                     const TSystemPaths& System = {});

// One line per device: name, the node it leads to, driver, whether the user
// may open it; a line saying so when there is none. Each line indented by
// Indent.
std::string DeviceListText(const std::string& Indent, const TSystemPaths& System = {});
