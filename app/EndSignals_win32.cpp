#include <windows.h>
#include <QGuiApplication>
#include <QMetaObject>
#include <QSessionManager>

#include <mutex>

#include "EndSignals.h"

namespace {

// What Received() gives: the console event plus one (CTRL_C_EVENT is 0), or
// the end of the session.
constexpr int SessionEnd = 100;
int ConsoleEvent(DWORD Type) { return int(Type) + 1; }

// The one instance's way into the event loop, for the console's handler
// thread; and the event that tells that thread the port is closed.
std::mutex Lock;
std::function<void(int)> Post;  // empty without an instance
HANDLE Handled = nullptr;

// Runs on a thread the system starts for the event. For a close, logoff or
// shutdown the process ends as soon as this returns: it waits (bounded; the
// system allows five seconds) until "Beenden" has run.
BOOL WINAPI OnConsoleEvent(DWORD Type) {
    {
        const std::lock_guard Hold(Lock);
        if (!Post) return FALSE;  // the system's own handler ends the process
        Post(ConsoleEvent(Type));
    }
    if (Type == CTRL_CLOSE_EVENT || Type == CTRL_LOGOFF_EVENT || Type == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(Handled, 4000);
    return TRUE;
}

}  // namespace

struct TEndSignals::TSource {};

void BlockEndSignals() {}

TEndSignals::TEndSignals(std::function<void()> OnEnd) : FOnEnd(std::move(OnEnd)) {
    Handled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::lock_guard Hold(Lock);
    Post = [this](int Event) {
        QMetaObject::invokeMethod(
            this,
            [this, Event] {
                Deliver(Event);
                ::SetEvent(Handled);
            },
            Qt::QueuedConnection);
    };
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // WM_QUERYENDSESSION: the process may end as soon as the answer is given,
    // so "Beenden" runs inside it.
    if (auto* App = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(App, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { Deliver(SessionEnd); });
}

TEndSignals::~TEndSignals() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    const std::lock_guard Hold(Lock);
    Post = nullptr;
    // A handler thread still waiting goes on; the event stays for it.
    if (Handled) ::SetEvent(Handled);
}

void EndBySignal(int Signal) {
    // Ctrl-C and Ctrl-Break end a console program with this status.
    if (Signal == ConsoleEvent(CTRL_C_EVENT) || Signal == ConsoleEvent(CTRL_BREAK_EVENT))
        ::ExitProcess(STATUS_CONTROL_C_EXIT);
}
