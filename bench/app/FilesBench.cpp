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

    // The largest picture within the bounds, and the case from the field.
    for (const int Side : {4000, 5600}) {
        const fs::path Led = Dir / ("led" + std::to_string(Side) + ".bmp");
        {
            QImage Image(Side, Side, QImage::Format_RGB888);
            Image.fill(qRgb(200, 30, 30));
            Image.save(QString::fromStdString(Led.string()), "BMP");
        }
        const std::string Name = "click, " + std::to_string(Side) + " x " + std::to_string(Side) + " bitmap (" +
                                 std::to_string(fs::file_size(Led) >> 20) + " MiB)";
        InChild(Name.c_str(), [&] {
            int Argc = 1;
            char Arg0[] = "bench";
            char* Argv[] = {Arg0, nullptr};
            QApplication App(Argc, Argv);
            QLabel Indicator;
            Indicator.resize(17, 17);
            TPicture Picture;
            std::vector<double> Load, Assign;
            for (int Click = 0; Click < 9; ++Click) {
                auto Start = Clock::now();
                Picture.LoadFromFile(Led.string());
                Load.push_back(MillisSince(Start));
                Start = Clock::now();
                AssignPicture(&Indicator, Picture.Image());
                Assign.push_back(MillisSince(Start));
            }
            char Text[160];
            std::snprintf(Text, sizeof Text, "first load %.1f ms; median of 9: load %s, scale %s", Load[0],
                          Median(Load).c_str(), Median(Assign).c_str());
            return std::string(Text);
        });
    }
    fs::remove_all(Dir);
    return 0;
}
