// Which device a call uses: --port, or ComPort of Init.txt, through the
// program's COMn mapping.
#pragma once

#include <string>

#include "CommandLine.h"

struct TPortChoice {
    std::string Label;   // "COM3"; empty when --port named the device
    std::string Device;  // the path to open
};

// Throws TUsageError when there is nothing to take the port from.
TPortChoice ChoosePort(const TCtlCall& Call);
