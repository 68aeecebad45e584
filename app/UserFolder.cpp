/*
 * Derives the per-user settings folder from environment variables alone, trying XDG_CONFIG_HOME
 * before HOME.
 */
#include "UserFolder.h"

#include <cstdlib>

std::string UserSettingsFolder() {
    // The base directory specification ignores relative values.
    if (const char* Config = std::getenv("XDG_CONFIG_HOME"); Config && Config[0] == '/')
        return std::string(Config) + "/rs232-relais";
    if (const char* Home = std::getenv("HOME"); Home && Home[0] == '/')
        return std::string(Home) + "/.config/rs232-relais";
    return {};
}
