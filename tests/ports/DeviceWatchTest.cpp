// The device watch without an event loop of its own, driven as the bridge
// drives it (poll on its descriptor and time-out, then Process), on real
// folders and links: chains of links whose folders go and come, and links
// that change while it waits.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "DeviceWatch.h"
#include "PortsTestSupport.h"

namespace {

// The caller's loop for up to Ms milliseconds, or until Done holds.
bool RunWatch(TDeviceWatch& Watch, int Ms, const std::function<bool()>& Done = [] { return false; }) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    for (;;) {
        if (Done()) return true;
        const auto Left =
            std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count();
        if (Left <= 0) return false;
        int Wait = int(Left);
        if (Watch.TimeoutMs() >= 0) Wait = std::min(Wait, Watch.TimeoutMs());
        pollfd P{Watch.Fd(), POLLIN, 0};
        const int Ready = ::poll(&P, Watch.Watching() ? 1 : 0, Wait);
        if (Watch.Watching() && (Ready > 0 || Watch.TimeoutMs() == 0)) Watch.Process();
    }
}

void MakeNode(const std::string& Path) { WriteText(Path, ""); }

void MakeLink(const std::string& Target, const std::string& Name) {
    fs::create_directories(fs::path(Name).parent_path());
    fs::create_symlink(Target, Name);
}

class DeviceWatchCore : public ::testing::Test {
protected:
    void SetUp() override {
        Watch.OnReturn = [this] { ++Returns; };
    }
    std::string operator/(const std::string& Name) const { return Dir / Name; }
    TempFolder Dir;
    TDeviceWatch Watch;
    int Returns = 0;
};

}  // namespace

