// Received bytes made visible: a control character would show as nothing
// (or break the line), so it shows as its Unicode control picture.
#pragma once

#include <string>
#include <string_view>

// The control picture of a C0 control (U+2400..U+241F) or of DEL (U+2421);
// 0 for any other byte.
char32_t ControlPicture(unsigned char Byte);

// One received byte as the character shown for it: its control picture,
// else its Windows-1252 character; the five bytes Windows-1252 leaves
// undefined as U+FFFD.
char32_t VisibleCharacter(unsigned char Byte);

// The bytes as UTF-8, one VisibleCharacter per byte; CR and LF as their
// pictures too (the caller cuts lines before, where it wants them).
std::string VisibleUtf8(std::string_view Bytes);
