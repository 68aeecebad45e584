// The window's text of 8-bit bytes (over text/) and the indicator pictures.
#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <fstream>
#include <optional>

#include "ProgramTestSupport.h"
#include "Picture.h"
#include "SettingsStore.h"
#include "TextCodec.h"
#include "Utf8.h"

TEST(TextCodec, SettingTextIsUtf8ElseWindows1252) {
    // Valid UTF-8 is read as UTF-8; any other text is read byte by byte as Windows-1252, so 0xfc
    // is ü, 0x80 € and 0x9c œ.
    EXPECT_EQ(SettingTextToDisplay("Gr\xc3\xbcn"), QString::fromUtf8("Grün"));
    EXPECT_EQ(SettingTextToDisplay("M\xfcller \x80 \x9c"), QString::fromUtf8("Müller € œ"));
    // The five bytes that Windows-1252 leaves undefined come through as the code points of the
    // same number.
    EXPECT_EQ(SettingTextToDisplay(std::string("\x81\x8d\x8f\x90\x9d", 5)),
              QString(QChar(0x81)) + QChar(0x8d) + QChar(0x8f) + QChar(0x90) + QChar(0x9d));
}

// Byte by byte the code page is tested in tests/text; here through QString.
TEST(TextCodec, EveryWindows1252ByteSurvivesARoundTrip) {
    std::string All;
    // Bytes 1 to 255 together are never valid UTF-8, so reading them goes through Windows-1252 and
    // writing back without UTF-8 must give every byte again.
    for (int B = 1; B < 256; ++B) All += char(B);
    ASSERT_FALSE(IsValidUtf8(All));
    EXPECT_EQ(DisplayToSettingText(SettingTextToDisplay(All), false), All);
}

TEST(TextCodec, TypedTextToSettingBytes) {
    // With the second argument true the text is written as UTF-8; with false, as Windows-1252
    // while each character has a byte there.
    EXPECT_EQ(DisplayToSettingText(QString::fromUtf8("Müller €"), false), "M\xfcller \x80");
    EXPECT_EQ(DisplayToSettingText(QString::fromUtf8("Müller €"), true), "M\xc3\xbcller \xe2\x82\xac");
    // No Windows-1252 byte for the arrow: the whole text goes as UTF-8.
    EXPECT_EQ(DisplayToSettingText(QString::fromUtf8("ü→"), false), "\xc3\xbc\xe2\x86\x92");
    EXPECT_EQ(DisplayToSettingText("", false), "");
}

TEST(TextCodec, ReceivedBytesOneCharacterPerByteControlsVisible) {
    // CR LF, a lone CR and a lone LF each become one line break, so "\r\r\n" gives two. Control
    // bytes become control pictures and DEL becomes U+2421; the undefined 0x81 and 0x9d show as
    // U+FFFD, and markup stays literal text.
    const std::pair<std::string, QString> Cases[] = {
        {"AB", "AB"},
        {"X\r\nY", "X\nY"},
        {"X\rY", "X\nY"},
        {"X\nY", "X\nY"},
        {"\n\r", "\n\n"},
        {"\r\r\n", "\n\n"},
        {std::string("\0", 1), QString::fromUtf8("\u2400")},
        {"\x01\x09\x1f\x7f", QString::fromUtf8("\u2401\u2409\u241f\u2421")},
        {"\x80\xa0\xff", QString::fromUtf8("\u20ac\u00a0\u00ff")},
        {"\x81\x9d", QString::fromUtf8("\ufffd\ufffd")},
        {"Gr\xc3\xbcn", QString::fromUtf8("GrÃ¼n")},  // bytes, not UTF-8
        {"<i>&lt;", "<i>&lt;"},
    };
    for (const auto& [Bytes, Shown] : Cases) EXPECT_EQ(ReceivedBytesToDisplay(Bytes), Shown) << Bytes;
}

