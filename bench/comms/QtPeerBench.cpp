// TComPort beside QSerialPort in one run, both driven by Qt's event loop the
// way the program drives its port (the wake-up hook posts one queued call
// that runs CheckSynchronize): receive latency to the handler on the main
// thread, receive throughput, and open + send "0" + close. A third column is
// the floor of a monitor thread that hands over and waits: a bare thread that
// waits on the device and makes a blocking queued call to the main thread,
// which reads. QSerialPort needs no thread: its socket notifier wakes the
// main thread itself. The candidates take turns, so that other load on the
// machine falls on all alike. Prints figures; asserts nothing.
//
//   comms_qt_bench [latency-samples] [throughput-MiB] [cycles]
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <termios.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSerialPort>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <semaphore>
#include <thread>

#include "BenchSupport.h"
#include "comms/Comms.h"
#include "comms/Thread.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;

enum Kind { Ours, Theirs, Floor };
const char* const KindName[] = {"TComPort (monitor thread)", "QSerialPort (main thread)",
                                "floor: bare thread + blocking call"};

// Called on the main thread with the number of bytes a handler has read.
using Sink = std::function<void(size_t Bytes)>;

class Receiver {
public:
    virtual ~Receiver() = default;
};

class OurReceiver : public Receiver {
public:
    OurReceiver(const std::string& Path, Sink Got, int32_t Chunk) {
        Port.SetDeviceName(Path);
        Port.SetBaudRate(br1200);
        Port.SetEvents({evRxChar});
        Port.OnRxChar = [this, Got = std::move(Got), Chunk](TObject*, int32_t) {
            size_t Bytes = 0;
            while (Port.ReceiveText(Text, Chunk) > 0) Bytes += Text.size();
            if (Bytes) Got(Bytes);
        };
        Port.Open();
    }
    ~OurReceiver() override { Port.Close(); }

private:
    TComPort Port{nullptr};
    std::string Text;
};

void Configure(QSerialPort& P, const std::string& Path) {
    P.setPortName(QString::fromStdString(Path));
    P.setBaudRate(1200);
    P.setDataBits(QSerialPort::Data8);
    P.setParity(QSerialPort::NoParity);
    P.setStopBits(QSerialPort::OneStop);
    P.setFlowControl(QSerialPort::NoFlowControl);
}

class QtReceiver : public Receiver {
public:
    QtReceiver(const std::string& Path, Sink Got) {
        Configure(Port, Path);
        QObject::connect(&Port, &QSerialPort::readyRead, [this, Got = std::move(Got)] {
            const qint64 Bytes = Port.readAll().size();
            if (Bytes) Got(size_t(Bytes));
        });
        if (!Port.open(QIODevice::ReadWrite)) std::exit(1);
    }

private:
    QSerialPort Port;
};

// One thread in epoll that hands each wake-up to the main thread and waits
// until it ran there (Qt's own blocking queued call), as the monitor does;
// the main thread reads until the device is empty.
class FloorReceiver : public Receiver {
public:
    FloorReceiver(const std::string& Path, Sink Got) : Got(std::move(Got)) {
        Fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios T{};
        ::tcgetattr(Fd, &T);
        ::cfmakeraw(&T);
        ::tcsetattr(Fd, TCSANOW, &T);
        Watcher = std::make_unique<EpollWatcher>(Fd, [this] {
            QMetaObject::invokeMethod(&Context, [this] {
                size_t Bytes = 0;
                ssize_t N;
                while ((N = ::read(Fd, Buf, sizeof Buf)) > 0) Bytes += size_t(N);
                if (Bytes) this->Got(Bytes);
            }, Qt::BlockingQueuedConnection);
        });
    }
    ~FloorReceiver() override {
        Watcher.reset();
        ::close(Fd);
    }

private:
    Sink Got;
    int Fd = -1;
    char Buf[4096];
    QObject Context;
    std::unique_ptr<EpollWatcher> Watcher;
};

std::unique_ptr<Receiver> Make(Kind K, const std::string& Path, Sink Got, int32_t Chunk) {
    if (K == Ours) return std::make_unique<OurReceiver>(Path, std::move(Got), Chunk);
    if (K == Theirs) return std::make_unique<QtReceiver>(Path, std::move(Got));
    return std::make_unique<FloorReceiver>(Path, std::move(Got));
}

