// What a save of the settings store ends with, as the tests compare it.
#pragma once

#include <string>

#include "SettingsStore.h"

// "saved", or the message of the failure the save raised.
inline std::string SaveResult(const TSettingsList& L, const std::string& FileName) {
    try {
        L.SaveFile(FileName);
    } catch (const Exception& E) {
        return E.Message();
    }
    return "saved";
}