// A link of the user's own (home/relaycard) to udev's by-id link, whose folder
// goes with the last adapter, to the kernel's node: each step in a folder of
// its own, so a watch on any one folder alone misses the return.
TEST_F(DeviceWatchCore, FollowsEveryLinkOnTheWayToTheNode) {
    struct Case {
        const char* Name;
        std::string UserLink;  // target of home/relaycard
        std::string Path;      // what the watch is given, below Dir
    };
    const Case Cases[] = {
        {"link to udev's link", "../dev/serial/by-id/usb-A1-port0", "home/relaycard"},
        {"absolute link", Dir / "dev/serial/by-id/usb-A1-port0", "home/relaycard"},
        {"link to udev's folder", "../dev/serial/by-id", "home/relaycard/usb-A1-port0"},
        {"dot-dot after a link", "../dev/serial/by-id", "home/relaycard/../by-id/usb-A1-port0"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        fs::remove_all(Dir / "home");
        fs::remove_all(Dir / "dev");
        MakeLink(C.UserLink, Dir / "home/relaycard");
        MakeNode(Dir / "dev/ttyUSB0");
        MakeLink("../../ttyUSB0", Dir / "dev/serial/by-id/usb-A1-port0");
        Returns = 0;
        Watch.Watch(Dir / C.Path);
        ASSERT_TRUE(Watch.Watching());
        EXPECT_EQ(Watch.TimeoutMs(), 0);
        RunWatch(Watch, 50);
        EXPECT_EQ(Returns, 0);
        const std::vector<std::string> Way{Dir / "home", Dir / "dev/serial/by-id", Dir / "dev"};
        EXPECT_EQ(Watch.WatchedFolders(), Way);

        // Unplugged: udev removes the link and its folders, the kernel the node.
        fs::remove_all(Dir / "dev/serial");
        fs::remove(Dir / "dev/ttyUSB0");
        MakeNode(Dir / "dev/ttyS9");
        RunWatch(Watch, 100);
        EXPECT_EQ(Returns, 0);
        EXPECT_EQ(Watch.TimeoutMs(), -1) << "waits without polling";

        MakeNode(Dir / "dev/ttyUSB1");
        MakeLink("../../ttyUSB1", Dir / "dev/serial/by-id/usb-A1-port0");
        EXPECT_TRUE(RunWatch(Watch, 5000, [&] { return Returns > 0; }));
        RunWatch(Watch, 50);
        EXPECT_EQ(Returns, 1);
        EXPECT_FALSE(Watch.Watching());
        EXPECT_EQ(Watch.Fd(), -1);
        fs::remove(Dir / "dev/ttyS9");
    }
}

TEST_F(DeviceWatchCore, MovesAlongWhenALinkOnTheWayChanges) {
    MakeLink("../dev/serial/by-id/usb-A1-port0", Dir / "home/relaycard");
    fs::create_directories(Dir / "dev/serial/by-id");
    fs::create_directories(Dir / "other");
    Watch.Watch(Dir / "home/relaycard");
    RunWatch(Watch, 50);

    // The user points the link at another adapter's name, in a third folder.
    fs::remove(Dir / "home/relaycard");
    MakeLink("../other/usb-B2-port0", Dir / "home/relaycard");
    RunWatch(Watch, 100);
    EXPECT_EQ(Returns, 0);
    const std::vector<std::string> Way{Dir / "home", Dir / "other"};
    EXPECT_EQ(Watch.WatchedFolders(), Way);
    // The old way is no longer followed.
    MakeNode(Dir / "dev/ttyUSB0");
    MakeLink("../../ttyUSB0", Dir / "dev/serial/by-id/usb-A1-port0");
    RunWatch(Watch, 100);
    EXPECT_EQ(Returns, 0);

    MakeNode(Dir / "other/ttyUSB1");
    MakeLink("ttyUSB1", Dir / "other/usb-B2-port0");
    EXPECT_TRUE(RunWatch(Watch, 5000, [&] { return Returns > 0; }));
    EXPECT_EQ(Returns, 1);
}

TEST_F(DeviceWatchCore, ALoopOfLinksIsWaitedOnUntilItLeadsToADevice) {
    MakeLink("b", Dir / "a");
    MakeLink("a", Dir / "b");
    Watch.Watch(Dir / "a");
    RunWatch(Watch, 50);
    EXPECT_EQ(Returns, 0);
    fs::remove(Dir / "b");
    MakeNode(Dir / "b");
    EXPECT_TRUE(RunWatch(Watch, 5000, [&] { return Returns > 0; }));
}

TEST_F(DeviceWatchCore, OnReturnMayStartTheNextWatch) {
    Watch.OnReturn = [this] {
        ++Returns;
        Watch.Watch(Dir / "ttyUSB0");
    };
    Watch.Watch(Dir / "ttyUSB0");
    RunWatch(Watch, 50);
    MakeNode(Dir / "ttyUSB0");
    EXPECT_TRUE(RunWatch(Watch, 5000, [&] { return Returns > 0; }));
    // The new watch starts from the device that is there now.
    EXPECT_TRUE(Watch.Watching());
    RunWatch(Watch, 100);
    EXPECT_EQ(Returns, 1);
    fs::remove(Dir / "ttyUSB0");
    MakeNode(Dir / "ttyUSB0");
    EXPECT_TRUE(RunWatch(Watch, 5000, [&] { return Returns > 1; }));
    Watch.Stop();
}

// With every descriptor taken (the same EMFILE as the per-user limit of
// inotify instances) there is no watch: said once, and nothing to poll.
TEST_F(DeviceWatchCore, WithoutAnInotifyInstanceItSaysSoOnce) {
    rlimit Old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Old), 0);
    testing::internal::CaptureStderr();
    rlimit Low = Old;
    Low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Low), 0);
    std::vector<int> Taken;
    for (int Fd; (Fd = ::dup(0)) >= 0;) Taken.push_back(Fd);
    Watch.Watch(Dir / "ttyUSB0");
    const bool FirstWatching = Watch.Watching();
    const int FirstFd = Watch.Fd();
    Watch.Watch(Dir / "ttyUSB1");
    const bool SecondWatching = Watch.Watching();
    for (int Fd : Taken) ::close(Fd);
    ::setrlimit(RLIMIT_NOFILE, &Old);
    const std::string Said = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(FirstWatching);
    EXPECT_FALSE(SecondWatching);
    EXPECT_EQ(FirstFd, -1);
    EXPECT_EQ(Watch.TimeoutMs(), -1);
    EXPECT_NE(Said.find("Geräte werden nicht überwacht (inotify: "), std::string::npos) << Said;
    EXPECT_NE(Said.find("fs.inotify.max_user_instances"), std::string::npos) << Said;
    EXPECT_EQ(Said.find("überwacht"), Said.rfind("überwacht")) << "once: " << Said;
    // The next watch works again.
    Watch.Watch(Dir / "ttyUSB0");
    EXPECT_TRUE(Watch.Watching());
}
