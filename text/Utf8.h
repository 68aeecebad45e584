// UTF-8: writing a code point, reading one, and telling well-formed text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends the code point's one to four bytes. A surrogate code point is
// written as its three bytes too: the settings store keeps a lone UTF-16
// surrogate that way, so that a save writes back the same code unit.
void AppendUtf8(std::string& Out, char32_t CodePoint);

// The code point of the UTF-8 sequence at Text[At] and its Length in bytes;
// Length 0 (and 0 returned) when no well-formed sequence starts there: a
// continuation byte, an overlong form, a sequence cut short or one above
// U+10FFFF. Surrogate code points are read as AppendUtf8 writes them.
char32_t DecodeUtf8(std::string_view Text, size_t At, size_t& Length);

// True when Bytes is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view Bytes);
