// A card that floods the line while the control window is active, one
// pattern at a time, each in a process of its own so that no pattern inherits
// another's heap: the program's resident-memory growth, the receive list's
// size, and how long a click on "Relais1" takes to reach the card meanwhile.
//
// usage: bench_app_flood [--seconds N] [--pattern NAME]...
//   N seconds per pattern (default 20); every pattern unless some are named.
//   Patterns: lone-cr lone-lf random text 1k-lines blank-lines one-byte.
// QT_QPA_PLATFORM defaults to offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Forms.h"
#include "SettingsStore.h"
#include "ControlWindow.h"
#include "SettingsWindow.h"
#include "AboutWindow.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Pattern {
    const char* Name;
    const char* What;
    // One byte at a time, written only once the program has read the last:
    // every reception is that byte alone. Otherwise the card writes as fast
    // as the pseudo-terminal takes, so each reception is a full 1024 bytes.
    bool OnePerReception;
};

const Pattern Patterns[] = {
    {"lone-cr", "CR bytes, as fast as the line takes", false},
    {"lone-lf", "LF bytes, as fast as the line takes", false},
    {"random", "random bytes, as fast as the line takes", false},
    {"text", "printable text without line ends, as fast as the line takes", false},
    {"1k-lines", "lines of 1022 characters and CR LF, as fast as the line takes", false},
    {"blank-lines", "a character and 63 LF, over and over, as fast as the line takes", false},
    {"one-byte", "one printable byte per reception, as fast as the program reads", true},
};

// 64 KiB of the pattern's bytes; the card sends them round and round.
std::string PatternBytes(const std::string& Name) {
    std::string Bytes;
    const std::string Text = "Relais 1 EIN Relais 2 AUS Messwert 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ ";
    if (Name == "lone-cr") return std::string(4096, '\r');
    if (Name == "lone-lf") return std::string(4096, '\n');
    if (Name == "one-byte") return "x";
    if (Name == "blank-lines") {
        while (Bytes.size() < 4096) Bytes += "x" + std::string(63, '\n');
        return Bytes;
    }
    if (Name == "random") {
        std::mt19937 Random(12345);
        while (Bytes.size() < 65536) Bytes += char(Random() & 0xFF);
    } else if (Name == "text") {
        while (Bytes.size() < 65536) Bytes += Text;
    } else {
        while (Bytes.size() < 65536) {
            std::string Line;
            while (Line.size() < 1022) Line += Text;
            Bytes += Line.substr(0, 1022) + "\r\n";
        }
    }
    return Bytes;
}

