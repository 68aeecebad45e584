// Stand-in for the shared port mapping and hints until they are a library of
// their own; same interface.
#pragma once

#include <string>

class TSettingsList;

struct TResolvedPort {
    int Number = 1;
    std::string Device;
    std::string Source;
};

TResolvedPort ResolvePort(int Number, const TSettingsList* Settings);
int ErrorCodeOf(const std::string& Message);
std::string PortHint(const std::string& PortLabel, const std::string& Device, int Code);
