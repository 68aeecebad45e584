// inotify on every folder whose change may change where the path leads: the
// folder of each link on the way (the user's own link, udev's by-id link)
// and the folder of the node they end at (the kernel's device folder). A
// folder on the way that is missing (udev removes /dev/serial/by-id with the
// last adapter) is watched through the nearest existing one. The set is
// walked again at every change, so links that change move the watch along.
#include "DeviceWatch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include "SystemCalls.h"

namespace {

using TClock = std::chrono::steady_clock;

// A file system may give a new node the number of one just removed; the
// change time tells them apart.
struct TIdentity {
    bool Exists = false;
    dev_t Dev = 0;
    ino_t Ino = 0;
    time_t ChangedSeconds = 0;
    long ChangedNanoseconds = 0;
    bool operator==(const TIdentity&) const = default;
};

TIdentity IdentityOf(const std::string& Path) {
    struct stat S {};
    if (::stat(Path.c_str(), &S) != 0) return {};
    return {true, S.st_dev, S.st_ino, S.st_ctim.tv_sec, S.st_ctim.tv_nsec};
}

std::string Join(const std::string& Folder, const std::string& Name) {
    return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

std::deque<std::string> NamesOf(const std::string& Path) {
    std::deque<std::string> Names;
    size_t Start = 0;
    while (Start <= Path.size()) {
        const size_t Slash = std::min(Path.find('/', Start), Path.size());
        if (Slash > Start) Names.push_back(Path.substr(Start, Slash - Start));
        Start = Slash + 1;
    }
    return Names;
}

std::string ReadLink(const std::string& Path) {
    std::string Target(4096, '\0');
    const ssize_t Length = ::readlink(Path.c_str(), Target.data(), Target.size());
    if (Length <= 0) return {};
    Target.resize(size_t(Length));
    return Target;
}

// As the kernel's limit of links followed in one lookup.
constexpr int MaxLinks = 40;

// Resolves Path name by name as the kernel does, noting the folder that
// holds each link and the folder where the last name is (or would appear).
// The folders noted are real folders, no link among them.
std::vector<std::string> FoldersOnTheWay(const std::string& Path) {
    std::vector<std::string> Folders;
    auto Note = [&](const std::string& Folder) {
        if (std::find(Folders.begin(), Folders.end(), Folder) == Folders.end()) Folders.push_back(Folder);
    };
    std::string Done = "/";
    if (Path.empty() || Path[0] != '/') {
        char* Working = ::getcwd(nullptr, 0);
        Done = Working ? Working : ".";
        std::free(Working);
    }
    std::deque<std::string> Rest = NamesOf(Path);
    int LinksLeft = MaxLinks;
    while (!Rest.empty()) {
        const std::string Name = Rest.front();
        Rest.pop_front();
        if (Name == ".") continue;
        if (Name == "..") {
            Done = ParentFolderOf(Done);
            continue;
        }
        const std::string Next = Join(Done, Name);
        struct stat S {};
        if (::lstat(Next.c_str(), &S) != 0) break;  // it would appear in Done
        if (S_ISLNK(S.st_mode)) {
            Note(Done);
            const std::string Target = ReadLink(Next);
            if (--LinksLeft < 0 || Target.empty()) return Folders;
            if (Target[0] == '/') Done = "/";
            const std::deque<std::string> TargetNames = NamesOf(Target);
            Rest.insert(Rest.begin(), TargetNames.begin(), TargetNames.end());
            continue;
        }
        if (Rest.empty() || !S_ISDIR(S.st_mode)) break;
        Done = Next;
    }
    Note(Done);
    return Folders;
}

// How long a device that appeared may stay closed to the user: udev sets the
// rights of a new node a moment after the kernel made it.
constexpr std::chrono::milliseconds RightsGrace{3000};

constexpr uint32_t FolderChanges =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Without an instance nothing brings the device back but the user's next
// attempt; said once, not at every loss.
void SayNoWatch(int Error) {
    static std::atomic<bool> Said{false};
    if (Said.exchange(true)) return;
    std::fprintf(stderr,
                 "%s: Geräte werden nicht überwacht (inotify: %s; Grenze fs.inotify.max_user_instances): "
                 "ein wieder eingestecktes Gerät wird erst beim nächsten Öffnen bemerkt\n",
                 program_invocation_short_name, std::strerror(Error));
}

}  // namespace

struct TDeviceWatch::Private {
    std::string Path;
    TIdentity Lost;
    int Inotify = -1;
    std::vector<int> WatchDescriptors;
    std::vector<std::string> Folders;
    bool FirstLookPending = false;
    std::optional<TClock::time_point> GraceEnd;
};

TDeviceWatch::TDeviceWatch() : d(std::make_unique<Private>()) {}
TDeviceWatch::~TDeviceWatch() { Stop(); }

bool TDeviceWatch::Watching() const { return d->Inotify >= 0; }
const std::string& TDeviceWatch::Path() const { return d->Path; }
int TDeviceWatch::Fd() const { return d->Inotify; }
std::vector<std::string> TDeviceWatch::WatchedFolders() const { return d->Folders; }

int TDeviceWatch::TimeoutMs() const {
    if (!Watching()) return -1;
    if (d->FirstLookPending) return 0;
    if (!d->GraceEnd) return -1;
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(*d->GraceEnd - TClock::now()).count();
    return int(std::clamp<long long>(Left, 0, RightsGrace.count()));
}

void TDeviceWatch::Stop() {
    if (d->Inotify >= 0) ::close(d->Inotify);
    d->Inotify = -1;
    d->WatchDescriptors.clear();
    d->Folders.clear();
    d->FirstLookPending = false;
    d->GraceEnd.reset();
}

void TDeviceWatch::Watch(const std::string& Path) {
    Stop();
    d->Path = Path;
    d->Lost = IdentityOf(Path);
    d->Inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (d->Inotify < 0) {
        SayNoWatch(errno);
        return;
    }
    Arm();
    // The path may have come back already; the first look is the caller's.
    d->FirstLookPending = true;
}

// Armed before the look, so that no change falls between the two. A change
// between the walk and the arming shows as a different walk afterwards.
void TDeviceWatch::Arm() {
    for (int Round = 0; Round < 8; ++Round) {
        const std::vector<std::string> Folders = FoldersOnTheWay(d->Path);
        std::vector<int> Descriptors;
        for (std::string Folder : Folders) {
            // A folder the user may not read is watched through its parent.
            int Wd = ::inotify_add_watch(d->Inotify, Folder.c_str(), FolderChanges);
            while (Wd < 0 && Folder != "/" && Folder != ".") {
                Folder = ParentFolderOf(Folder);
                Wd = ::inotify_add_watch(d->Inotify, Folder.c_str(), FolderChanges);
            }
            if (Wd >= 0) Descriptors.push_back(Wd);
        }
        for (int Old : d->WatchDescriptors)
            if (std::find(Descriptors.begin(), Descriptors.end(), Old) == Descriptors.end())
                ::inotify_rm_watch(d->Inotify, Old);
        d->WatchDescriptors = std::move(Descriptors);
        d->Folders = Folders;
        if (FoldersOnTheWay(d->Path) == Folders) return;
    }
}

void TDeviceWatch::Process() {
    if (!Watching()) return;
    d->FirstLookPending = false;
    char Buffer[4096];
    while (::read(d->Inotify, Buffer, sizeof Buffer) > 0) {}
    Arm();
    const TIdentity Now = IdentityOf(d->Path);
    if (!Now.Exists) {
        d->Lost = {};  // gone: whatever comes next is back
        d->GraceEnd.reset();
        return;
    }
    bool Back = false;
    if (Now != d->Lost) {
        Back = UserMayOpen(d->Path);
        if (!d->GraceEnd) d->GraceEnd = TClock::now() + RightsGrace;
    }
    if (!Back && !(d->GraceEnd && TClock::now() >= *d->GraceEnd)) return;
    Stop();
    if (OnReturn) OnReturn();
}
