/*
 * Checks how a port number becomes a device path. ResolvePort takes a non-empty COMn variable
 * first, then the first COMn= line of a TSettingsList filled by SetText, and last the built-in
 * device, /dev/ttyS1 for COM2 and /dev/ttyS3 for COM4. Relative values are joined to the Init.txt
 * folder for lines and to the folder the program started in for the variable. ListSerialDevices
 * and ListPortsText are then run against a FakeSystem's paths, and the listing marks each port
 * with its source, plus "fehlt" when the device is absent.
 */
#include "ListPorts.h"
#include "PortMapping.h"
#include "SettingsStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "PortsTestSupport.h"
#include "RunUnprivileged.h"

struct MappingCase {
    const char* Name;
    std::optional<std::string> Environment;  // COM2
    std::string InitText;
    TPortMapping Expected;
};

// Each case sets or clears COM2 for its own run and parses its own Init.txt text. An empty COM2
// counts as unset, so the Init.txt line wins. "COM2 =" with a blank is a different key, so the
// result falls to /dev/ttyS1. A ComPort= line does not supply a mapping.
TEST(PortMapping, EnvironmentThenInitTxtThenTheBuiltInDevice) {
    const MappingCase Cases[] = {
        {"environment wins", "/dev/ttyUSB1", "COM2=/dev/ttyUSB0\r\n", {2, "/dev/ttyUSB1", TMappingSource::Environment}},
        {"empty environment counts as unset", "", "COM2=/dev/ttyUSB0\r\n",
         {2, "/dev/ttyUSB0", TMappingSource::SettingsFile}},
        {"Init.txt line", std::nullopt, "Relais1=Pumpe\r\nCOM2=/dev/serial/by-id/x\r\nComPort=2\r\n",
         {2, "/dev/serial/by-id/x", TMappingSource::SettingsFile}},
        {"key in any letter case", std::nullopt, "com2=/dev/ttyACM0\r\n", {2, "/dev/ttyACM0", TMappingSource::SettingsFile}},
        {"first of two lines", std::nullopt, "COM2=/a\r\nCOM2=/b\r\n", {2, "/a", TMappingSource::SettingsFile}},
        {"blank kept as part of the path", std::nullopt, "COM2=/dev/ttyUSB0 \r\n",
         {2, "/dev/ttyUSB0 ", TMappingSource::SettingsFile}},
        {"empty value", std::nullopt, "COM2=\r\n", {2, "/dev/ttyS1", TMappingSource::Default}},
        {"another port's line", std::nullopt, "COM1=/dev/ttyUSB0\r\nComPort=2\r\n", {2, "/dev/ttyS1", TMappingSource::Default}},
        {"name with a blank is another key", std::nullopt, "COM2 =/dev/ttyUSB0\r\n", {2, "/dev/ttyS1", TMappingSource::Default}},
    };
    for (const MappingCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TScopedEnvironment Env("COM2", C.Environment);
        TSettingsList Settings;
        Settings.SetText(C.InitText);
        const TPortMapping Got = ResolvePort(2, &Settings);
        EXPECT_EQ(Got.Number, C.Expected.Number);
        EXPECT_EQ(Got.Device, C.Expected.Device);
        EXPECT_EQ(int(Got.Source), int(C.Expected.Source));
    }
    TScopedEnvironment Env("COM4", std::nullopt);
    // With no settings list, only the variable or the built-in device can decide. With COM4 unset,
    // that gives /dev/ttyS3 from the Default source.
    const TPortMapping NoStore = ResolvePort(4, nullptr);
    EXPECT_EQ(NoStore.Device, "/dev/ttyS3");
    EXPECT_EQ(int(NoStore.Source), int(TMappingSource::Default));
}

namespace {

// Where this test program was started, taken as early as the library takes it.
const std::string TestStartFolder = fs::current_path().string();

// Changes into Folder for a while, as the window program does at its start.
class ScopedWorkingFolder {
public:
    // The current folder is saved before changing, and the destructor returns to it. The change is
    // process-wide and affects every relative path until then.
    explicit ScopedWorkingFolder(const std::string& Folder) : FOld(fs::current_path()) { fs::current_path(Folder); }
    ~ScopedWorkingFolder() { fs::current_path(FOld); }

private:
    fs::path FOld;
};

}  // namespace

