// The hint each real failure gets: the situations are made in a temporary
// folder (missing paths, plain files, folders, sockets, pseudo-terminals held
// by another process or given to root) and the port opens them for real.
#include "PortHints.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "PortsTestSupport.h"
#include "RunUnprivileged.h"
#include "comms/Comms.h"

namespace {

// The master side of a pseudo-terminal; its slave is the device.
class Pty {
public:
    Pty() {
        Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master >= 0 && ::grantpt(Master) == 0 && ::unlockpt(Master) == 0) Path = ::ptsname(Master);
    }
    ~Pty() { Unplug(); }
    // Closing the master is what the "unplugged while open" case uses to make an open port's
    // writes fail. Master is then set to -1, so the destructor's call does not close the
    // descriptor a second time.
    void Unplug() {
        if (Master >= 0) ::close(Master);
        Master = -1;
    }
    int Master = -1;
    std::string Path;
};

// Another process that holds Path open and locked, as a terminal program does.
class Holder {
public:
    // The child opens Path and takes an exclusive non-blocking flock on it. It then execs Program
    // with the argument 600, so the device's holder appears under Program's name. If the open or
    // the lock fails, the child exits with status 1 instead.
    explicit Holder(const std::string& Path, const std::string& Program = "sleep") {
        int Ready[2];
        // If no pipe can be made, Pid stays -1, no child exists and the destructor does nothing.
        if (::pipe2(Ready, O_CLOEXEC) != 0) return;
        Pid = ::fork();
        if (Pid == 0) {
            const int Fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY);
            if (Fd < 0 || ::flock(Fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
            ::execlp(Program.c_str(), Program.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(1);
        }
        ::close(Ready[1]);
        // End of file once the child has run exec (or died).
        char Byte;
        // The parent closes its own write end just before this loop; otherwise read would block
        // even after the child's exec closed the child's copy. So the constructor returns once the
        // device is held, or once the child has exited without holding it.
        while (::read(Ready[0], &Byte, 1) > 0) {}
        ::close(Ready[0]);
    }
    ~Holder() {
        // Pid is -1 when the pipe or the fork failed, so there is no child to kill or reap.
        // Otherwise the child is killed and waited for, which releases the pseudo-terminal and
        // leaves no zombie process.
        if (Pid <= 0) return;
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
    }
    pid_t Pid = -1;
};

struct Outcome {
    std::string Message;
    std::string Device;
    // Code keeps Exception::NoErrorCode when Step did not throw.
    int Code = Exception::NoErrorCode;
};

// What the failure of Step says about the port on Device.
Outcome FailureOf(const std::string& Device, const std::function<void()>& Step) {
    // Only Exception is caught here; anything else that Step throws escapes and fails the test.
    try {
        Step();
    } catch (const Exception& E) {
        return {E.Message(), Device, E.ErrorCode()};
    }
    // A Step that succeeds yields the message "no failure". That message matches no expected
    // message, so such a case fails visibly instead of passing silently.
    return {"no failure", Device};
}

// The port is built with a null argument, and only its device name is set before Open. The
// returned Outcome carries Path as the device that the hint will name.
Outcome OpenFailure(const std::string& Path) {
    TComPort Port(nullptr);
    Port.SetDeviceName(Path);
    return FailureOf(Path, [&] { Port.Open(); });
}

// Busy-waits with yield for up to ten seconds. It returns false only if Condition never held
// within that time.
bool WaitUntil(const std::function<bool()>& Condition) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > End) return false;
        std::this_thread::yield();
    }
    return true;
}

// Make builds the situation and returns its outcome. Tells is a function rather than a list so
// that it can use values that exist only after Make has run, such as the holder's PID.
struct HintCase {
    const char* Name;
    std::function<Outcome()> Make;
    std::string Message;
    // What the hint must tell after its first line (which names port and
    // device): the step to take, with the names the user needs for it.
    std::function<std::vector<std::string>()> Tells;
};

}  // namespace

