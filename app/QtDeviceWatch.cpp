#include "QtDeviceWatch.h"

#include <QSocketNotifier>

TQtDeviceWatch::TQtDeviceWatch(QObject* Parent) : QObject(Parent) {
    Timer.setSingleShot(true);
    connect(&Timer, &QTimer::timeout, this, [this] { Process(); });
    Core.OnReturn = [this] {
        if (OnReturn) OnReturn();
    };
}

TQtDeviceWatch::~TQtDeviceWatch() { Stop(); }

bool TQtDeviceWatch::Watching() const { return Core.Watching(); }
const std::string& TQtDeviceWatch::Path() const { return Core.Path(); }

void TQtDeviceWatch::Watch(const std::string& Path) {
    Stop();
    Core.Watch(Path);
    Follow();
}

void TQtDeviceWatch::Stop() {
    Core.Stop();
    Follow();
}

void TQtDeviceWatch::Process() {
    Core.Process();
    Follow();
}

void TQtDeviceWatch::Follow() {
    // The descriptor closes with every stop and a new watch may get the same
    // number: a notifier never outlives the descriptor it was made for. Stop
    // may run inside the notifier's own signal, so it goes later.
    if (Notifier && (!Core.Watching() || Notifier->socket() != Core.Fd())) {
        Notifier->setEnabled(false);
        Notifier->deleteLater();
        Notifier = nullptr;
    }
    // Without a descriptor (a system whose watch only polls) the timer alone
    // drives it.
    if (Core.Watching() && !Notifier && Core.Fd() >= 0) {
        Notifier = new QSocketNotifier(Core.Fd(), QSocketNotifier::Read, this);
        connect(Notifier, &QSocketNotifier::activated, this, [this] { Process(); });
    }
    const int Timeout = Core.TimeoutMs();
    if (Timeout < 0)
        Timer.stop();
    else
        Timer.start(Timeout);
}
