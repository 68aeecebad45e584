// Stand-in for ports/DeviceWatch.h until that lands: waits for a device path
// to come back, for a poll loop (inotify on the folders on the way). Same
// interface, so the bridge switches by its include alone.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>
#include <time.h>

class TDeviceWatch {
public:
    TDeviceWatch() = default;
    ~TDeviceWatch();
    TDeviceWatch(const TDeviceWatch&) = delete;
    TDeviceWatch& operator=(const TDeviceWatch&) = delete;

    // OnReturn is called once, from Process, when Path leads to a device
    // other than the one it led to now and the user may open it.
    void Watch(const std::string& Path);
    void Stop();
    bool Watching() const { return FInotify >= 0; }
    // The descriptor to wait on (-1 when not watching) and how long to wait
    // at most (-1: no limit); Process after either.
    int Fd() const { return FInotify; }
    int TimeoutMs() const;
    void Process();

    std::function<void()> OnReturn;

private:
    struct TIdentity {
        bool Exists = false;
        dev_t Dev = 0;
        ino_t Ino = 0;
        timespec Changed{};
        bool operator==(const TIdentity& O) const;
    };
    static TIdentity IdentityOf(const std::string& Path);
    void Fire();

    std::string FPath;
    TIdentity FLost;
    int FInotify = -1;
    int FWd = -1;
    bool FFirstLook = false;
    long long FGraceDueMs = -1;  // CLOCK_MONOTONIC ms, -1 none
};
