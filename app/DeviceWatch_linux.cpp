// inotify on the nearest existing folder of the path: the kernel's device
// folder sees the node come and go, udev's link folders their links. When
// a folder on the way is missing (udev removes /dev/serial/by-id with the
// last adapter), its parent is watched until it is back.
#include "DeviceWatch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

namespace {

// A file system may give a new node the number of one just removed; the
// change time tells them apart.
struct Identity {
    bool Exists = false;
    dev_t Dev = 0;
    ino_t Ino = 0;
    time_t ChangedSeconds = 0;
    long ChangedNanoseconds = 0;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const std::string& Path) {
    struct stat S {};
    if (::stat(Path.c_str(), &S) != 0) return {};
    return {true, S.st_dev, S.st_ino, S.st_ctim.tv_sec, S.st_ctim.tv_nsec};
}

std::string ParentOf(const std::string& Path) {
    const size_t Slash = Path.find_last_of('/');
    if (Slash == std::string::npos) return ".";
    if (Slash == 0) return "/";
    return Path.substr(0, Slash);
}

bool MayOpen(const std::string& Path) { return ::faccessat(AT_FDCWD, Path.c_str(), R_OK | W_OK, AT_EACCESS) == 0; }

// How long a device that appeared may stay closed to the user: udev sets the
// rights of a new node a moment after the kernel made it.
constexpr int RightsGraceMs = 3000;

}  // namespace

struct TDeviceWatch::Private {
    std::string Path;
    Identity Lost;
    int Inotify = -1;
    int WatchDescriptor = -1;
    QSocketNotifier* Notifier = nullptr;
    QTimer Grace;
    unsigned Generation = 0;
};

TDeviceWatch::TDeviceWatch(QObject* Parent) : QObject(Parent), d(std::make_unique<Private>()) {
    d->Grace.setSingleShot(true);
    d->Grace.setInterval(RightsGraceMs);
    connect(&d->Grace, &QTimer::timeout, this, [this] {
        Stop();
        if (OnReturn) OnReturn();
    });
}

TDeviceWatch::~TDeviceWatch() { Stop(); }

bool TDeviceWatch::Watching() const { return d->Inotify >= 0; }
const std::string& TDeviceWatch::Path() const { return d->Path; }

void TDeviceWatch::Stop() {
    d->Grace.stop();
    // Stop may run inside the notifier's own signal: it goes later, or
    // with this object as its parent.
    if (d->Notifier) {
        d->Notifier->setEnabled(false);
        d->Notifier->deleteLater();
        d->Notifier = nullptr;
    }
    if (d->Inotify >= 0) ::close(d->Inotify);
    d->Inotify = -1;
    d->WatchDescriptor = -1;
}

void TDeviceWatch::Watch(const std::string& Path) {
    Stop();
    d->Path = Path;
    d->Lost = IdentityOf(Path);
    d->Inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (d->Inotify < 0) return;
    d->Notifier = new QSocketNotifier(d->Inotify, QSocketNotifier::Read, this);
    connect(d->Notifier, &QSocketNotifier::activated, this, [this] { Look(); });
    // The first look arms the watch; the path may have come back already. Not
    // at once: the caller may be in the middle of showing the loss.
    QMetaObject::invokeMethod(
        this,
        [this, Generation = ++d->Generation] {
            if (Generation == d->Generation && Watching()) Look();
        },
        Qt::QueuedConnection);
}

void TDeviceWatch::Look() {
    char Buffer[4096];
    while (::read(d->Inotify, Buffer, sizeof Buffer) > 0) {}
    // Armed before the look, so that no change falls between the two. The
    // folders on the way may have come or gone since the last look.
    std::string Folder = ParentOf(d->Path);
    for (;;) {
        const int Wd = ::inotify_add_watch(d->Inotify, Folder.c_str(),
                                           IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (Wd >= 0) {
            if (d->WatchDescriptor >= 0 && d->WatchDescriptor != Wd) ::inotify_rm_watch(d->Inotify, d->WatchDescriptor);
            d->WatchDescriptor = Wd;
            break;
        }
        if (Folder == "/" || Folder == ".") break;
        Folder = ParentOf(Folder);
    }
    const Identity Now = IdentityOf(d->Path);
    if (!Now.Exists) {
        d->Lost = {};  // gone: whatever comes next is back
        return;
    }
    if (Now == d->Lost) return;
    if (MayOpen(d->Path)) {
        Stop();
        if (OnReturn) OnReturn();
    } else if (!d->Grace.isActive()) {
        d->Grace.start();
    }
}
