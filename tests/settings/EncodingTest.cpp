// Init.txt as editors write it: UTF-16 with a byte-order mark (Windows
// Notepad's "Unicode"), UTF-8 with a mark, and bytes after a NUL. A load
// finds every key; a save writes the encoding and mark the file had and
// never drops bytes it did not understand.
#include "FileBytes.h"
#include "SettingsStore.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string Units(const std::u16string& Text, bool BigEndian) {
    std::string Out;
    for (char16_t U : Text) {
        const char Hi = char(U >> 8), Lo = char(U & 0xFF);
        Out += BigEndian ? std::string{Hi, Lo} : std::string{Lo, Hi};
    }
    return Out;
}

}  // namespace

// What Notepad writes: a mark, then UTF-16 with CR LF. Captions with
// umlauts, the port and a device line load; "OK" writes the same encoding.
TEST(SettingsEncoding, Utf16WithAMarkLoadsAndSavesAsUtf16) {
    for (const bool BigEndian : {false, true}) {
        SCOPED_TRACE(BigEndian ? "big-endian" : "little-endian");
        const std::string Mark = BigEndian ? "\xFE\xFF" : "\xFF\xFE";
        TempDir Dir;
        const fs::path Init = Dir.Path / "Init.txt";
        WriteBytes(Init, Mark + Units(u"Relais1=K\u00fcche\r\nRelais2=Pumpe \U0001F4A7\r\nComPort=2\r\n"
                                      u"COM2=/dev/ttyUSB7\r\n; Kommentar\r\n",
                                      BigEndian));
        TSettingsList L;
        ASSERT_TRUE(L.LoadIfReadable(Init.string()));
        EXPECT_EQ(L.ValueOf("Relais1"), "K\xc3\xbc" "che");
        EXPECT_EQ(L.ValueOf("Relais2"), "Pumpe \xf0\x9f\x92\xa7");
        EXPECT_EQ(L.ValueOf("ComPort"), "2");
        EXPECT_EQ(L.ValueOf("COM2"), "/dev/ttyUSB7");
        EXPECT_TRUE(L.Unicode());

        L.PutValue("Relais3", "Gr\xc3\xbc" "n");
        L.PutValue("ComPort", "3");
        L.SaveFile(Init.string());
        EXPECT_EQ(ReadBytes(Init), Mark + Units(u"Relais1=K\u00fcche\r\nRelais2=Pumpe \U0001F4A7\r\nComPort=3\r\n"
                                                u"COM2=/dev/ttyUSB7\r\n; Kommentar\r\nRelais3=Gr\u00fcn\r\n",
                                                BigEndian));
    }
}

TEST(SettingsEncoding, AUtf8MarkHidesNoKeyAndStays) {
    TempDir Dir;
    const fs::path Init = Dir.Path / "Init.txt";
    WriteBytes(Init, "\xEF\xBB\xBFRelais1=K\xc3\xbc" "che\r\nComPort=2\r\n");
    TSettingsList L;
    L.LoadFile(Init.string());
    EXPECT_EQ(L.ValueOf("Relais1"), "K\xc3\xbc" "che");
    EXPECT_TRUE(L.Unicode());
    L.PutValue("Relais1", "Licht");
    L.SaveFile(Init.string());
    EXPECT_EQ(ReadBytes(Init), "\xEF\xBB\xBFRelais1=Licht\r\nComPort=2\r\n");
    // A file without a mark stays without one, its bytes as they were.
    WriteBytes(Init, "Relais1=K\xfc" "che\r\n");
    L.LoadFile(Init.string());
    EXPECT_FALSE(L.Unicode());
    L.SaveFile(Init.string());
    EXPECT_EQ(ReadBytes(Init), "Relais1=K\xfc" "che\r\n");
}

// A value given as Windows-1252 bytes (not UTF-8) goes into a UTF-16 file as
// the characters the window shows for them.
TEST(SettingsEncoding, Windows1252BytesIntoAUtf16FileAsTheirCharacters) {
    TempDir Dir;
    const fs::path Init = Dir.Path / "Init.txt";
    WriteBytes(Init, "\xFF\xFE" + Units(u"ComPort=2\r\n", false));
    TSettingsList L;
    L.LoadFile(Init.string());
    L.PutValue("Relais1", "K\xfc" "che \x80 \x81");
    L.SaveFile(Init.string());
    EXPECT_EQ(ReadBytes(Init), "\xFF\xFE" + Units(u"ComPort=2\r\nRelais1=K\u00fcche \u20ac \u0081\r\n", false));
}

