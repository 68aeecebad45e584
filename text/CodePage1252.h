// Windows-1252, the code page of the Init.txt files older installations
// wrote and of what the card sends.
#pragma once

#include <string>
#include <string_view>

// One byte as its character. The five bytes Windows-1252 leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 code point of the same
// number, so every byte survives a round trip.
char16_t Cp1252ToUnicode(unsigned char Byte);

// The Windows-1252 byte for a character (the undefined five included, as
// Cp1252ToUnicode gives them); -1 when there is none.
int UnicodeToCp1252(char32_t Char);

// False for the five bytes without a character of their own.
bool Cp1252Defines(unsigned char Byte);

// The bytes as UTF-8, one character per byte.
std::string Cp1252ToUtf8(std::string_view Bytes);
