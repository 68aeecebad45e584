// The indicator pictures' files: only regular files are read, and without
// blocking; bounds on size; a decoded picture is kept until its file changes.
#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Picture.h"
#include "ProgramTestSupport.h"
#include "ProcessIo.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        std::string Templ = (fs::temp_directory_path() / "pictures-XXXXXX").string();
        Path = mkdtemp(Templ.data());
    }
    ~TempDir() {
        std::error_code Ec;
        fs::remove_all(Path, Ec);
    }
    fs::path Path;
};

// A 24-bit bitmap of one colour.
void SaveBitmap(const fs::path& File, int Width, int Height, QRgb Colour) {
    QImage Image(Width, Height, QImage::Format_RGB888);
    Image.fill(Colour);
    ASSERT_TRUE(Image.save(QString::fromStdString(File.string()), "BMP"));
}

void Put32(std::string& B, uint32_t V) {
    for (int I = 0; I < 4; ++I) B.push_back(char((V >> (8 * I)) & 0xFF));
}

// A bitmap header declaring Width x Height pixels of 24 bits, the file made
// as long as the pixels need (sparse: no block holds data).
void DeclareBitmap(const fs::path& File, int32_t Width, int32_t Height) {
    const uint64_t Row = (uint64_t(std::abs(Width)) * 3 + 3) / 4 * 4;
    const uint64_t Size = 54 + Row * uint64_t(std::abs(Height));
    std::string B = "BM";
    Put32(B, uint32_t(Size));
    Put32(B, 0);
    Put32(B, 54);
    Put32(B, 40);
    Put32(B, uint32_t(Width));
    Put32(B, uint32_t(Height));
    B += std::string("\x01\x00\x18\x00", 4);  // one plane, 24 bits
    for (int I = 0; I < 6; ++I) Put32(B, 0);
    std::ofstream(File, std::ios::binary) << B;
    ASSERT_EQ(truncate(File.c_str(), off_t(Size)), 0);
}

// Loads in another thread, so that a load that blocks fails the test
// instead of hanging it; a FIFO's waiting reader is then freed by a writer.
std::string LoadBounded(TPicture& Picture, const fs::path& File) {
    auto Load = std::async(std::launch::async, [&]() -> std::string {
        try {
            Picture.LoadFromFile(File.string());
        } catch (const Exception& E) {
            return E.Message();
        }
        return "loaded";
    });
    if (Load.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        const int Writer = ::open(File.c_str(), O_WRONLY | O_NONBLOCK);
        if (Writer >= 0) ::close(Writer);
        Load.wait();
        return "blocked";
    }
    return Load.get();
}

std::string OpenError(const fs::path& File) {
    return "Datei " + File.string() + " kann nicht geöffnet werden";
}

}  // namespace

