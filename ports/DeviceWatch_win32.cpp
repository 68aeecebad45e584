// The watch for a returning port on Windows: the ports the drivers have made
// (the registry's SERIALCOMM, as ListSerialDevices reads it) are looked at
// every PollMs, without opening any port. No descriptor to poll: Fd() is -1
// and TimeoutMs() says when to call Process().
#include <algorithm>
#include <cctype>

#include "DeviceWatch.h"
#include "SerialDevices.h"

namespace {

constexpr int PollMs = 500;

bool SameName(const std::string& A, const std::string& B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::toupper(static_cast<unsigned char>(X)) == std::toupper(static_cast<unsigned char>(Y));
           });
}

bool Present(const std::string& Path) {
    const std::vector<TSerialDevice> Devices = ListSerialDevices();
    return std::any_of(Devices.begin(), Devices.end(),
                       [&](const TSerialDevice& D) { return SameName(D.RealPath, Path) || SameName(D.Name, Path); });
}

}  // namespace

struct TDeviceWatch::Private {
    std::string Path;
    bool Watching = false;
    bool FirstLook = false;
    // Reported once the port is listed after it was not: gone since the
    // watch began, or never there.
    bool Gone = false;
};

TDeviceWatch::TDeviceWatch() : d(std::make_unique<Private>()) {}
TDeviceWatch::~TDeviceWatch() = default;

void TDeviceWatch::Watch(const std::string& Path) {
    d->Path = Path;
    d->Watching = true;
    d->FirstLook = true;
    d->Gone = !Present(Path);
}

void TDeviceWatch::Stop() { d->Watching = false; }
bool TDeviceWatch::Watching() const { return d->Watching; }
const std::string& TDeviceWatch::Path() const { return d->Path; }
int TDeviceWatch::Fd() const { return -1; }
int TDeviceWatch::TimeoutMs() const { return !d->Watching ? -1 : d->FirstLook ? 0 : PollMs; }

void TDeviceWatch::Process() {
    if (!d->Watching) return;
    d->FirstLook = false;
    const bool Now = Present(d->Path);
    if (!Now) {
        d->Gone = true;
        return;
    }
    if (!d->Gone) return;
    Stop();
    if (OnReturn) OnReturn();
}

std::vector<std::string> TDeviceWatch::WatchedFolders() const { return {}; }

void TDeviceWatch::Arm() {}
