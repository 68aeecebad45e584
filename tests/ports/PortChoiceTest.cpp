// The one port choice of rs232-relais-ctl and the bridge: which --port
// values name a port, and which device each port means, with or without an
// Init.txt to take it from.
#include "PortChoice.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "PortsTestSupport.h"

// Each row gives an option value and the port it must become; an empty Port marks a value that
// must be refused with the exact message. For example, "com4" comes back as "COM4" and "./card"
// passes unchanged as a path. "COM5", "COM0", "COM12", a bare "COM" and the relative "ttyUSB0" are
// all refused.
TEST(PortChoice, APortOptionIsComOneToFourInAnyCaseOrAPath) {
    const struct {
        const char* Given;
        const char* Port;  // empty: refused
    } Rows[] = {
        {"COM1", "COM1"}, {"com4", "COM4"}, {"Com2", "COM2"}, {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"./card", "./card"}, {"COM5", ""}, {"COM0", ""}, {"COM", ""}, {"ttyUSB0", ""}, {"COM12", ""},
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Given);
        // An empty Port string starts with its terminating zero byte, so only rows that must be
        // accepted take this branch.
        if (*Row.Port) {
            EXPECT_EQ(PortOfOption(Row.Given), Row.Port);
            continue;
        }
        try {
            PortOfOption(Row.Given);
            // Reached only if PortOfOption returned instead of throwing. An exception of any other
            // type than TPortChoiceError escapes the catch and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const TPortChoiceError& E) {
            EXPECT_EQ(E.Message, "unknown port \"" + std::string(Row.Given) +
                                     "\": give COM1 to COM4 or a device such as /dev/ttyUSB0");
        }
    }
}

// Each row runs ChoosePorts in a fresh temporary folder, with an Init.txt only when InitText is
// non-empty. Before comparing, WithDir replaces the first DIR in an expected device or error with
// that folder's path, so "DIR/here" becomes "<folder>/here".
TEST(PortChoice, EachPortItsDeviceAndTheInitTxtOnlyWhereNeeded) {
    struct Row {
        const char* Name;
        std::string InitText;  // none when empty
        std::vector<std::string> Ports;
        bool ReadSettings;
        std::vector<std::string> Devices;  // DIR for the folder
        std::string Error;                 // DIR for the folder
    };
    // COM1 to COM4 are unset for the whole test, so variables in the environment the test runs in
    // cannot override Init.txt or the built-in devices. For example, "COMn without an Init.txt"
    // expects COM2 to fall back to /dev/ttyS1, and "ports in their order" expects COM4 to fall
    // back to /dev/ttyS3.
    const TScopedEnvironment Com1("COM1", std::nullopt), Com2("COM2", std::nullopt), Com3("COM3", std::nullopt),
        Com4("COM4", std::nullopt);
    const Row Rows[] = {
        {"ComPort= of the Init.txt", "ComPort=3\r\nCOM3=/dev/ttyACM3\r\n", {}, false, {"/dev/ttyACM3"}, ""},
        {"COM1 without ComPort=", "COM1=here\r\n", {}, false, {"DIR/here"}, ""},
        {"ports in their order", "COM2=/dev/b\r\n", {"/dev/a", "COM2", "COM4"}, false,
         {"/dev/a", "/dev/b", "/dev/ttyS3"}, ""},
        {"COMn without an Init.txt", "", {"COM2"}, false, {"/dev/ttyS1"}, ""},
        {"no Init.txt and no port", "", {}, false, {},
         "Kann Datei DIR/Init.txt nicht öffnen: give --port, or --dir with an Init.txt"},
        {"a device alone", "", {"/dev/a"}, false, {"/dev/a"}, ""},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        TempFolder Dir;
        const std::string Folder = Dir.Path.string();
        auto WithDir = [&](std::string Text) {
            if (const size_t At = Text.find("DIR"); At != std::string::npos) Text.replace(At, 3, Folder);
            return Text;
        };
        if (!R.InitText.empty())
            WriteText(Dir / "Init.txt", R.InitText);
        // A row with an empty Error must not throw. A row that expects an Error but gets no
        // exception fails at the EXPECT_EQ on R.Error just below.
        try {
            const TPortChoice Choice = ChoosePorts({R.Ports, Folder, false, R.ReadSettings});
            EXPECT_EQ(R.Error, "");
            std::vector<std::string> Devices;
            for (const TPortMapping& Mapping : Choice.Devices) Devices.push_back(Mapping.Device);
            std::vector<std::string> Expected;
            for (const std::string& Device : R.Devices) Expected.push_back(WithDir(Device));
            EXPECT_EQ(Devices, Expected);
        } catch (const TPortChoiceError& E) {
            EXPECT_EQ(E.Message, WithDir(R.Error));
        }
    }
}

// A device given by its path needs no Init.txt, so not the per-user folder
// either: without a home to find it in, only the COMn ports fail.
TEST(PortChoice, ADeviceAloneNeedsNoSettingsFolder) {
    // A relative HOME and an unset XDG_CONFIG_HOME leave no per-user folder, while the third
    // request field set to true asks for one, as the message's "--user" shows. The first call
    // passes because a device path needs no Init.txt. Both requests in the loop must fail: COM1
    // needs an Init.txt, and the fourth field set to true asks to read settings even for a device.
    const TScopedEnvironment Home("HOME", "relative"), Config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(ChoosePorts({{"/dev/a"}, "", true}).Devices.front().Device, "/dev/a");
    for (const TPortRequest& Request : {TPortRequest{{"COM1"}, "", true}, TPortRequest{{"/dev/a"}, "", true, true}}) {
        try {
            ChoosePorts(Request);
            ADD_FAILURE() << "accepted";
        } catch (const TPortChoiceError& E) {
            EXPECT_EQ(E.Message, "--user: no per-user folder (HOME is not an absolute path)");
        }
    }
}
