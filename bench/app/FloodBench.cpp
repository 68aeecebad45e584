// A card that floods the line at 115200 baud (11520 bytes a second) while the
// control window is active: bytes shown versus sent, memory growth, and the
// longest stall of the event loop.
// usage: bench_app_flood [seconds]   (QT_QPA_PLATFORM defaults to offscreen)
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Forms.h"
#include "SettingsStore.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

namespace fs = std::filesystem;

namespace {

long StatusKb(const char* Field) {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind(Field, 0) == 0) return std::atol(Line.c_str() + std::strlen(Field));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int Seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    constexpr int BytesPerSecond = 11520;
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    const fs::path Dir = fs::temp_directory_path() / ("bench-flood-" + std::to_string(getpid()));
    fs::create_directories(Dir);
    for (const char* File : {"Init.txt", "ledon.bmp", "ledoff.bmp"})
        fs::copy_file(fs::path(RELAIS_EXAMPLE_DIR) / File, Dir / File, fs::copy_options::overwrite_existing);
    fs::current_path(Dir);

    int Master, Slave;
    char Name[128];
    if (openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) return perror("openpty"), 1;
    setenv("COM1", Name, 1);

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

    // Characters the receive list took in: each insertion adds the reception
    // and its line break.
    long long Shown = 0;
    QObject::connect(Form1->Memo1->document(), &QTextDocument::contentsChange,
                     [&](int Position, int, int Added) {
                         if (Position == 0 && Added > 0) Shown += Added - 1;
                     });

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

    std::atomic<long long> Sent{0};
    std::atomic<bool> Stop{false};
    std::thread Card;
    QElapsedTimer Loop;
    qint64 LastTick = 0, WorstStall = 0, WorstStallAt = 0;
    int StallsOver20 = 0;
    long RssBefore = 0, RssPeak = 0;
    QTimer Ticker;
    Ticker.setInterval(1);
    QObject::connect(&Ticker, &QTimer::timeout, [&] {
        const qint64 Now = Loop.elapsed();
        if (Now - LastTick > WorstStall) {
            WorstStall = Now - LastTick;
            WorstStallAt = Now;
        }
        if (Now - LastTick > 20) ++StallsOver20;
        LastTick = Now;
    });
    QTimer Sampler;
    Sampler.setInterval(100);
    QObject::connect(&Sampler, &QTimer::timeout, [&] { RssPeak = std::max(RssPeak, StatusKb("VmRSS:")); });

    QTimer::singleShot(0, [&] {
        Form1->Show();  // first activation: port open, "0" sent
        char Zero;
        pollfd P{Master, POLLIN, 0};
        if (poll(&P, 1, 5000) <= 0 || read(Master, &Zero, 1) != 1) {
            std::fprintf(stderr, "no \"0\" from the program\n");
            QCoreApplication::exit(1);
            return;
        }
        // The first paint of the window is no part of the flood: let it settle.
        QElapsedTimer Settle;
        Settle.start();
        while (Settle.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        RssBefore = RssPeak = StatusKb("VmRSS:");
        // Printable text in LF-ended lines (one character per byte shown), paced at the line's rate in 2 ms steps.
        Card = std::thread([&] {
            const std::string Text = "Relais 1 EIN Relais 2 AUS Messwert 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ\n";
            size_t Pos = 0;
            const auto Start = std::chrono::steady_clock::now();
            long long Due = 0;
            while (!Stop) {
                const double T = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
                if (T >= Seconds) break;
                Due = (long long)(T * BytesPerSecond);
                while (Sent < Due) {
                    const char C = Text[Pos++ % Text.size()];
                    if (write(Master, &C, 1) == 1) ++Sent;
                    else break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        Loop.start();
        LastTick = 0;
        Ticker.start();
        Sampler.start();
        QTimer::singleShot(Seconds * 1000 + 500, [&] {
            Stop = true;
            Card.join();
            Ticker.stop();
            Sampler.stop();
            QCoreApplication::processEvents();
            QCoreApplication::exit(0);
        });
    });
    const int Result = QApplication::exec();

    int Waiting = 0;
    ioctl(Slave, FIONREAD, &Waiting);
    std::printf("flood %d s at %d bytes/s: sent %lld bytes, shown %lld (%.2f %%), %d still queued\n", Seconds,
                BytesPerSecond, Sent.load(), Shown, Sent ? 100.0 * Shown / Sent : 0.0, Waiting);
    std::printf("receive list: %d lines (limit %d)\n", Form1->Memo1->document()->blockCount(), TForm1::MemoLineLimit);
    std::printf("memory: RSS %.1f MB before, peak %.1f MB, growth %.1f MB\n", RssBefore / 1024.0, RssPeak / 1024.0,
                (RssPeak - RssBefore) / 1024.0);
    std::printf("worst event-loop stall: %lld ms at %.1f s (1 ms ticker), %d stalls over 20 ms\n",
                (long long)WorstStall, WorstStallAt / 1000.0, StallsOver20);
    std::printf("receptions: %lld, slowest reception handler %.2f ms\n", Receptions, WorstReceptionNs / 1e6);

    delete FormAbout;
    delete FormEinstellungen;
    delete Form1;
    close(Master);
    close(Slave);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(Dir);
    return Result;
}
