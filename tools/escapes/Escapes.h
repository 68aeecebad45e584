// Bytes written as text on a command line or in a control command.
#pragma once

#include <optional>
#include <string>

// Text with \r \n \t \0 \\ and \xHH escapes as bytes; nullopt (and Error set)
// for an unknown escape, a lone \ at the end or a \x without two hex digits.
std::optional<std::string> DecodeEscapes(const std::string& Text, std::string& Error);
