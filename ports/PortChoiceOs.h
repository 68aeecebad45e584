// What --port takes besides COM1..COM4, per system (PortChoice_posix.cpp,
// PortChoice_win32.cpp).
#pragma once

#include <string>

// Whether Port names a device: a path (Linux: with a "/"; Windows: with a
// "\" or "/", or another COM name such as COM7).
bool NamesDevice(const std::string& Port);
// The device Port names (Windows: COM7 is \\.\COM7).
std::string DeviceOfPortOption(const std::string& Port);
// An example of a device for the usage message.
extern const char* const DeviceExample;
