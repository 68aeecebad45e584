// Which device a call uses: --port, or ComPort of Init.txt, through the
// program's COMn mapping.
#pragma once

#include <string>

#include "CommandLine.h"

struct TPortChoice {
    std::string Label;   // "COM3", or the device path when --port named one
    std::string Device;  // the path to open
};

// Throws TUsageError when there is nothing to take the port from.
TPortChoice ChoosePort(const TCtlCall& Call);