TEST(TextCodec, ReceptionEntryLeavesOutLineEndsAtItsEdges) {
    // nullopt means no entry at all; empty input still gives an empty entry. Line ends at either
    // edge are dropped, those inside are kept.
    const std::pair<std::string, std::optional<QString>> Cases[] = {
        {"", QString()},  // a report with nothing waiting: an empty entry
        {"\r", std::nullopt},
        {"\n", std::nullopt},
        {"\r\n\n\r", std::nullopt},
        {"A", "A"},
        {"A\r\n", "A"},
        {"\nA", "A"},
        {"\r\nA\r\nB\r\n", "A\nB"},
        {"A\n\nB", "A\n\nB"},
        {" \r", " "},
        {std::string("\0\r", 2), QString::fromUtf8("\u2400")},
    };
    for (const auto& [Bytes, Entry] : Cases) EXPECT_EQ(ReceptionEntry(Bytes), Entry) << Bytes;
}

TEST(Pictures, LayoutLedIsAGreyUnlitLedOnWindowGrey) {
    const QImage Led = LayoutLedOff();
    EXPECT_EQ(Led.size(), QSize(15, 15));
    EXPECT_EQ(Led.format(), QImage::Format_Indexed8);
    EXPECT_EQ(Led.colorCount(), 256);
    // The corner shows the window's grey 192, the background the LED is drawn on.
    EXPECT_EQ(Led.pixel(0, 0), qRgb(192, 192, 192));
    int Darkest = 255, Brightest = 0;
    for (int Y = 0; Y < 15; ++Y)
        for (int X = 0; X < 15; ++X) {
            const QRgb P = Led.pixel(X, Y);
            // Every pixel must be a grey: equal red, green and blue.
            ASSERT_TRUE(qRed(P) == qGreen(P) && qGreen(P) == qBlue(P));
            Darkest = std::min(Darkest, qRed(P));
            Brightest = std::max(Brightest, qRed(P));
        }
    EXPECT_GE(Darkest, 20);
    EXPECT_LE(Brightest, 234);
    EXPECT_LT(Darkest, 100);  // a visible rim
}

TEST(Pictures, LoadErrorsKeepThePictureHeldBefore) {
    EnsureQApplication();
    QTemporaryDir Dir;
    const std::string Path = Dir.path().toStdString();
    const std::string Good = std::string(RELAIS_EXAMPLE_DIR) + "/ledon.bmp";
    auto Write = [&](const std::string& Name, const std::string& Bytes) {
        std::ofstream(Path + "/" + Name, std::ios::binary) << Bytes;
        return Path + "/" + Name;
    };
    TPicture Picture;
    // A picture that loads, so that each failure below can be checked against it.
    Picture.LoadFromFile(Good);
    const QImage Before = Picture.Image();
    ASSERT_FALSE(Before.isNull());
    // The centre pixel is far redder than green, so the lit LED was really read.
    EXPECT_EQ(qRed(Before.pixel(8, 8)) > qGreen(Before.pixel(8, 8)) + 80, true);  // lit red

    const std::pair<std::string, std::string> Cases[] = {
        {Path + "/absent.bmp", "Datei " + Path + "/absent.bmp kann nicht geöffnet werden"},
        {Path, "Datei " + Path + " kann nicht geöffnet werden"},  // a directory
        {Write("empty.bmp", ""), "Bitmap ist ungültig"},
        {Write("text.bmp", "hello"), "Bitmap ist ungültig"},
        {Write("b.bmp", "B"), "Bitmap ist ungültig"},
        {Write("header.bmp", "BM\x10\x00\x00\x00 short"), "Bitmap ist ungültig"},
    };
    // Each bad file must throw with its message, a folder giving the open error and a bad or short
    // file the bitmap error, while the picture held before stays as it was.
    for (const auto& [File, Message] : Cases) {
        try {
            Picture.LoadFromFile(File);
            ADD_FAILURE() << "no error for " << File;
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), Message);
        }
        EXPECT_EQ(Picture.Image(), Before);
    }
}
