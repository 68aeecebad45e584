/*
 * Waits, for a caller's poll loop, until a device path leads to another node that the user may
 * read and write. Watch records the node the path leads to now and opens a non-blocking inotify
 * descriptor. The caller waits on Fd for at most TimeoutMs and then calls Process, which compares
 * the path's node with the recorded one. When the node differs and access is granted, or when the
 * grace time after a refused access has run out, Fire stops the watch and calls OnReturn.
 */
#include "DeviceWatchFallback.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// udev sets the rights of a new node a moment after the kernel made it.
constexpr long long RightsGraceMs = 3000;

long long NowMs() {
    timespec T{};
    clock_gettime(CLOCK_MONOTONIC, &T);
    return T.tv_sec * 1000LL + T.tv_nsec / 1000000;
}

// "/dev/ttyUSB0" gives "/dev", "/dev" gives "/", and "tty" gives ".".
std::string ParentOf(const std::string& Path) {
    const size_t Slash = Path.find_last_of('/');
    if (Slash == std::string::npos) return ".";
    if (Slash == 0) return "/";
    return Path.substr(0, Slash);
}

}  // namespace

// Comparing the change time makes a node that was recreated with the same device and inode
// numbers, or whose rights changed, count as another node.
bool TDeviceWatch::TIdentity::operator==(const TIdentity& O) const {
    return Exists == O.Exists && Dev == O.Dev && Ino == O.Ino && Changed.tv_sec == O.Changed.tv_sec &&
           Changed.tv_nsec == O.Changed.tv_nsec;
}

TDeviceWatch::TIdentity TDeviceWatch::IdentityOf(const std::string& Path) {
    struct stat S {};
    if (::stat(Path.c_str(), &S) != 0) return {};
    return {true, S.st_dev, S.st_ino, S.st_ctim};
}

TDeviceWatch::~TDeviceWatch() { Stop(); }

void TDeviceWatch::Stop() {
    if (FInotify >= 0) ::close(FInotify);
    FInotify = -1;
    FWd = -1;
    FFirstLook = false;
    FGraceDueMs = -1;
}

void TDeviceWatch::Watch(const std::string& Path) {
    Stop();
    FPath = Path;
    FLost = IdentityOf(Path);
    FInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    FFirstLook = FInotify >= 0;  // the path may be back already: look at once
}

// With the grace time due at 10500 ms and the clock at 10200 ms, this returns 300; once that time
// has passed it returns 0, so that Process runs at once.
int TDeviceWatch::TimeoutMs() const {
    if (FInotify < 0) return -1;
    if (FFirstLook) return 0;
    if (FGraceDueMs < 0) return -1;
    const long long Left = FGraceDueMs - NowMs();
    return Left < 0 ? 0 : int(Left);
}

void TDeviceWatch::Fire() {
    Stop();
    if (OnReturn) OnReturn();
}

void TDeviceWatch::Process() {
    if (FInotify < 0) return;
    FFirstLook = false;
    // The events only wake the loop: their contents are thrown away, and the stat below decides.
    char Buffer[4096];
    while (::read(FInotify, Buffer, sizeof Buffer) > 0) {}
    if (FGraceDueMs >= 0 && NowMs() >= FGraceDueMs) return Fire();
    // Armed before the look, so that no change falls between the two.
    std::string Folder = ParentOf(FPath);
    // Watches the nearest folder that exists, stopping at "/" or ".". A creation in that folder
    // wakes the next Process, which moves the watch back down the path.
    for (;;) {
        const int Wd = ::inotify_add_watch(FInotify, Folder.c_str(),
                                           IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (Wd >= 0) {
            if (FWd >= 0 && FWd != Wd) ::inotify_rm_watch(FInotify, FWd);
            FWd = Wd;
            break;
        }
        if (Folder == "/" || Folder == ".") break;
        Folder = ParentOf(Folder);
    }
    const TIdentity Now = IdentityOf(FPath);
    // Once the path is gone, whatever appears there next counts as a return, even the same inode.
    if (!Now.Exists) {
        FLost = {};
        return;
    }
    if (Now == FLost) return;
    if (::faccessat(AT_FDCWD, FPath.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return Fire();
    // The deadline is set once and not pushed back by later events, so 3000 ms after the first
    // refused look the watch fires anyway.
    if (FGraceDueMs < 0) FGraceDueMs = NowMs() + RightsGraceMs;
}