// A relative path in a COMn= line is relative to the folder of its Init.txt;
// in the COMn variable, to the folder the program was started in, wherever
// the program works now.
TEST(PortMapping, ARelativePathMeansOneFileWhereverTheProgramWorks) {
    struct Case {
        const char* Name;
        std::optional<std::string> Environment;  // COM2
        std::string Line;                        // COM2= value
        std::string Folder;                      // of the Init.txt
        std::string Expected;
    };
    // A "mycard" line under "/srv/relais/" gives "/srv/relais/mycard" with a single slash, while
    // dot-dot is kept rather than resolved. An empty folder leaves the line as it stands. The
    // variable "cards/one" is joined to TestStartFolder, not to the folder the test now works in.
    const Case Cases[] = {
        {"line relative to its folder", std::nullopt, "mycard", "/srv/relais", "/srv/relais/mycard"},
        {"line with dot-dot", std::nullopt, "../cards/one", "/srv/relais", "/srv/relais/../cards/one"},
        {"folder given with a slash", std::nullopt, "mycard", "/srv/relais/", "/srv/relais/mycard"},
        {"folder itself relative", std::nullopt, "mycard", "settings", "settings/mycard"},
        {"the working folder's Init.txt", std::nullopt, "mycard", "", "mycard"},
        {"absolute line", std::nullopt, "/dev/ttyUSB0", "/srv/relais", "/dev/ttyUSB0"},
        {"variable relative to the start folder", "cards/one", "mycard", "/srv/relais",
         TestStartFolder + "/cards/one"},
        {"absolute variable", "/dev/ttyACM0", "", "/srv/relais", "/dev/ttyACM0"},
    };
    TempFolder Elsewhere;
    // Working in a fresh temporary folder makes the working folder differ from TestStartFolder. A
    // variable joined to the working folder would therefore fail the "variable relative to the
    // start folder" case.
    ScopedWorkingFolder Working(Elsewhere.Path.string());
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TScopedEnvironment Env("COM2", C.Environment);
        TSettingsList Settings;
        Settings.SetText("COM2=" + C.Line + "\r\n");
        EXPECT_EQ(ResolvePort(2, &Settings, C.Folder).Device, C.Expected);
    }
}

