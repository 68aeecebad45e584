// The cards as the API and the events stream write them in JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "CardHub.h"

// {"id", "port", "device", "available", "relays": [{"n", "caption", "on"}]}
nlohmann::json CardJson(const TCardState& Card);

// Text from outside (paths, captions of old files) is kept; what is not
// UTF-8 is replaced rather than failing the answer.
std::string DumpJson(const nlohmann::json& Value);