long StatusKb(const char* Field) {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind(Field, 0) == 0) return std::atol(Line.c_str() + std::strlen(Field));
    return -1;
}

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// Runs one pattern in this process and prints its figures; the last line is
// "summary <pattern> <growth MB> <median ms> <worst ms>" for the parent.
int RunPattern(const Pattern& Chosen, int Seconds) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const fs::path Dir = fs::temp_directory_path() / ("bench-flood-" + std::to_string(getpid()));
    fs::create_directories(Dir);
    for (const char* File : {"Init.txt", "ledon.bmp", "ledoff.bmp"})
        fs::copy_file(fs::path(RELAIS_EXAMPLE_DIR) / File, Dir / File, fs::copy_options::overwrite_existing);
    fs::current_path(Dir);

    int Master, Slave;
    char Name[128];
    if (openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) return perror("openpty"), 1;
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
    setenv("COM1", Name, 1);
    // The other ports lead nowhere: no run reaches a system device.
    for (const char* Com : {"COM2", "COM3", "COM4"}) setenv(Com, "/nonexistent/relais-bench", 1);

    int Argc = 1;
    char Arg0[] = "bench_app_flood";
    char* Argv[] = {Arg0, nullptr};
    QApplication Qt(Argc, Argv);
    TApplication App;
    App.SetTitle("RS232-Relais-Velmora");
    SetMessageBoxFunction([](TMessageKind, const QString&, const QString& Text, const QString&) {
        std::fprintf(stderr, "box: %s\n", Text.toUtf8().constData());
    });
    Form1 = new TForm1;
    FormEinstellungen = new TFormEinstellungen;
    FormAbout = new TFormAbout;
    LoadSettings("Init.txt");

    // The reception handler's own time, to tell it apart from painting.
    qint64 WorstReceptionNs = 0;
    long long Receptions = 0;
    Form1->ComPort1->OnRxChar = [&](TObject* Sender, int32_t InQue) {
        QElapsedTimer T;
        T.start();
        Form1->ComPort1RxChar(Sender, InQue);
        WorstReceptionNs = std::max(WorstReceptionNs, T.nsecsElapsed());
        ++Receptions;
    };

    const std::string Bytes = PatternBytes(Chosen.Name);
    std::atomic<long long> Sent{0};
    std::atomic<bool> Stop{false};
    std::thread Card, Clicker, Sampler;
    std::vector<double> ClickMs;
    int ClicksLost = 0;
    std::mutex SamplesLock;
    std::vector<std::pair<double, long>> Samples;  // seconds into the flood, RSS kB
    long RssBefore = 0;
    Clock::time_point FloodStart, End;

    QElapsedTimer Loop;
    qint64 LastTick = 0, WorstStall = 0;
    QTimer Ticker;
    Ticker.setInterval(1);
    QObject::connect(&Ticker, &QTimer::timeout, [&] {
        const qint64 Now = Loop.elapsed();
        WorstStall = std::max(WorstStall, Now - LastTick);
        LastTick = Now;
    });

    QTimer::singleShot(0, [&] {
        Form1->Show();  // first activation: port open, "0" sent
        char Zero = 0;
        pollfd P{Master, POLLIN, 0};
        if (poll(&P, 1, 5000) <= 0 || read(Master, &Zero, 1) != 1 || Zero != '0') {
            std::fprintf(stderr, "no \"0\" from the program\n");
            QCoreApplication::exit(1);
            return;
        }
        // The first paint of the window is no part of the flood: let it settle.
        QElapsedTimer Settle;
        Settle.start();
        while (Settle.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        RssBefore = StatusKb("VmRSS:");
        FloodStart = Clock::now();
        End = FloodStart + std::chrono::seconds(Seconds);

        Card = std::thread([&] {
            size_t Pos = 0;
            while (!Stop && Clock::now() < End) {
                if (Chosen.OnePerReception) {
                    int Waiting = 0;
                    ioctl(Slave, FIONREAD, &Waiting);
                    if (Waiting > 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                        continue;
                    }
                    if (write(Master, Bytes.data(), 1) == 1) ++Sent;
                    // Give the line discipline time to queue it before the next look.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    continue;
                }
                pollfd W{Master, POLLOUT, 0};
                if (poll(&W, 1, 50) <= 0) continue;
                const size_t Chunk = std::min<size_t>(4096, Bytes.size() - Pos);
                const ssize_t N = write(Master, Bytes.data() + Pos, Chunk);
                if (N > 0) {
                    Sent += N;
                    Pos = (Pos + size_t(N)) % Bytes.size();
                }
            }
        });
        // A click every 250 ms, queued behind whatever the main thread has to
        // do, and the time until its "1" reaches the card.
        Clicker = std::thread([&] {
            while (!Stop && Clock::now() < End) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                const auto Clicked = Clock::now();
                QMetaObject::invokeMethod(Form1->ButtonRelais1, [] { Form1->ButtonRelais1->click(); },
                                          Qt::QueuedConnection);
                bool Got = false;
                while (!Got && Clock::now() - Clicked < std::chrono::seconds(10)) {
                    pollfd R{Master, POLLIN, 0};
                    if (poll(&R, 1, 100) <= 0) continue;
                    char C;
                    while (read(Master, &C, 1) == 1)
                        if (C == '1') Got = true;
                }
                if (Got) ClickMs.push_back(Ms(Clock::now() - Clicked));
                else ++ClicksLost;
            }
        });
        Sampler = std::thread([&] {
            while (!Stop) {
                const long Kb = StatusKb("VmRSS:");
                {
                    std::lock_guard<std::mutex> Hold(SamplesLock);
                    Samples.emplace_back(std::chrono::duration<double>(Clock::now() - FloodStart).count(), Kb);
                }
                for (int I = 0; I < 10 && !Stop; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        Loop.start();
        LastTick = 0;
        Ticker.start();
        QTimer::singleShot(Seconds * 1000, [&] {
            Ticker.stop();
            // The threads may wait for the main thread (a click, a full line):
            // keep its events running until they have ended.
            Stop = true;
            QElapsedTimer Drain;
            Drain.start();
            while (Drain.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            Card.join();
            Clicker.join();
            Sampler.join();
            QCoreApplication::exit(0);
        });
    });
    const int Result = QApplication::exec();
    if (Result != 0) return Result;

    const long RssEnd = StatusKb("VmRSS:");
    long RssPeak = RssEnd;
    // Slope over the second half: a bounded list levels off, a leak keeps climbing.
    double HalfT = 0, EndT = 0;
    long HalfKb = -1, EndKb = 0;
    for (const auto& [T, Kb] : Samples) {
        RssPeak = std::max(RssPeak, Kb);
        if (HalfKb < 0 && T >= Seconds / 2.0) HalfT = T, HalfKb = Kb;
        EndT = T, EndKb = Kb;
    }
    const double SlopeMbPerMin = HalfKb >= 0 && EndT > HalfT ? (EndKb - HalfKb) / 1024.0 / (EndT - HalfT) * 60 : 0;
    std::sort(ClickMs.begin(), ClickMs.end());
    const double Median = ClickMs.empty() ? -1 : ClickMs[ClickMs.size() / 2];
    const double Worst = ClickMs.empty() ? -1 : ClickMs.back();
    const QTextDocument* List = Form1->Memo1->document();

    std::printf("pattern %s: %s, %d s\n", Chosen.Name, Chosen.What, Seconds);
    std::printf("  sent %.1f MB (%.0f kB/s), %lld receptions, slowest reception handler %.2f ms\n",
                Sent / 1e6, Sent / 1e3 / Seconds, Receptions, WorstReceptionNs / 1e6);
    std::printf("  receive list: %d lines, %d characters\n", List->blockCount(), List->characterCount());
    std::printf("  memory: RSS %.1f MB before, %.1f MB at the end, peak %.1f MB, growth %.1f MB; "
                "second half %+.1f MB/min\n",
                RssBefore / 1024.0, RssEnd / 1024.0, RssPeak / 1024.0, (RssPeak - RssBefore) / 1024.0,
                SlopeMbPerMin);
    std::printf("  RSS by time:");
    const size_t Step = std::max<size_t>(1, Samples.size() / 10);
    for (size_t I = 0; I < Samples.size(); I += Step)
        std::printf(" %.0fs:%.0f", Samples[I].first, Samples[I].second / 1024.0);
    std::printf(" MB\n");
    std::printf("  click to byte: %zu clicks, median %.1f ms, worst %.1f ms, %d without answer in 10 s\n",
                ClickMs.size(), Median, Worst, ClicksLost);
    std::printf("  worst event-loop stall: %lld ms (1 ms ticker)\n", (long long)WorstStall);
    std::printf("summary %s %.1f %.1f %.1f\n", Chosen.Name, (RssPeak - RssBefore) / 1024.0, Median, Worst);

    delete FormAbout;
    delete FormEinstellungen;
    delete Form1;
    close(Master);
    close(Slave);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(Dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int Seconds = 20;
    bool Child = false;
    std::vector<const Pattern*> Chosen;
    for (int I = 1; I < argc; ++I) {
        const std::string Arg = argv[I];
        if (Arg == "--seconds" && I + 1 < argc) {
            Seconds = std::max(1, std::atoi(argv[++I]));
        } else if (Arg == "--pattern" && I + 1 < argc) {
            const std::string Name = argv[++I];
            auto It = std::find_if(std::begin(Patterns), std::end(Patterns),
                                   [&](const Pattern& P) { return Name == P.Name; });
            if (It == std::end(Patterns)) return std::fprintf(stderr, "unknown pattern %s\n", Name.c_str()), 2;
            Chosen.push_back(&*It);
        } else if (Arg == "--child") {
            Child = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--pattern NAME]...\n  patterns:", argv[0]);
            for (const Pattern& P : Patterns) std::fprintf(stderr, " %s", P.Name);
            std::fprintf(stderr, "\n");
            return 2;
        }
    }
    if (Child && Chosen.size() == 1) return RunPattern(*Chosen.front(), Seconds);
    if (Chosen.empty())
        for (const Pattern& P : Patterns) Chosen.push_back(&P);

    std::vector<std::string> Summary;
    int Failed = 0;
    for (const Pattern* P : Chosen) {
        const std::string Command = "/proc/" + std::to_string(getpid()) + "/exe --child --seconds "
                                    + std::to_string(Seconds) + " --pattern " + P->Name;
        FILE* Out = popen(Command.c_str(), "r");
        if (!Out) return perror("popen"), 1;
        char Line[4096];
        while (std::fgets(Line, sizeof Line, Out)) {
            if (std::strncmp(Line, "summary ", 8) == 0) Summary.emplace_back(Line + 8);
            else std::fputs(Line, stdout);
            std::fflush(stdout);
        }
        if (pclose(Out) != 0) {
            ++Failed;
            std::printf("pattern %s: the run failed\n", P->Name);
        }
    }
    std::printf("\n%-10s %12s %14s %14s\n", "pattern", "growth MB", "click median", "click worst");
    for (const std::string& Line : Summary) {
        char Name[32];
        double Growth, Median, Worst;
        if (std::sscanf(Line.c_str(), "%31s %lf %lf %lf", Name, &Growth, &Median, &Worst) == 4)
            std::printf("%-10s %12.1f %11.1f ms %11.1f ms\n", Name, Growth, Median, Worst);
    }
    return Failed ? 1 : 0;
}
