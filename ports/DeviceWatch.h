// Waits for a device path to come back after its device went away (an
// adapter unplugged and plugged in again), without polling: the system
// reports changes of the folders on the way to the device, and nothing runs
// while nothing changes. No event loop of its own: the caller polls Fd() and
// calls Process(), so the window program and the network bridge share it.
// One implementation per system (DeviceWatch_linux.cpp; DeviceWatch_win32.cpp
// looks at the registry's list of ports every 500 ms instead, Fd() -1).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TDeviceWatch {
public:
    TDeviceWatch();
    ~TDeviceWatch();
    TDeviceWatch(const TDeviceWatch&) = delete;
    TDeviceWatch& operator=(const TDeviceWatch&) = delete;

    // Starts watching Path (any earlier watch ends). OnReturn is called from
    // Process() once, when Path leads to a device other than the one it led to
    // at Watch() (any device if none) and the user may open it. A device that
    // stays closed to the user for a moment after it appeared (its rights are
    // set just after) is reported anyway once the grace time is over, so that
    // the failure shows. Every link on the way is followed: a change of any of
    // them, or of the folder of the node they end at, is seen.
    //
    // Without an inotify instance (the per-user limit reached) the watch does
    // not start, Watching() stays false, and stderr says so once per process.
    void Watch(const std::string& Path);
    void Stop();
    bool Watching() const;
    const std::string& Path() const;

    // Poll it for POLLIN while Watching(); -1 otherwise.
    int Fd() const;
    // How long the caller's poll may wait before calling Process(): 0 right
    // after Watch() (the first look, which the caller may be in the middle of
    // showing the loss for), the rest of the grace time, else -1 (forever).
    int TimeoutMs() const;
    // Call when Fd() is readable or TimeoutMs() has passed. May call OnReturn,
    // after the watch has stopped; OnReturn may start a new one.
    void Process();

    std::function<void()> OnReturn;

    // The folders the watch has armed now (link-free paths): for tests.
    std::vector<std::string> WatchedFolders() const;

private:
    void Arm();
    struct Private;
    std::unique_ptr<Private> d;
};
