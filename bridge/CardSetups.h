// The cards of a run: which device each --port means (the COMn mapping of
// the Init.txt), its id and the captions.
#pragma once

#include <vector>

#include "CardService.h"
#include "Options.h"

// Throws TBridgeUsageError when there is nothing to take a port from or two
// ports lead to the same device.
std::vector<TCardSetup> CardSetups(const TBridgeOptions& Options);
