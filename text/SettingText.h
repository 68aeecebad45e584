// The bytes of a setting (a relay's caption in Init.txt, a file name): UTF-8
// when they are valid UTF-8, otherwise Windows-1252, as files of older
// installations hold them.
#pragma once

#include <string>
#include <string_view>

// A setting's bytes as UTF-8: kept when they are valid UTF-8, else read as
// Windows-1252 (the undefined five as their C1 code points, so nothing is
// lost).
std::string SettingTextAsUtf8(std::string_view Bytes);

// Text entered by the user (UTF-8) as bytes for the settings file.
// PreferUtf8=false gives Windows-1252, falling back to UTF-8 for the whole
// text when a character has no Windows-1252 byte.
std::string SettingTextFromUtf8(std::string_view Utf8, bool PreferUtf8);
