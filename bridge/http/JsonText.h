// JSON as the answers and the events stream send it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Text from outside (paths, captions of old files) is kept; what is not
// UTF-8 is replaced rather than failing the answer.
std::string DumpJson(const nlohmann::json& Value);
