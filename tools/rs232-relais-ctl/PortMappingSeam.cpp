/*
 * Maps a COM number to a device path, takes the code out of an error message, and gives a hint for
 * that code.
 */
#include "PortMappingSeam.h"

#include <cstdlib>

#include "SettingsStore.h"

// The environment wins, then Init.txt, then the default: COM3 with neither gives /dev/ttyS2, and
// an empty variable is skipped.
TResolvedPort ResolvePort(int Number, const TSettingsList* Settings) {
    const std::string Name = "COM" + std::to_string(Number);
    if (const char* Env = std::getenv(Name.c_str()); Env && *Env) return {Number, Env, "environment"};
    if (Settings && !Settings->ValueOf(Name).empty()) return {Number, Settings->ValueOf(Name), "Init.txt"};
    return {Number, "/dev/ttyS" + std::to_string(Number - 1), "default"};
}

// The code is the number after the last ": ". "open: 16" gives 16; a message without ": " gives 0.
int ErrorCodeOf(const std::string& Message) {
    const size_t Colon = Message.rfind(": ");
    if (Colon == std::string::npos) return 0;
    return std::atoi(Message.c_str() + Colon + 2);
}

std::string PortHint(const std::string& PortLabel, const std::string& Device, int Code) {
    if (Code == 16) return PortLabel + " (" + Device + ") ist belegt.";
    return {};
}