class PortHints : public ::testing::Test {
protected:
    void SetUp() override {
        // The ports open only the paths the tests name. COM1 is unset so that
        // its hints offer the Init.txt line.
        for (const char* Name : {"COM2", "COM3", "COM4"})
            Env.push_back(std::make_unique<TScopedEnvironment>(Name, Work / "unset"));
        // COM1 is removed rather than pointed elsewhere. With it unset, a hint for label 1 has no
        // environment source, and the Choices text ends with the Init.txt line for COM1.
        Env.push_back(std::make_unique<TScopedEnvironment>("COM1", std::nullopt));
    }

    // Label 1 with TMappingSource::Default makes every hint begin "COM1 ist das Gerät <device>.".
    // Passing System.Paths makes PortHint list the FakeSystem's devices.
    std::string Hint(const Outcome& O, int Label = 1) const {
        return PortHint({Label, O.Device, TMappingSource::Default}, O.Code, System.Paths);
    }
    using Strings = std::vector<std::string>;
    // A device that is not there: plug it in, or choose one of those present
    // with the Init.txt line.
    Strings Missing() const { return {"ist der Adapter eingesteckt?", Choices()}; }
    // The device list a FakeSystem yields: first its by-id link to ttyUSB0 with the driver
    // ftdi_sio, then ttyS0 with the driver serial, both accessible. The list ends with the
    // Init.txt line that names the by-id link for COM1.
    std::string Choices() const {
        return "Serielle Geräte jetzt:\n"
               "    " + System.ById() + " \u2192 " + System.Paths.Dev + "/ttyUSB0, Treiber ftdi_sio, Zugriff erlaubt\n"
               "    " + System.Paths.Dev + "/ttyS0, Treiber serial, Zugriff erlaubt\n"
               "In Init.txt wählt diese Zeile das Gerät:\n"
               "    COM1=" + System.ById();
    }

    FakeSystem System;
    TempFolder Work;
    std::vector<std::unique_ptr<TScopedEnvironment>> Env;
};

