// The text of "rs232-relais --list-ports": the serial devices present and
// what COM1..COM4 mean, with where each mapping comes from. SettingsFolder
// is the folder of the Init.txt that Settings came from ("" for the working
// folder): relative COMn= paths are relative to it.
#pragma once

#include <string>

#include "SerialDevices.h"

class TSettingsList;

std::string ListPortsText(const TSettingsList* Settings, const std::string& SettingsFolder,
                          const TSystemPaths& System = {});
