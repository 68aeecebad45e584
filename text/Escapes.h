// Bytes written as text on a command line or in a control command, and
// bytes shown as text in a log or on a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text with \r \n \t \0 \\ and \xHH escapes as bytes; nullopt (and Error set)
// for an unknown escape, a lone \ at the end or a \x without two hex digits.
std::optional<std::string> DecodeEscapes(const std::string& Text, std::string& Error);

// How EncodeEscapes differs for where the text goes.
struct TEscapeStyle {
    bool Quoted = false;      // '"' as \" (text shown between quotes)
    bool ZeroAsHex = false;   // NUL as \x00 rather than \0
    bool LineBreaks = false;  // a line feed also ends the shown line (\n and a real one)
};

// Bytes as text: printable ASCII as it is, the rest as \r \n \t \0 \\ or \xHH
// (lower case), which DecodeEscapes reads back.
std::string EncodeEscapes(std::string_view Bytes, TEscapeStyle Style = {});
