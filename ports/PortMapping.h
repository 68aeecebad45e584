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
// of the settings (Settings may be null), else /dev/ttyS<n-1>. Values are
// taken as they are: a blank belongs to the path.
TPortMapping ResolvePort(int Number, const TSettingsList* Settings);

// "COM1".."COM4".
std::string PortLabelOf(int Number);
// "Umgebung", "Init.txt", "Vorgabe".
std::string SourceName(TMappingSource Source);
