// Which device each of the ports COM1..COM4 means. No widgets: the command
// line tool uses it as well.
#pragma once

#include <string>

class TSettingsList;

enum class TMappingSource { Environment, SettingsFile, Default };

struct TPortMapping {
    int Number = 1;  // 1..4 for COM1..COM4; 0 for a device named directly (no COMn)
    std::string Device;
    TMappingSource Source = TMappingSource::Default;
};

// The environment variable COMn when set and not empty, else the line COMn=
// of the settings (Settings may be null), else /dev/ttyS<n-1> (Windows:
// \\.\COMn, and a value "COM7" means \\.\COM7). Values are taken as they
// are: a blank belongs to the path.
//
// A relative path means one file in every program: in a COMn= line it is
// relative to SettingsFolder, the folder of the Init.txt the line is in (""
// for the working folder); in the variable it is relative to the working
// folder the program was started in, also after the program changed into
// another one.
TPortMapping ResolvePort(int Number, const TSettingsList* Settings, const std::string& SettingsFolder = "");

// "COM1".."COM4".
std::string PortLabelOf(int Number);
// "Umgebung", "Init.txt", "Vorgabe".
std::string SourceName(TMappingSource Source);