TEST(PictureFiles, OnlyRegularFilesAreOpened) {
    EnsureQApplication();
    TempDir Dir;
    SaveBitmap(Dir.Path / "good.bmp", 9, 9, qRgb(255, 0, 0));
    const bool Root = geteuid() == 0;
    // The null device's node in the temporary folder: a wrong read of it
    // harms nothing and ends at once.
    auto Device = [](const fs::path& P) {
        ASSERT_EQ(mknod(P.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
    };
    struct Row {
        const char* Name;
        std::function<void(const fs::path&)> Make;
        bool NeedsRoot = false;
    };
    const Row Rows[] = {
        {"a FIFO", [](const fs::path& P) { mkfifo(P.c_str(), 0666); }},
        {"a link to a FIFO",
         [&](const fs::path& P) {
             mkfifo((Dir.Path / "fifo").c_str(), 0666);
             fs::create_symlink(Dir.Path / "fifo", P);
         }},
        {"a character device", Device, true},
        {"a link to a character device",
         [&](const fs::path& P) {
             Device(Dir.Path / "null");
             fs::create_symlink(Dir.Path / "null", P);
         },
         true},
        {"a link to a directory", [&](const fs::path& P) { fs::create_symlink(Dir.Path, P); }},
        {"a dangling link", [&](const fs::path& P) { fs::create_symlink(Dir.Path / "gone", P); }},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        if (R.NeedsRoot && !Root) continue;
        const fs::path File = Dir.Path / "ledon.bmp";
        R.Make(File);
        TPicture Picture;
        Picture.LoadFromFile((Dir.Path / "good.bmp").string());
        const QImage Before = Picture.Image();
        EXPECT_EQ(LoadBounded(Picture, File), OpenError(File));
        EXPECT_EQ(Picture.Image(), Before);
        fs::remove(File);
        fs::remove(Dir.Path / "fifo");
        fs::remove(Dir.Path / "null");
    }
}

// A file or a declared picture beyond the bounds is refused before it is
// read whole; the bounds themselves still load.
TEST(PictureFiles, BoundsOnFileAndPictureSize) {
    EnsureQApplication();
    TempDir Dir;
    struct Row {
        const char* Name;
        std::function<void(const fs::path&)> Make;
        const char* Expected;
    };
    const Row Rows[] = {
        {"file beyond 64 MiB",
         [](const fs::path& P) {
             std::ofstream(P, std::ios::binary) << "BM";
             ASSERT_EQ(truncate(P.c_str(), MaxPictureFileSize + 1), 0);
         },
         "Bitmap ist ungültig"},
        {"4001 x 4001 declared", [](const fs::path& P) { DeclareBitmap(P, 4001, 4001); }, "Bitmap ist ungültig"},
        {"top-down 4001 x 4001", [](const fs::path& P) { DeclareBitmap(P, 4001, -4001); }, "Bitmap ist ungültig"},
        {"1 x 2^31 declared", [](const fs::path& P) {
             std::string B = "BM";
             Put32(B, 60);
             Put32(B, 0);
             Put32(B, 54);
             Put32(B, 40);
             Put32(B, 1);
             Put32(B, 0x80000000u);
             B += std::string(28, '\0');
             std::ofstream(P, std::ios::binary) << B;
         },
         "Bitmap ist ungültig"},
        {"16 million pixels: loads", [](const fs::path& P) { DeclareBitmap(P, 4000, 4000); }, "loaded"},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        const fs::path File = Dir.Path / "ledon.bmp";
        R.Make(File);
        TPicture Picture;
        const size_t Before = BytesRead();
        EXPECT_EQ(LoadBounded(Picture, File), R.Expected);
        if (std::string(R.Expected) != "loaded") {
            EXPECT_LT(BytesRead() - Before, size_t(1) << 20);
        } else {
            EXPECT_EQ(Picture.Image().size(), QSize(4000, 4000));
        }
        fs::remove(File);
    }
}

// A picture is decoded once per change of its file; in between a load reads
// no byte of it. Every step gives what a first load gives.
TEST(PictureFiles, ADecodedPictureIsKeptUntilTheFileChanges) {
    EnsureQApplication();
    TempDir Dir;
    const fs::path File = Dir.Path / "ledon.bmp";
    const fs::path Other = Dir.Path / "ledoff.bmp";
    SaveBitmap(File, 200, 200, qRgb(255, 0, 0));
    SaveBitmap(Other, 200, 200, qRgb(0, 0, 255));

    TPicture Cached;
    auto Outcome = [](TPicture& Picture, const fs::path& F) {
        const std::string Result = LoadBounded(Picture, F);
        return Result == "loaded" ? "colour " + std::to_string(Picture.Image().pixel(5, 5)) : Result;
    };
    // The cached picture's outcome, and the bytes read for it.
    auto LoadBoth = [&](const fs::path& F, size_t& Read) {
        const size_t Before = BytesRead();
        const std::string Result = Outcome(Cached, F);
        Read = BytesRead() - Before;
        TPicture Fresh;
        EXPECT_EQ(Result, Outcome(Fresh, F));
        return Result;
    };
    size_t Read = 0;
    const std::string Red = LoadBoth(File, Read);
    EXPECT_GT(Read, size_t(100'000));
    EXPECT_EQ(LoadBoth(File, Read), Red);
    EXPECT_LT(Read, size_t(10'000));  // reading /proc/self/io counts too
    EXPECT_NE(LoadBoth(Other, Read), Red);
    EXPECT_EQ(LoadBoth(File, Read), Red);  // each name keeps its own
    EXPECT_LT(Read, size_t(10'000));

    struct Step {
        const char* Name;
        std::function<void()> Change;
        bool Decodes;  // the file is read again
    };
    const fs::path Fresh = Dir.Path / "fresh.bmp";
    const Step Steps[] = {
        {"rewritten in place, other size", [&] { SaveBitmap(File, 201, 200, qRgb(0, 255, 0)); }, true},
        {"replaced by another file",
         [&] {
             SaveBitmap(Fresh, 201, 200, qRgb(0, 0, 255));
             fs::rename(Fresh, File);
         },
         true},
        {"same size, new time",
         [&] {
             SaveBitmap(File, 201, 200, qRgb(255, 255, 0));
             const timespec Times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
             utimensat(AT_FDCWD, File.c_str(), Times, 0);
         },
         true},
        {"same time, a nanosecond later",
         [&] {
             SaveBitmap(File, 201, 200, qRgb(0, 255, 255));
             const timespec Times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 124}};
             utimensat(AT_FDCWD, File.c_str(), Times, 0);
         },
         true},
        {"unchanged", [] {}, false},
        {"gone", [&] { fs::remove(File); }, false},
        {"a FIFO now", [&] { mkfifo(File.c_str(), 0666); }, false},
        {"no bitmap now",
         [&] {
             fs::remove(File);
             std::ofstream(File, std::ios::binary) << "hello";
         },
         true},
        {"the first picture again", [&] { SaveBitmap(File, 200, 200, qRgb(255, 0, 0)); }, true},
    };
    for (const Step& S : Steps) {
        SCOPED_TRACE(S.Name);
        const QImage Before = Cached.Image();
        S.Change();
        const std::string Result = LoadBoth(File, Read);
        if (Result.rfind("colour ", 0) != 0) {
            EXPECT_EQ(Cached.Image(), Before);
        }
        if (S.Decodes) {
            EXPECT_GT(Read, size_t(0));
        } else {
            EXPECT_LT(Read, size_t(10'000));
        }
    }
}

// A click shows the picture at the indicator's size; the scaled picture is
// made once per decoded one (a large picture took long to scale on every
// click), and it is what scaling the decoded one gives.
TEST(PictureFiles, TheScaledPictureIsKeptWithTheDecodedOne) {
    EnsureQApplication();
    TempDir Dir;
    const fs::path On = Dir.Path / "ledon.bmp", Off = Dir.Path / "ledoff.bmp";
    SaveBitmap(On, 300, 200, qRgb(255, 0, 0));
    SaveBitmap(Off, 300, 200, qRgb(0, 0, 255));
    const QSize Indicator(17, 17);

    TPicture Picture;
    Picture.LoadFromFile(On.string());
    const QImage OnScaled = Picture.Scaled(Indicator);
    EXPECT_EQ(OnScaled, ScaledPicture(Picture.Image(), Indicator));
    EXPECT_EQ(OnScaled.size(), Indicator);
    EXPECT_EQ(OnScaled.pixel(8, 8), qRgb(255, 0, 0));

    // Clicks switch between the two names: each keeps its own scaled picture.
    for (int Click = 0; Click < 3; ++Click) {
        Picture.LoadFromFile(Off.string());
        EXPECT_EQ(Picture.Scaled(Indicator).pixel(8, 8), qRgb(0, 0, 255));
        Picture.LoadFromFile(On.string());
        EXPECT_EQ(Picture.Scaled(Indicator).cacheKey(), OnScaled.cacheKey()) << Click;
    }
    // Another size is scaled anew.
    EXPECT_EQ(Picture.Scaled(QSize(20, 30)).size(), QSize(20, 30));
    // A failed load keeps the picture, and the scaled one, held before.
    EXPECT_THROW(Picture.LoadFromFile((Dir.Path / "missing.bmp").string()), Exception);
    EXPECT_EQ(Picture.Scaled(QSize(20, 30)).pixel(1, 1), qRgb(255, 0, 0));
    // A changed file is decoded and scaled again.
    SaveBitmap(On, 301, 200, qRgb(0, 255, 0));
    Picture.LoadFromFile(On.string());
    const QImage Changed = Picture.Scaled(Indicator);
    EXPECT_NE(Changed.cacheKey(), OnScaled.cacheKey());
    EXPECT_EQ(Changed.pixel(8, 8), qRgb(0, 255, 0));
}