// One byte at a time from a writer thread, each after a pause that leaves
// every side idle in its wait; microseconds until the handler has it. The
// three candidates are open together, each on its own line, and take turns
// byte by byte, so that other load on the machine falls on all alike.
void Latency(int Samples, std::vector<double> (&Out)[3]) {
    Line Lines[3];
    std::binary_semaphore Ack{0};
    Clock::time_point Got;
    std::unique_ptr<Receiver> Receivers[3];
    for (Kind K : {Ours, Theirs, Floor})
        Receivers[K] = Make(K, Lines[K].SlavePath, [&](size_t) {
            Got = Clock::now();
            Ack.release();
        }, 1024);
    QEventLoop Loop;
    std::thread Writer([&] {
        for (int I = -20; I < Samples; ++I) {
            for (Kind K : {Ours, Theirs, Floor}) {
                std::this_thread::sleep_for(300us);
                const auto Sent = Clock::now();
                WriteAll(Lines[K].Master, "x", 1);
                Ack.acquire();
                if (I >= 0) Out[K].push_back(Micros(Got - Sent));
            }
        }
        QMetaObject::invokeMethod(&Loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    Loop.exec();
    Writer.join();
}

// MiB/s of a writer thread that writes as fast as the line takes it, the
// bytes a handler call takes on average, and the process's processor time
// per MiB (the writer's share is the same for all): wall time on a busy
// machine says more about the machine than about the reader.
struct Rate {
    double MiBs, BytesPerCall, CpuMsPerMiB;
};

double CpuMs() {
    rusage U{};
    ::getrusage(RUSAGE_SELF, &U);
    auto Ms = [](const timeval& T) { return T.tv_sec * 1e3 + T.tv_usec / 1e3; };
    return Ms(U.ru_utime) + Ms(U.ru_stime);
}

Rate Throughput(Kind K, size_t Total) {
    Line L;
    size_t Received = 0;
    QEventLoop Loop;
    Clock::time_point End;
    size_t Calls = 0;
    auto R = Make(K, L.SlavePath, [&](size_t Bytes) {
        Received += Bytes;
        ++Calls;
        if (Received >= Total && End == Clock::time_point()) {
            End = Clock::now();
            Loop.quit();
        }
    }, 4096);
    const auto Start = Clock::now();
    const double CpuStart = CpuMs();
    std::thread Writer([&] {
        std::vector<char> Chunk(64 * 1024, 'a');
        for (size_t Sent = 0; Sent < Total; Sent += Chunk.size())
            WriteAll(L.Master, Chunk.data(), std::min(Chunk.size(), Total - Sent));
    });
    Loop.exec();
    Writer.join();
    const double MiB = double(Total) / (1024 * 1024);
    return {MiB / std::chrono::duration<double>(End - Start).count(), double(Received) / double(Calls),
            (CpuMs() - CpuStart) / MiB};
}

// Microseconds per open + send "0" + close with the control window's line.
// QSerialPort buffers a write until the event loop or a wait sends it, and
// drops what is unsent on close, so it waits for the byte to be written.
void Cycles(int Count, std::vector<double>& OursUs, std::vector<double>& TheirsUs) {
    Line L;
    std::atomic<bool> Stop{false};
    std::thread Drain([&] {
        char Buf[256];
        while (!Stop) {
            pollfd P{L.Master, POLLIN, 0};
            if (::poll(&P, 1, 20) > 0) (void)!::read(L.Master, Buf, sizeof Buf);
        }
    });
    TComPort Port(nullptr);
    Port.SetDeviceName(L.SlavePath);
    Port.SetBaudRate(br1200);
    Port.SetEvents({evRxChar});
    QSerialPort QtPort;
    Configure(QtPort, L.SlavePath);
    auto Time = [Count](auto&& Run) {
        const auto Start = Clock::now();
        for (int I = 0; I < Count; ++I) Run();
        return Micros(Clock::now() - Start) / Count;
    };
    OursUs.push_back(Time([&] {
        Port.Open();
        Port.SendText("0");
        Port.Close();
    }));
    TheirsUs.push_back(Time([&] {
        if (!QtPort.open(QIODevice::ReadWrite)) std::exit(1);
        QtPort.setDataTerminalReady(true);
        QtPort.write("0", 1);
        QtPort.waitForBytesWritten(1000);
        QtPort.close();
    }));
    Stop = true;
    Drain.join();
}

}  // namespace

int main(int argc, char** argv) {
    const int Samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    const size_t MiB = argc > 2 ? size_t(std::atoi(argv[2])) : 64;
    const int CycleCount = argc > 3 ? std::atoi(argv[3]) : 1000;
    QCoreApplication App(argc, argv);
    // The program's hook: one posted call at a time drains the hand-overs.
    QObject HookContext;
    std::atomic<bool> WakeUpPosted{false};
    SetMainThreadWakeUp([&] {
        if (WakeUpPosted.exchange(true)) return;
        QMetaObject::invokeMethod(&HookContext, [&] {
            WakeUpPosted.store(false);
            CheckSynchronize();
        }, Qt::QueuedConnection);
    });

    std::vector<double> Lat[3];
    Latency(Samples, Lat);
    std::printf("Receive latency (%d samples each, byte at the master until the handler has it on the main thread)\n",
                Samples);
    const Stats S[3] = {Summarise(Lat[Ours]), Summarise(Lat[Theirs]), Summarise(Lat[Floor])};
    for (Kind K : {Ours, Theirs, Floor})
        std::printf("  %-34s p10 %6.1f  median %6.1f  p99 %7.1f us   median %5.2fx QSerialPort's\n", KindName[K],
                    S[K].P10, S[K].Median, S[K].P99, S[K].Median / S[Theirs].Median);
    std::printf("  TComPort above the floor: %+.1f us median (%.2fx)\n", S[Ours].Median - S[Floor].Median,
                S[Ours].Median / S[Floor].Median);

    std::vector<double> MiBs[3], PerCall[3], Cpu[3];
    constexpr int RateRounds = 8;
    const size_t PerRound = MiB * 1024 * 1024 / RateRounds;
    for (int R = 0; R < RateRounds; ++R)
        for (Kind K : {Ours, Theirs, Floor}) {
            const Rate Got = Throughput(K, PerRound);
            MiBs[K].push_back(Got.MiBs);
            PerCall[K].push_back(Got.BytesPerCall);
            Cpu[K].push_back(Got.CpuMsPerMiB);
        }
    std::printf("Receive throughput (%zu MiB each in %d alternating rounds, median round)\n", MiB, RateRounds);
    const double M[3] = {Summarise(MiBs[Ours]).Median, Summarise(MiBs[Theirs]).Median, Summarise(MiBs[Floor]).Median};
    for (Kind K : {Ours, Theirs, Floor})
        std::printf("  %-34s %7.1f MiB/s  %5.2fx QSerialPort's  %5.1f ms CPU per MiB  %7.0f bytes per handler call\n",
                    KindName[K], M[K], M[K] / M[Theirs], Summarise(Cpu[K]).Median, Summarise(PerCall[K]).Median);

    constexpr int Rounds = 10;
    std::vector<double> PortCycle, QtCycle;
    for (int R = 0; R < Rounds; ++R) Cycles(CycleCount / Rounds, PortCycle, QtCycle);
    const double P = Summarise(PortCycle).Median, Q = Summarise(QtCycle).Median;
    std::printf("Open + send \"0\" + close (%d cycles each, median of %d alternating rounds)\n", CycleCount, Rounds);
    std::printf("  %-34s %7.1f us   %5.2fx QSerialPort's\n", KindName[Ours], P, P / Q);
    std::printf("  %-34s %7.1f us\n", "QSerialPort (write + wait written)", Q);
    // Its open writes and syncs a lock file in /var/lock: cheap on tmpfs,
    // milliseconds on a disk.
    struct statfs Fs {};
    const bool LockOnTmpfs = ::statfs("/var/lock", &Fs) == 0 && Fs.f_type == TMPFS_MAGIC;
    std::printf("  (QSerialPort syncs a lock file in /var/lock, which here is %s)\n",
                LockOnTmpfs ? "on tmpfs" : "not on tmpfs");
    SetMainThreadWakeUp({});
    return 0;
}
