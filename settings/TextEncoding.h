// The encodings an Init.txt comes in. The store holds its lines as 8-bit
// bytes: a file without a byte-order mark as it is (Windows-1252 or UTF-8,
// byte for byte), one with a UTF-8 mark without the mark, and a UTF-16 one
// (Windows Notepad's "Unicode") turned into UTF-8. A save writes the
// encoding and the mark the file had.
#pragma once

#include <string>

enum class TFileEncoding { Bytes, Utf8Bom, Utf16Le, Utf16Be };

// The mark at the start of a file's bytes, and its length; Bytes and 0 when
// there is none.
TFileEncoding EncodingOfMark(const std::string& Start, size_t& MarkLength);
// The mark a file of this encoding starts with.
std::string MarkOf(TFileEncoding Encoding);

// Turns UTF-16 code units into UTF-8 as they come, in pieces of any size. A
// surrogate without its partner (which UTF-8 cannot carry) becomes the
// three bytes of its code point, as if it were a character, so that it is
// written back as the same code unit; a save keeps what it did not
// understand.
class TUtf16Decoder {
public:
    explicit TUtf16Decoder(bool ABigEndian) : BigEndian(ABigEndian) {}
    // Decodes Count bytes into Out until a U+0000 code unit; returns the
    // number of bytes taken, which is less than Count when it stopped at
    // that code unit (not taken).
    size_t Feed(const char* Bytes, size_t Count, std::string& Out);
    // Ends the text; returns the odd byte that made no code unit, if any.
    std::string Finish(std::string& Out);

private:
    void Put(char32_t Unit, std::string& Out);
    bool BigEndian;
    std::string Odd;    // the first byte of a code unit
    char16_t High = 0;  // a high surrogate waiting for its partner
};

// The text as UTF-16 (without mark). UTF-8 sequences, lone surrogates as
// the decoder gives them included, become their code units; a byte that
// starts no sequence becomes its Windows-1252 character, the one the window
// shows for it.
std::string EncodeUtf16(const std::string& Text, bool BigEndian);
