/*
 * Provides one QApplication for the whole test binary; it is made by the first EnsureQApplication
 * and deleted by a global test environment after the last test. WaitFor and RunEventsFor keep Qt
 * events running while they wait. BoxRecorder takes the program's message-box function, storing
 * each box and passing it to OnShow. PtyCard opens a pseudo-terminal pair: the program uses the
 * slave by its path, while the test reads and writes the master without blocking.
 */
#include "ProgramTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

// QApplication keeps references to argc and argv for its whole life, so both live in static
// storage.
int Argc = 1;
char Name[] = "program_test";
char* Argv[] = {Name, nullptr};
QApplication* TheQt = nullptr;

// The QApplication goes after the last test, so that what it holds is
// released before the leak check.
class QtEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete TheQt;
        TheQt = nullptr;
    }
};

// Registering during static initialisation adds the environment before the tests run; gtest owns
// it from then on.
const auto* const RegisteredQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void EnsureQApplication() {
    if (!TheQt) TheQt = new QApplication(Argc, Argv);
}

bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs) {
    QElapsedTimer Clock;
    Clock.start();
    while (!Condition()) {
        if (Clock.elapsed() > TimeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void RunEventsFor(int Milliseconds) {
    QElapsedTimer Clock;
    Clock.start();
    while (Clock.elapsed() < Milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

BoxRecorder::BoxRecorder() {
    SetMessageBoxFunction([this](TMessageKind Kind, const QString& Caption, const QString& Text,
                                 const QString& Informative) {
        Boxes.push_back({Kind, Caption, Text, Informative});
        // OnShow gets the stored entry while the box counts as shown, so a test can react at that
        // moment.
        if (OnShow) OnShow(Boxes.back());
    });
}

// An empty function is installed in place of the recorder's, so no later box reaches this
// destroyed object.
BoxRecorder::~BoxRecorder() { SetMessageBoxFunction({}); }

std::vector<QString> BoxRecorder::Texts() const {
    std::vector<QString> Out;
    for (const auto& Box : Boxes) Out.push_back(Box.Text);
    return Out;
}

PtyCard::PtyCard() {
    char Name[128] = {};
    if (openpty(&FMaster, &FSlave, Name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    FPath = Name;
    termios Raw{};
    tcgetattr(FSlave, &Raw);
    cfmakeraw(&Raw);
    // In raw mode the line discipline changes nothing, so bytes written at the master reach the
    // slave's reader unchanged and at once.
    tcsetattr(FSlave, TCSANOW, &Raw);
    // A non-blocking master lets ReadNow end when nothing is queued and lets Write see EAGAIN
    // instead of hanging.
    fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK);
}

PtyCard::~PtyCard() { Unplug(); }

void PtyCard::Unplug() {
    if (FMaster >= 0) ::close(FMaster);
    if (FSlave >= 0) ::close(FSlave);
    FMaster = FSlave = -1;
}

std::string PtyCard::Read(size_t Count, int TimeoutMs) {
    std::string Got;
    QDeadlineTimer Deadline(TimeoutMs);
    while (Got.size() < Count && !Deadline.hasExpired()) {
        pollfd P{FMaster, POLLIN, 0};
        // Each poll waits at most 50 ms; a timeout or error just goes round again until the
        // deadline.
        if (::poll(&P, 1, int(std::min<qint64>(Deadline.remainingTime(), 50))) <= 0) continue;
        char Buffer[4096];
        // The read asks only for the bytes still missing, so it never takes more than Count and
        // leaves the rest queued.
        const ssize_t N = ::read(FMaster, Buffer, std::min(sizeof Buffer, Count - Got.size()));
        if (N > 0) Got.append(Buffer, size_t(N));
    }
    return Got;
}

std::string PtyCard::ReadFor(int Milliseconds) {
    std::string Got;
    QDeadlineTimer Deadline(Milliseconds);
    while (!Deadline.hasExpired()) {
        pollfd P{FMaster, POLLIN, 0};
        // Unlike Read, this goes on collecting until the deadline even after data has arrived.
        if (::poll(&P, 1, int(Deadline.remainingTime())) <= 0) continue;
        char Buffer[4096];
        const ssize_t N = ::read(FMaster, Buffer, sizeof Buffer);
        if (N > 0) Got.append(Buffer, size_t(N));
    }
    return Got;
}

std::string PtyCard::ReadNow() {
    std::string Got;
    char Buffer[4096];
    for (;;) {
        const ssize_t N = ::read(FMaster, Buffer, sizeof Buffer);
        if (N <= 0) break;
        Got.append(Buffer, size_t(N));
    }
    return Got;
}

void PtyCard::Write(const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = ::write(FMaster, Bytes.data() + Done, Bytes.size() - Done);
        if (N > 0) Done += size_t(N);
        else if (errno == EAGAIN) {
            pollfd P{FMaster, POLLOUT, 0};
            ::poll(&P, 1, 100);
        } else {
            throw std::runtime_error("write to the card failed");
        }
    }
}

void PtyCard::WriteAndWaitQueued(const std::string& Bytes) {
    // Target is what the slave's input queue should hold afterwards: with 2 bytes queued and 3
    // written it waits until FIONREAD shows 5, or at most 5 s.
    const int Target = SlaveInputCount() + int(Bytes.size());
    Write(Bytes);
    QDeadlineTimer Deadline(5000);
    while (SlaveInputCount() < Target && !Deadline.hasExpired()) {
        pollfd None{-1, 0, 0};
        ::poll(&None, 0, 1);
    }
}

int PtyCard::SlaveInputCount() const {
    int Count = 0;
    ::ioctl(FSlave, FIONREAD, &Count);
    return Count;
}
