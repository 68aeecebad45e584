// The watch for a device path coming back on Qt's event loop, on real folders
// and links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "QtDeviceWatch.h"
#include "ProgramTestSupport.h"

namespace fs = std::filesystem;

// Each test gets a fresh folder under /tmp and a watch whose OnReturn callback only counts its
// calls in Returns, so every check below reads that count.
class DeviceWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureQApplication();
        char Template[] = "/tmp/device-watch-XXXXXX";
        // mkdtemp fills in the X characters in place and returns null on failure; the fatal
        // assertion then ends SetUp, so the test body never runs with Dir unset.
        ASSERT_NE(::mkdtemp(Template), nullptr);
        Dir = Template;
        Watch.OnReturn = [this] { ++Returns; };
    }
    void TearDown() override {
        // The watch is stopped before its folder goes; the error code keeps a failed removal from
        // throwing out of TearDown.
        Watch.Stop();
        std::error_code Ignored;
        fs::remove_all(Dir, Ignored);
    }
    // Missing parent folders are made first; writing nothing still creates the file, or empties
    // one already there.
    void Make(const std::string& Name) {
        fs::create_directories(fs::path(Name).parent_path());
        std::ofstream(Name) << "";
    }

    std::string Dir;
    TQtDeviceWatch Watch;
    int Returns = 0;
};

TEST_F(DeviceWatchTest, ReportsOnceWhenTheDeviceIsBackAndNotForOtherChanges) {
    struct Case {
        const char* Name;
        bool PresentAtStart;  // the lost node is still there when the watch starts
        std::string Path;     // below Dir
    };
    const Case Cases[] = {
        {"absent node", false, "/ttyUSB0"},
        {"node that goes and comes", true, "/ttyUSB0"},
        {"link whose folders went with it", false, "/serial/by-id/usb-A1-port0"},
    };
    // Each case first clears what the previous one left (the serial tree and the watched path), so
    // every case starts from the same folder.
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Path = Dir + C.Path;
        fs::remove_all(Dir + "/serial");
        fs::remove(Path);
        if (C.PresentAtStart) Make(Path);
        Returns = 0;
        Watch.Watch(Path);
        EXPECT_TRUE(Watch.Watching());
        // Unrelated changes: a sibling node, and for the link case the first folder on the way to
        // the path, must not count as a return.
        Make(Dir + "/ttyUSB1");
        fs::create_directories(Dir + "/serial");
        RunEventsFor(100);
        EXPECT_EQ(Returns, 0);
        // When the node is there at the start, its removal is the loss, not a return.
        if (C.PresentAtStart) {
            fs::remove(Path);
            RunEventsFor(50);
            EXPECT_EQ(Returns, 0);
        }
        // The node comes back; for the link case the by-id folders and the link to the node are
        // made again too.
        Make(Dir + "/ttyUSB0");
        if (C.Path != "/ttyUSB0") {
            fs::create_directories(fs::path(Path).parent_path());
            fs::create_symlink(Dir + "/ttyUSB0", Path);
        }
        // Returns must reach exactly 1 and stay there after more events, and the watch must have
        // ended itself after reporting.
        EXPECT_TRUE(WaitFor([&] { return Returns > 0; }));
        RunEventsFor(50);
        EXPECT_EQ(Returns, 1);
        EXPECT_FALSE(Watch.Watching());
        fs::remove(Dir + "/ttyUSB0");
        fs::remove(Dir + "/ttyUSB1");
    }
}

TEST_F(DeviceWatchTest, AStoppedWatchReportsNothing) {
    Watch.Watch(Dir + "/ttyUSB0");
    Watch.Stop();
    Make(Dir + "/ttyUSB0");
    RunEventsFor(100);
    EXPECT_EQ(Returns, 0);
    // A node there when the watch starts is the lost one: not a return.
    Watch.Watch(Dir + "/elsewhere/ttyUSB0");
    // The watch is restarted on a path whose node already exists, with no Stop between the two
    // calls, and still reports nothing.
    Watch.Watch(Dir + "/ttyUSB0");
    RunEventsFor(100);
    EXPECT_EQ(Returns, 0);
}

TEST_F(DeviceWatchTest, ADeviceClosedToTheUserIsReportedOnceItsRightsAreSet) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may open any device; needs an unprivileged user";
    Watch.Watch(Dir + "/ttyUSB0");
    Make(Dir + "/ttyUSB0");
    ::chmod((Dir + "/ttyUSB0").c_str(), 0);
    // With mode 0 the node exists but cannot be opened by this user, so it does not count as back
    // yet; mode 0600 then makes it openable and brings the one report.
    RunEventsFor(100);
    EXPECT_EQ(Returns, 0);
    ::chmod((Dir + "/ttyUSB0").c_str(), 0600);
    EXPECT_TRUE(WaitFor([&] { return Returns == 1; }));
}