TEST_F(PortHints, EachFailureSaysWhatItMeansAndWhatToDo) {
    // Each case that needs a pseudo-terminal gets its own, so a device held or stopped by one case
    // cannot affect another. Other and OwnPort live at test scope, so the holder and the open port
    // stay alive until that case's hint has been built.
    Pty Held, Own, Unplugged, Stopped;
    std::unique_ptr<Holder> Other;
    TComPort OwnPort(nullptr);
    const HintCase Cases[] = {
        {"missing path", [&] { return OpenFailure(Work / "ttyUSB0"); },
         "Unable to open com port: 2",
         [&] { return Missing(); }},
        {"missing folder on the way", [&] { return OpenFailure(Work / "serial/by-id/x"); },
         "Unable to open com port: 2",
         [&] { return Missing(); }},
        {"link left by an unplugged adapter",
         [&] {
             // The link points at a path that never exists, so opening through it fails in the
             // same way as a missing path.
             fs::create_symlink(Work / "gone", Work / "link");
             return OpenFailure(Work / "link");
         },
         "Unable to open com port: 2",
         [&] { return Missing(); }},
        {"plain file",
         [&] {
             // A regular file with content exists, so its open fails with a different code from a
             // missing path, and its hint says it is not a serial device.
             WriteText(Work / "file", "x");
             return OpenFailure(Work / "file");
         },
         "Unable to open com port: 25",
         [&] { return Strings{"kein serielles Gerät", Choices()}; }},
        {"folder", [&] { return OpenFailure(Work.Path.string()); },
         "Unable to open com port: 21",
         [&] { return Strings{"Ordner", Choices()}; }},
        {"file as a folder",
         [&] {
             // Using a regular file as a folder on the way gives a different code and hint from a
             // folder that is missing.
             WriteText(Work / "plain", "");
             return OpenFailure(Work / "plain/tty");
         },
         "Unable to open com port: 20",
         [&] { return Strings{"Pfads ist kein Ordner", Choices()}; }},
        {"socket",
         [&] {
             // Binding a Unix socket creates a node at Work/sock. The socket stays open until
             // OpenFailure has run, and only then is it closed.
             const int S = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un A{};
             A.sun_family = AF_UNIX;
             std::snprintf(A.sun_path, sizeof A.sun_path, "%s", (Work / "sock").c_str());
             EXPECT_EQ(::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
             Outcome O = OpenFailure(Work / "sock");
             ::close(S);
             return O;
         },
         "Unable to open com port: 6",
         [&] { return Strings{"kein Gerät dahinter", Choices()}; }},
        {"held by another program",
         [&] {
             // The holder is kept in Other so that Tells can name its PID and so that it holds the
             // device until the test ends.
             Other = std::make_unique<Holder>(Held.Path);
             return OpenFailure(Held.Path);
         },
         "Unable to open com port: 16",
         [&] { return Strings{"belegt von:\n    sleep (PID " + std::to_string(Other->Pid) + ")", "Beenden Sie"}; }},
        {"held by this program's other port",
         [&] {
             // This process's first port keeps the pseudo-terminal open, so the second open of the
             // same path fails. The hint then names this process's own PID.
             OwnPort.SetDeviceName(Own.Path);
             OwnPort.Open();
             return OpenFailure(Own.Path);
         },
         "Unable to open com port: 16",
         [&] {
             return Strings{"belegt von:\n    diesem Programm selbst (PID " + std::to_string(::getpid()) + ")"};
         }},
        {"unplugged while open",
         [&] {
             TComPort Port(nullptr);
             Port.SetDeviceName(Unplugged.Path);
             Port.Open();
             // The port is already open when the master closes, so the failure comes from the
             // write rather than from Open.
             Unplugged.Unplug();
             return FailureOf(Unplugged.Path, [&] { Port.SendText("0"); });
         },
         "Unable to write to port: 5", [&] { return Strings{"abgezogen", "öffnet das Programm es neu"}; }},
        {"write after a failed open",
         [&] {
             // The failed Open is swallowed, so the write that follows runs on a port whose last
             // open failed. That case has a hint of its own.
             TComPort Port(nullptr);
             Port.SetDeviceName(Work / "absent");
             try {
                 Port.Open();
             } catch (const Exception&) {
             }
             return FailureOf(Work / "absent", [&] { Port.SendText("0"); });
         },
         "Unable to write to port: 9",
         [&] { return Strings{"letztes Öffnen fehlgeschlagen", "Wechseln Sie zu einem anderen Fenster"}; }},
        {"line held by XOFF",
         [&] {
             // A second descriptor to see when the line has stopped; opened
             // first, as the port keeps later openers out.
             const int Watch = ::open(Stopped.Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
             EXPECT_GE(Watch, 0);
             TComPort Port(nullptr);
             Port.SetDeviceName(Stopped.Path);
             Port.SetFlowControl(fcXonXoff);
             Port.Open();
             // The single byte that the case name calls XOFF is written from the master side; the
             // port was opened with fcXonXoff flow control.
             EXPECT_EQ(::write(Stopped.Master, "\x13", 1), 1);
             // A zero-timeout poll for POLLOUT on the second descriptor returns 0 once output has
             // stopped. Waiting for that keeps the write below from running before the stop takes
             // effect.
             EXPECT_TRUE(WaitUntil([&] {
                 pollfd P{Watch, POLLOUT, 0};
                 return ::poll(&P, 1, 0) == 0;
             }));
             ::close(Watch);
             return FailureOf(Stopped.Path, [&] { Port.SendText("0"); });
         },
         "Unable to write to port: 110",
         [&] { return Strings{"1000 ms je Byte und 1500 ms", "Handshake oder XOFF", "Kabel und Stromversorgung"}; }},
    };
    // The cases run in order inside one Work folder, so the names each case creates (link, file,
    // plain, sock) stay in place for later cases. Each case uses names of its own.
    for (const HintCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const Outcome O = C.Make();
        EXPECT_EQ(O.Message, C.Message);
        const std::string Text = Hint(O);
        // rfind from position 0 matches only at the very start, so the hint's first line must be
        // exactly "COM1 ist das Gerät <device>." followed by a newline.
        EXPECT_EQ(Text.rfind("COM1 ist das Gerät " + O.Device + ".\n", 0), 0u) << Text;
        // Each expected piece need only appear somewhere in the hint; only the first line is
        // pinned in place by the check above.
        for (const std::string& Told : C.Tells()) EXPECT_NE(Text.find(Told), std::string::npos) << Told << " in\n" << Text;
    }
}

TEST_F(PortHints, AHolderWhoseNameTheKernelCutsIsNamedWhole) {
    // The kernel keeps 15 bytes of a program's name; the tool beside the
    // window program has a longer one.
    const std::string Program = Work / "rs232-relais-ctl";
    // Through this link, exec runs sleep under a name of 16 bytes. Holders[0].Name must carry all
    // 16 bytes, not only the first 15.
    ASSERT_EQ(::symlink("/bin/sleep", Program.c_str()), 0);
    Pty Held;
    Holder Other(Held.Path, Program);
    const auto Holders = DeviceHolders(Held.Path);
    ASSERT_EQ(Holders.size(), 1u);
    EXPECT_EQ(Holders[0].Pid, Other.Pid);
    EXPECT_EQ(Holders[0].Name, "rs232-relais-ctl");
}

TEST_F(PortHints, NoPermissionNamesTheGroupToJoin) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a device to root and open it as another user";
    const group* Dialout = ::getgrnam("dialout");
    if (!Dialout) GTEST_SKIP() << "no group dialout on this machine";
    struct Case {
        const char* Name;
        mode_t Mode;
        std::string What;
    };
    // Mode 0660 lets the group read and write, so joining dialout is the step the hint gives. Mode
    // 0600 leaves access to the owner alone, so the hint points to the administrator.
    const Case Cases[] = {
        {"group may read and write",
         0660,
         "Treten Sie der Gruppe bei:\n    sudo usermod -aG dialout $USER\n"
         "Danach ab- und wieder anmelden: die Gruppe gilt erst nach einer neuen Anmeldung."},
        {"only the owner may",
         0600,
         "Die Gruppe darf das Gerät nicht lesen und beschreiben; Zugang gibt nur der Administrator (zum Beispiel "
         "mit einer udev-Regel)."},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        Pty Device;
        // Owner uid 0 and group dialout make the ownership line name root and dialout, whatever
        // mode the case then sets.
        ASSERT_EQ(::chown(Device.Path.c_str(), 0, Dialout->gr_gid), 0);
        ASSERT_EQ(::chmod(Device.Path.c_str(), C.Mode), 0);
        // Both the open and the hint run inside RunUnprivileged, so the permission check is made
        // for the unprivileged user and only the joined string comes back. PortHint is called here
        // without system paths.
        const std::string Result = RunUnprivileged([&] {
            const Outcome O = OpenFailure(Device.Path);
            return O.Message + "\n" + PortHint({1, O.Device, TMappingSource::Default}, O.Code);
        });
        // The whole text is compared: the exception message with its code, then the port line, the
        // ownership line, and last the step for the case.
        EXPECT_EQ(Result, "Unable to open com port: 13\nCOM1 ist das Gerät " + Device.Path +
                              ".\nKeine Berechtigung: das Gerät gehört dem Benutzer \u201Eroot\u201C und der Gruppe "
                              "\u201Edialout\u201C.\n" + C.What);
    }
}

TEST_F(PortHints, TheFirstLineNamesPortDeviceAndWhereTheMappingComesFrom) {
    WriteText(Work / "file", "");
    fs::create_symlink(Work / "file", Work / "by-id");
    {
        TScopedEnvironment Com2("COM2", Work / "missing");
        // A device from the environment adds "festgelegt durch die Umgebungsvariable COM2" to the
        // first line. The last line then tells the user to change or clear the variable instead of
        // offering an Init.txt line.
        EXPECT_EQ(PortHint({2, Work / "missing", TMappingSource::Environment}, ENOENT, System.Paths),
                  "COM2 ist das Gerät " + (Work / "missing") +
                      ", festgelegt durch die Umgebungsvariable COM2.\n"
                      "Dieses Gerät gibt es nicht: ist der Adapter eingesteckt?\n"
                      "Serielle Geräte jetzt:\n"
                      "    " + System.ById() + " \u2192 " + System.Paths.Dev + "/ttyUSB0, Treiber ftdi_sio, Zugriff erlaubt\n"
                      "    " + System.Paths.Dev + "/ttyS0, Treiber serial, Zugriff erlaubt\n"
                      "Die Umgebungsvariable COM2 geht Init.txt vor: ändern oder leeren Sie sie.");
    }
    // Both folders in these paths are missing, so the device list reads "keines zu sehen". The
    // suggested Init.txt line falls back to the placeholder /dev/serial/by-id/<Name>.
    const TSystemPaths Empty{Work / "none", Work / "none", "/proc"};
    // The device is a link to an existing file, so the first line shows its target in parentheses
    // even though the code passed is ENOENT.
    EXPECT_EQ(PortHint({1, Work / "by-id", TMappingSource::SettingsFile}, ENOENT, Empty),
              "COM1 ist das Gerät " + (Work / "by-id") + " (\u2192 " + (Work / "file") + ").\n"
              "Dieses Gerät gibt es nicht: ist der Adapter eingesteckt?\n"
              "Serielle Geräte jetzt:\n    keines zu sehen\n"
              "In Init.txt wählt diese Zeile das Gerät:\n    COM1=/dev/serial/by-id/<Name>");
    // A path named directly, as on a command line: no Init.txt line.
    EXPECT_EQ(PortHint({0, Work / "missing", TMappingSource::Default}, ENOENT, Empty),
              "Gerät " + (Work / "missing") + ".\nDieses Gerät gibt es nicht: ist der Adapter eingesteckt?\n"
              "Serielle Geräte jetzt:\n    keines zu sehen");
    // EIO adds a third line about built-in ports to the text about the broken connection.
    EXPECT_EQ(PortHint({1, "/dev/ttyS1", TMappingSource::Default}, EIO, Empty),
              "COM1 ist das Gerät /dev/ttyS1.\nDie Verbindung zum Gerät ist abgerissen: meist wurde der Adapter "
              "abgezogen. Stecken Sie ihn wieder ein; sobald das Gerät wieder da ist, öffnet das Programm es neu.\n"
              "Beim Öffnen einer eingebauten Schnittstelle heißt dieser Fehler meist, dass es sie nicht gibt.");
    // EINVAL gives only the driver line after the port line, with no device list.
    EXPECT_EQ(PortHint({1, Work / "file", TMappingSource::SettingsFile}, EINVAL, Empty),
              "COM1 ist das Gerät " + (Work / "file") + ".\nDer Treiber des Geräts lehnt die Leitungseinstellungen ab.");
    // ENOMSG has no hint text of its own, so only the port line remains.
    EXPECT_EQ(PortHint({1, Work / "file", TMappingSource::SettingsFile}, ENOMSG, Empty), "COM1 ist das Gerät " + (Work / "file") + ".");
    // An empty device yields an empty hint, even for a port number with a code that has a hint.
    EXPECT_EQ(PortHint({1, "", TMappingSource::Default}, ENOENT, Empty), "");
}
