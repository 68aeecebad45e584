// Which device a call uses: --port, or ComPort of Init.txt, through the
// program's COMn mapping.
#pragma once

#include <string>

#include "CommandLine.h"
#include "PortMapping.h"

// The device to open and where it comes from; Number 0 when --port named it.
using TPortChoice = TPortMapping;

// Throws TUsageError when there is nothing to take the port from.
TPortChoice ChoosePort(const TCtlCall& Call);
