/*
 * Serializes JSON compactly, replacing invalid UTF-8 instead of throwing.
 */
#include "JsonText.h"

using nlohmann::json;

std::string DumpJson(const json& Value) { return Value.dump(-1, ' ', false, json::error_handler_t::replace); }
