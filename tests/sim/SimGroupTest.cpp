// --group: the simulated card's line for a service of another user, the way
// the bridge's service opens a real port through its group dialout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimProcess.h"

namespace {

// A group the simulator may give its line to: as root dialout (as on the
// bridge's machine), else one of the user's own.
gid_t SomeGroup() {
    if (geteuid() == 0) {
        const group* Dialout = getgrnam("dialout");
        return Dialout ? Dialout->gr_gid : 20;
    }
    const group* Tty = getgrnam("tty");
    std::vector<gid_t> Groups(size_t(NGROUPS_MAX));
    const int Count = getgroups(int(Groups.size()), Groups.data());
    for (int I = 0; I < Count; ++I)
        if (!Tty || Groups[size_t(I)] != Tty->gr_gid) return Groups[size_t(I)];
    return getegid();
}

std::string SlaveOf(const SimProcess& Sim) {
    char Target[PATH_MAX] = {};
    const ssize_t N = readlink(Sim.Link().c_str(), Target, sizeof Target - 1);
    return N > 0 ? std::string(Target, size_t(N)) : std::string();
}

// Whether a process of another user (nobody) whose only group is Group can
// open Path as a serial port; root only.
bool OtherUserOpens(const std::string& Path, gid_t Group) {
    const pid_t Pid = fork();
    if (Pid == 0) {
        if (setgroups(1, &Group) != 0 || setgid(Group) != 0 || setuid(65534) != 0) _exit(3);
        const int Fd = open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(Fd >= 0 ? 0 : 1);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) != 3) << "could not become another user";
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

TEST(SimGroup, TheLineBelongsToTheGroupWithMode660AlsoAfterAReturn) {
    const gid_t Group = SomeGroup();
    SimProcess Sim({"--group", std::to_string(Group)});
    for (const char* When : {"at the start", "after vanish and return"}) {
        const std::string Slave = SlaveOf(Sim);
        ASSERT_FALSE(Slave.empty()) << When;
        struct stat St {};
        ASSERT_EQ(stat(Slave.c_str(), &St), 0) << When;
        EXPECT_EQ(St.st_gid, Group) << When;
        EXPECT_EQ(St.st_mode & 07777, 0660u) << When;
        if (geteuid() == 0) {
            EXPECT_TRUE(OtherUserOpens(Slave, Group)) << When;
        }
        if (std::string(When) == "at the start") {
            Sim.Control("vanish");
            ASSERT_TRUE(Sim.WaitForEvent("vanish"));
            Sim.Control("return");
            ASSERT_TRUE(Sim.WaitForEvent("return /dev/pts/"));
            ASSERT_TRUE(WaitFor([&] { return !SlaveOf(Sim).empty(); }));  // a new one, perhaps of the same number
        }
    }
}

TEST(SimGroup, WithoutTheOptionOnlyItsOwnerOpensTheLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    SimProcess Sim;
    const std::string Slave = SlaveOf(Sim);
    ASSERT_FALSE(Slave.empty());
    EXPECT_FALSE(OtherUserOpens(Slave, SomeGroup()));
}

TEST(SimGroup, AGroupThatDoesNotExistIsAWrongCall) {
    const std::string Command = std::string(RELAYCARD_SIM) + " --group no-such-group-here >/dev/null 2>&1";
    const int Status = std::system(Command.c_str());
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 2);
}

}  // namespace
