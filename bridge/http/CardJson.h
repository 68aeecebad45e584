// The cards as the API and the events stream write them in JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "CardHub.h"

// {"id", "port", "device", "available", "relays": [{"n", "caption", "on"}]}
nlohmann::json CardJson(const TCardState& Card);
