// The text of "rs232-relais --list-ports": the serial devices present and
// what COM1..COM4 mean, with where each mapping comes from.
#pragma once

#include <string>

#include "SerialDevices.h"

class TSettingsList;

std::string ListPortsText(const TSettingsList* Settings, const TSystemPaths& System = {});
