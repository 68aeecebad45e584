// Where the program keeps its files when it is not run in a folder of the
// user's choosing.
#pragma once

#include <string>

// $XDG_CONFIG_HOME/rs232-relais when XDG_CONFIG_HOME is an absolute path,
// else $HOME/.config/rs232-relais; empty when neither gives an absolute path.
// Creates nothing.
std::string UserSettingsFolder();
