// Waits for a device path to come back after its device went away (an
// adapter unplugged and plugged in again), without polling: the system
// reports changes of the folders on the way to the path, and nothing runs
// while nothing changes. One implementation per system
// (DeviceWatch_linux.cpp).
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class TDeviceWatch : public QObject {
public:
    explicit TDeviceWatch(QObject* Parent = nullptr);
    ~TDeviceWatch() override;

    // Calls OnReturn once, on the main thread, when Path leads to a device
    // other than the one it led to now (any device, if it leads nowhere now)
    // and the user may open it. A device that stays closed to the user for a
    // moment after it appeared (its rights are set just after) is reported
    // anyway, so that the failure shows. Replaces an earlier watch.
    void Watch(const std::string& Path);
    void Stop();
    bool Watching() const;
    const std::string& Path() const;

    std::function<void()> OnReturn;

private:
    void Look();
    struct Private;
    std::unique_ptr<Private> d;
};
