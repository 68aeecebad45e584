/*
 * Maps each received byte to a shown character. Control pictures come first, then the undefined
 * Windows-1252 bytes become U+FFFD, and the rest become their Windows-1252 character.
 */
#include "ControlPictures.h"

#include "CodePage1252.h"
#include "Utf8.h"

char32_t ControlPicture(unsigned char Byte) {
    // The pictures start at U+2400, so byte 0x0D gives U+240D.
    if (Byte < 0x20) return 0x2400 + Byte;
    if (Byte == 0x7F) return 0x2421;
    return 0;
}

char32_t VisibleCharacter(unsigned char Byte) {
    if (const char32_t Picture = ControlPicture(Byte)) return Picture;
    if (!Cp1252Defines(Byte)) return 0xFFFD;
    return Cp1252ToUnicode(Byte);
}

std::string VisibleUtf8(std::string_view Bytes) {
    std::string Out;
    Out.reserve(Bytes.size());
    for (const char B : Bytes) AppendUtf8(Out, VisibleCharacter(static_cast<unsigned char>(B)));
    return Out;
}
