// Which device each port a program is given means: --port COM1..COM4 or a
// device, else ComPort= of the Init.txt; each COMn through the mapping of
// PortMapping.h. One choice, with one wording, for rs232-relais-ctl and the
// bridge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "PortMapping.h"

class TSettingsList;

// A port that cannot be chosen as given; the message says why.
struct TPortChoiceError {
    std::string Message;
};

// "COM1".."COM4" when Given names one of them in any letter case; empty
// when it does not.
std::string ComPortName(const std::string& Given);

// What a --port value names: COMn in upper case, or the device as given (a
// path; on Windows also another COM name such as COM7). Throws
// TPortChoiceError with UnknownPort(Given).
std::string PortOfOption(const std::string& Given);

// `unknown port "X": give COM1 to COM4 or a device such as /dev/ttyUSB0`.
std::string UnknownPort(const std::string& Given);

struct TPortRequest {
    // As PortOfOption gives them; none: the port ComPort= of the Init.txt
    // names (COM1 when that line is absent or not 1 to 4).
    std::vector<std::string> Ports;
    // Whose Init.txt: Dir's, the per-user folder's, or (neither) the
    // working folder's.
    std::string Dir;
    bool User = false;
    // Read the Init.txt even when no port needs it (the bridge's captions).
    bool ReadSettings = false;
};

struct TPortChoice {
    std::string SettingsFolder;                     // empty: the working folder
    std::string SettingsFile;                       // empty when it was not needed
    std::shared_ptr<const TSettingsList> Settings;  // null: none read
    // One per requested port, in their order; or the one of ComPort=.
    std::vector<TPortMapping> Devices;
};

// Throws TPortChoiceError: no per-user folder, an Init.txt that cannot be
// read, or none to take the port from (the window would fall back to COM1;
// a script or a service should not switch whatever sits on the first serial
// port because a file is missing).
TPortChoice ChoosePorts(const TPortRequest& Request);