// Bytes the store does not understand come back as they were: a UTF-16
// surrogate without its partner, an odd last byte, anything after a NUL.
TEST(SettingsEncoding, ASaveKeepsWhatItDidNotUnderstand) {
    using namespace std::string_literals;
    const std::string Le = "\xFF\xFE";
    struct Row {
        const char* Name;
        std::string File;  // saved back unchanged
        std::string Relais1;
    };
    const Row Rows[] = {
        {"lone high surrogate", Le + Units(u"Relais1=a\xD800z\r\n", false), "a\xed\xa0\x80z"},
        {"lone low surrogate at the end", Le + Units(u"Relais1=a\xDC01\r\n", false), "a\xed\xb0\x81"},
        {"high surrogate ending a line", Le + Units(u"Relais1=b\xDBFF\r\n", false), "b\xed\xaf\xbf"},
        {"odd last byte", Le + Units(u"Relais1=c\r\n", false) + "\x41", "c"},
        {"UTF-16 NUL and what follows", Le + Units(u"Relais1=d\r\n", false) + "\0\0x\0\xff"s, "d"},
        {"NUL and what follows", "Relais1=e\r\n\0\0garbage\r\nRelais1=f\r\n"s, "e"},
        {"UTF-8 mark, NUL and what follows", "\xEF\xBB\xBFRelais1=g\r\n\0tail"s, "g"},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        TempDir Dir;
        const fs::path Init = Dir.Path / "Init.txt";
        WriteBytes(Init, R.File);
        TSettingsList L;
        L.LoadFile(Init.string());
        EXPECT_EQ(L.ValueOf("Relais1"), R.Relais1);
        L.SaveFile(Init.string());
        EXPECT_EQ(ReadBytes(Init), R.File);
    }
}

// What follows the NUL is kept up to 64 KiB; beyond that it was not all
// read, and the save is refused with the old file left whole.
TEST(SettingsEncoding, ATailBeyondItsLimitRefusesTheSave) {
    using namespace std::string_literals;
    for (const size_t Tail : {TSettingsList::TailLimit, TSettingsList::TailLimit + 1}) {
        SCOPED_TRACE(Tail);
        TempDir Dir;
        const fs::path Init = Dir.Path / "Init.txt";
        const std::string File = "Relais1=A\r\n"s + std::string(Tail, '\0');
        WriteBytes(Init, File);
        TSettingsList L;
        L.LoadFile(Init.string());
        L.PutValue("Relais1", "B");
        try {
            L.SaveFile(Init.string());
            EXPECT_EQ(Tail, TSettingsList::TailLimit);
            EXPECT_EQ(ReadBytes(Init), "Relais1=B\r\n"s + std::string(Tail, '\0'));
        } catch (const EFCreateError& E) {
            EXPECT_EQ(Tail, TSettingsList::TailLimit + 1);
            EXPECT_EQ(E.Message(), "Datei " + Init.string() + " kann nicht erstellt werden");
            EXPECT_EQ(ReadBytes(Init), File);
        }
    }
}

// A file without a mark whose first line, after an edit, begins with the
// bytes of one would read back as UTF-16 or lose them: the save is refused.
TEST(SettingsEncoding, ASaveThatWouldBeginWithAMarkIsRefused) {
    for (const std::string Line : {"\xff\xfe=1", "\xfe\xff", "\xef\xbb\xbfKey=1"}) {
        TempDir Dir;
        const fs::path Init = Dir.Path / "Init.txt";
        const std::string File = "Relais1=X\r\n" + Line + "\r\n";
        WriteBytes(Init, File);
        TSettingsList L;
        L.LoadFile(Init.string());
        L.PutValue("Relais1", "");
        EXPECT_THROW(L.SaveFile(Init.string()), EFCreateError);
        EXPECT_EQ(ReadBytes(Init), File);
    }
}

// Any UTF-16 file with a mark, whatever its code units: the text before the
// first U+0000 saves as the same code units but for line ends, and the rest
// as the same bytes; a second round changes nothing.
TEST(SettingsEncoding, RoundTripOfArbitraryUtf16) {
    std::mt19937 Random(20261217);
    const char16_t Alphabet[] = {u'a', u'=', u'\r', u'\n', 0, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFC, 0x20AC, 0xFFFF};
    for (int Run = 0; Run < 3000; ++Run) {
        const bool BigEndian = Random() % 2;
        std::u16string Text(Random() % 30, u' ');
        for (char16_t& U : Text)
            U = (Random() % 4 == 0) ? char16_t(Random() % 0x10000) : Alphabet[Random() % std::size(Alphabet)];
        std::string Bytes = (BigEndian ? "\xFE\xFF" : "\xFF\xFE") + Units(Text, BigEndian);
        if (Random() % 4 == 0) Bytes.push_back(char(Random()));
        TSettingsList L;
        L.SetText(Bytes);
        const std::string Saved = L.Text();
        ASSERT_EQ(Saved.substr(0, 2), Bytes.substr(0, 2));

        // Code units up to the first U+0000 (or an odd last byte), without
        // CR and LF; and the bytes from there on.
        auto Split = [&](const std::string& B) {
            std::u16string Units;
            size_t I = 2;
            for (; I + 1 < B.size(); I += 2) {
                const auto Hi = (unsigned char)B[BigEndian ? I : I + 1];
                const auto Lo = (unsigned char)B[BigEndian ? I + 1 : I];
                const char16_t U = char16_t(Hi << 8 | Lo);
                if (U == 0) break;
                if (U != u'\r' && U != u'\n') Units.push_back(U);
            }
            return std::make_pair(Units, B.substr(I));
        };
        ASSERT_EQ(Split(Saved), Split(Bytes)) << "run " << Run;
        TSettingsList Again;
        Again.SetText(Saved);
        ASSERT_EQ(Again.Lines(), L.Lines());
        ASSERT_EQ(Again.Text(), Saved);
    }
}
