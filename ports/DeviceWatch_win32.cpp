// Windows: the device's presence, looked at twice a second. A COM port is a
// name in the DOS device table (QueryDosDevice), present while its driver
// has the device; any other path is present while it exists. There is no
// descriptor to wait on (Fd() is -1): the caller's timer drives Process().
// The device counts as returned once it is present after having been missing
// since Watch(), or at once when it was missing at Watch().
#include <windows.h>

#include "DeviceWatch.h"
#include "SystemCalls.h"

namespace {

constexpr int PollMs = 500;

bool Present(const std::string& Path) {
    const std::wstring Wide = WideOf(Path);
    const std::wstring Prefix = L"\\\\.\\";
    if (Wide.starts_with(Prefix)) {
        wchar_t Target[1024];
        return ::QueryDosDeviceW(Wide.substr(Prefix.size()).c_str(), Target, DWORD(std::size(Target))) != 0;
    }
    return ::GetFileAttributesW(Wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

struct TDeviceWatch::Private {
    std::string Path;
    bool Watching = false;
    bool SeenMissing = false;
};

TDeviceWatch::TDeviceWatch() : d(new Private) {}
TDeviceWatch::~TDeviceWatch() = default;

void TDeviceWatch::Watch(const std::string& Path) {
    Stop();
    d->Path = Path;
    d->Watching = true;
    d->SeenMissing = !Present(Path);
}

void TDeviceWatch::Stop() { d->Watching = false; }
bool TDeviceWatch::Watching() const { return d->Watching; }
const std::string& TDeviceWatch::Path() const { return d->Path; }
int TDeviceWatch::Fd() const { return -1; }
int TDeviceWatch::TimeoutMs() const { return d->Watching ? PollMs : -1; }

void TDeviceWatch::Process() {
    if (!d->Watching) return;
    if (!Present(d->Path)) {
        d->SeenMissing = true;
        return;
    }
    if (!d->SeenMissing) return;
    d->Watching = false;
    if (OnReturn) OnReturn();
}

std::vector<std::string> TDeviceWatch::WatchedFolders() const { return {}; }

void TDeviceWatch::Arm() {}
