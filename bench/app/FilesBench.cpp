// Huge inputs: loading a settings file of gigabytes of zeros, and a click's
// picture work (load + scale into the indicator) with a large bitmap. Each
// case runs in a child process so its peak memory is its own.
// usage: bench_app_files [gigabytes of zeros=3]   (QT_QPA_PLATFORM defaults to offscreen)
#include <QApplication>
#include <QImage>
#include <QLabel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Picture.h"
#include "SettingsStore.h"
#include "ControlWindow.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double MillisSince(Clock::time_point Start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// Runs Body in a child; prints its line and the child's peak memory.
void InChild(const char* Name, const std::function<std::string()>& Body) {
    std::fflush(stdout);
    const pid_t Pid = fork();
    if (Pid == 0) {
        std::string Line;
        try {
            Line = Body();
        } catch (const std::exception& E) {
            Line = std::string("failed: ") + E.what();
        }
        rusage Usage{};
        getrusage(RUSAGE_SELF, &Usage);
        std::printf("%-44s %s; peak memory %.1f MB\n", Name, Line.c_str(), Usage.ru_maxrss / 1024.0);
        std::fflush(stdout);
        _exit(0);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
}

// A Windows bitmap of Side x Side pixels in one colour, 8 bits per pixel,
// run-length encoded (BI_RLE8): small on disk, 16 million pixels decoded.
void WriteRle8(const fs::path& File, int Side) {
    std::string Data;
    for (int Y = 0; Y < Side; ++Y) {
        for (int Left = Side; Left > 0; Left -= 255) Data += {char(std::min(Left, 255)), char(1)};
        Data += {0, 0};  // end of line
    }
    Data += {0, 1};  // end of bitmap
    const uint32_t Palette = 256 * 4, Offset = 14 + 40 + Palette;
    std::string Bmp(Offset, '\0');
    auto Put32 = [&](size_t At, uint32_t V) {
        for (int I = 0; I < 4; ++I) Bmp[At + size_t(I)] = char(V >> (8 * I));
    };
    Bmp[0] = 'B';
    Bmp[1] = 'M';
    Put32(2, uint32_t(Offset + Data.size()));
    Put32(10, Offset);
    Put32(14, 40);
    Put32(18, uint32_t(Side));
    Put32(22, uint32_t(Side));
    Bmp[26] = 1;   // planes
    Bmp[28] = 8;   // bits per pixel
    Put32(30, 1);  // BI_RLE8
    Put32(34, uint32_t(Data.size()));
    Put32(46, 256);
    for (int I = 0; I < 256; ++I) Put32(54 + size_t(I) * 4, I == 1 ? 0x00C81E1E : uint32_t(I * 0x010101));
    std::ofstream(File, std::ios::binary) << Bmp << Data;
}

std::string Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    char Text[64];
    std::snprintf(Text, sizeof Text, "%.2f ms", Values[Values.size() / 2]);
    return Text;
}

}  // namespace

int main(int argc, char** argv) {
    const long Gigabytes = argc > 1 ? std::atol(argv[1]) : 3;
    setenv("QT_QPA_PLATFORM", getenv("QT_QPA_PLATFORM") ? getenv("QT_QPA_PLATFORM") : "offscreen", 1);
    const fs::path Dir = fs::temp_directory_path() / ("bench-files-" + std::to_string(getpid()));
    fs::create_directories(Dir);

    const fs::path Zeros = Dir / "Init.txt";
    { std::ofstream(Zeros, std::ios::binary) << "Relais1=Pumpe\r\n"; }
    fs::resize_file(Zeros, uintmax_t(Gigabytes) << 30);
    InChild(("settings: load of " + std::to_string(Gigabytes) + " GiB, text then zeros").c_str(), [&] {
        TSettingsList List;
        const auto Start = Clock::now();
        List.LoadFile(Zeros.string());
        char Text[64];
        std::snprintf(Text, sizeof Text, "%.1f ms, %d line(s)", MillisSince(Start), List.Count());
        return std::string(Text);
    });

    // The largest picture within the bounds, the same run-length encoded (the
    // case from the field), and one beyond the bounds.
    struct Case {
        int Side;
        bool Rle;
    };
    for (const Case C : {Case{4000, false}, Case{4000, true}, Case{5600, false}}) {
        const fs::path Led = Dir / ("led" + std::to_string(C.Side) + (C.Rle ? "rle" : "") + ".bmp");
        if (C.Rle) {
            WriteRle8(Led, C.Side);
        } else {
            QImage Image(C.Side, C.Side, QImage::Format_RGB888);
            Image.fill(qRgb(200, 30, 30));
            Image.save(QString::fromStdString(Led.string()), "BMP");
        }
        const std::string Name = "click, " + std::to_string(C.Side) + " x " + std::to_string(C.Side) +
                                 (C.Rle ? " RLE8" : "") + " bitmap (" + std::to_string(fs::file_size(Led) >> 10) +
                                 " KiB)";
        InChild(Name.c_str(), [&] {
            int Argc = 1;
            char Arg0[] = "bench";
            char* Argv[] = {Arg0, nullptr};
            QApplication App(Argc, Argv);
            // "Alle Relais ausschalten": one load, five indicators.
            std::vector<QLabel> Indicators(5);
            for (QLabel& Indicator : Indicators) Indicator.resize(17, 17);
            TPicture Picture;
            std::vector<double> Load, Assign;
            for (int Click = 0; Click < 9; ++Click) {
                auto Start = Clock::now();
                Picture.LoadFromFile(Led.string());
                Load.push_back(MillisSince(Start));
                Start = Clock::now();
                for (QLabel& Indicator : Indicators) AssignPicture(&Indicator, Picture.Scaled(Indicator.size()));
                Assign.push_back(MillisSince(Start));
            }
            char Text[200];
            std::snprintf(Text, sizeof Text,
                          "first click: load %.1f ms, five indicators %.1f ms; median of 9: load %s, five indicators %s",
                          Load[0], Assign[0], Median(Load).c_str(), Median(Assign).c_str());
            return std::string(Text);
        });
    }
    fs::remove_all(Dir);
    return 0;
}
