// The device watch (ports/DeviceWatch.h) on Qt's event loop: a socket
// notifier on its descriptor and a timer for its first look and grace time,
// so OnReturn runs on the main thread like any other event.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <string>

#include "DeviceWatch.h"

class QSocketNotifier;

class TQtDeviceWatch : public QObject {
public:
    explicit TQtDeviceWatch(QObject* Parent = nullptr);
    ~TQtDeviceWatch() override;

    // As TDeviceWatch::Watch: OnReturn once, when Path leads to a device
    // again. Replaces an earlier watch.
    void Watch(const std::string& Path);
    void Stop();
    bool Watching() const;
    const std::string& Path() const;

    std::function<void()> OnReturn;

private:
    void Process();
    // Follows the watch's descriptor and time-out after each of its steps.
    void Follow();
    TDeviceWatch Core;
    QSocketNotifier* Notifier = nullptr;
    QTimer Timer;
};