// --list-ports with --dir from another working folder (here /) finds the
// devices that the folder's COMn= lines name relative to it.
TEST(ListPorts, RelativeLinesOfAnotherFoldersInitTxt) {
    FakeSystem System;
    TempFolder Settings;
    WriteText(Settings / "present", "");
    TScopedEnvironment Com1("COM1", std::nullopt);
    TScopedEnvironment Com2("COM2", std::nullopt);
    TSettingsList List;
    List.SetText("COM1=present\r\nCOM2=missing\r\n");
    // From "/", the lines' relative values resolve only if ListPortsText joins them to the folder
    // it is given. COM1's "present" exists there and gets no mark, while COM2's "missing" is
    // marked "fehlt".
    ScopedWorkingFolder Working("/");
    const std::string Text = ListPortsText(&List, Settings.Path.string(), System.Paths);
    EXPECT_NE(Text.find("    COM1 = " + (Settings / "present") + " (Init.txt)\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("    COM2 = " + (Settings / "missing") + " (Init.txt), fehlt\n"), std::string::npos) << Text;
}

// With the by-id folder present, its link comes first, with RealPath resolved to ttyUSB0. Once
// that folder is removed, the devices appear under their own names, ttyS0 before ttyUSB0, and
// ttyUSB0 still reports its driver. With neither folder present, the list is empty.
TEST(SerialDeviceList, ByIdNamesFirstThenPortsWithHardware) {
    FakeSystem System;
    const std::vector<TSerialDevice> Devices = ListSerialDevices(System.Paths);
    ASSERT_EQ(Devices.size(), 2u);
    EXPECT_EQ(Devices[0].Name, System.ById());
    EXPECT_EQ(Devices[0].RealPath, System.Paths.Dev + "/ttyUSB0");
    EXPECT_EQ(Devices[0].Driver, "ftdi_sio");
    EXPECT_TRUE(Devices[0].Accessible);
    EXPECT_EQ(Devices[1].Name, System.Paths.Dev + "/ttyS0");
    EXPECT_EQ(Devices[1].RealPath, System.Paths.Dev + "/ttyS0");
    EXPECT_EQ(Devices[1].Driver, "serial");

    // No by-id folder (udev removes it with the last adapter): still listed.
    fs::remove_all(System.Paths.Dev + "/serial");
    const std::vector<TSerialDevice> Bare = ListSerialDevices(System.Paths);
    ASSERT_EQ(Bare.size(), 2u);
    EXPECT_EQ(Bare[0].Name, System.Paths.Dev + "/ttyS0");
    EXPECT_EQ(Bare[1].Name, System.Paths.Dev + "/ttyUSB0");
    EXPECT_EQ(Bare[1].Driver, "ftdi_sio");

    EXPECT_TRUE(ListSerialDevices({System.Root / "nothing", System.Root / "nothing", "/proc"}).empty());
}

TEST(SerialDeviceList, TellsWhetherTheUserMayOpenADevice) {
    FakeSystem System;
    // Others get read and execute on the fake root so that another user can reach the devices.
    // ttyUSB0 is then made owner-only, and ttyS0 is opened to everyone.
    fs::permissions(System.Root.Path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    ::chmod((System.Paths.Dev + "/ttyUSB0").c_str(), 0600);
    ::chmod((System.Paths.Dev + "/ttyS0").c_str(), 0666);
    // Root may open anything; the answer is the unprivileged user's.
    const std::string Result = RunUnprivileged([&] {
        std::string Text;
        for (const TSerialDevice& D : ListSerialDevices(System.Paths)) Text += D.Accessible ? "yes " : "no ";
        return Text;
    });
    // As root, RunUnprivileged runs as another user, so the owner-only ttyUSB0 reads as not
    // accessible. Without root, both files belong to the running user, so both read as accessible.
    if (::geteuid() == 0)
        EXPECT_EQ(Result, "no yes ");
    else
        EXPECT_EQ(Result, "yes yes ");  // the user's own files
}

TEST(ListPorts, DevicesAndEachPortWithItsSource) {
    FakeSystem System;
    TempFolder Work;
    WriteText(Work / "present", "");
    TScopedEnvironment Com1("COM1", System.Paths.Dev + "/ttyUSB0");
    TScopedEnvironment Com2("COM2", std::nullopt);
    // An empty COM3 counts as unset, so COM3 comes from its Init.txt line. COM4 has neither a
    // variable nor a line and falls back to /dev/ttyS3, shown as "(Vorgabe)".
    TScopedEnvironment Com3("COM3", "");
    TScopedEnvironment Com4("COM4", std::nullopt);
    TSettingsList Settings;
    Settings.SetText("COM2=" + (Work / "missing") + "\r\nCOM3=" + (Work / "present") + "\r\n");
    const std::string Text = ListPortsText(&Settings, "", System.Paths);
    const std::string Head = "Serielle Geräte:\n"
                             "    " + System.ById() + " \u2192 " + System.Paths.Dev + "/ttyUSB0, Treiber ftdi_sio, Zugriff erlaubt\n"
                             "    " + System.Paths.Dev + "/ttyS0, Treiber serial, Zugriff erlaubt\n"
                             "Ports:\n"
                             "    COM1 = " + System.Paths.Dev + "/ttyUSB0 (Umgebung)\n"
                             "    COM2 = " + (Work / "missing") + " (Init.txt), fehlt\n"
                             "    COM3 = " + (Work / "present") + " (Init.txt)\n"
                             "    COM4 = /dev/ttyS3 (Vorgabe)";
    EXPECT_EQ(Text.substr(0, Head.size()), Head);
    // Head holds seven newlines, so a total of eight means exactly one more newline follows the
    // start of the COM4 line.
    EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 8);

    // With no settings list and missing device folders, the device list reads "keines zu sehen",
    // and the ports section still starts with COM1.
    const std::string Empty = ListPortsText(nullptr, "", {Work / "none", Work / "none", "/proc"});
    EXPECT_EQ(Empty.rfind("Serielle Geräte:\n    keines zu sehen\nPorts:\n    COM1 = ", 0), 0u) << Empty;
}
