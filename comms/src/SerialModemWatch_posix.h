// Modem-line changes (CTS, DSR, RI, DCD) on Linux. The driver's only wait
// for them, TIOCMIWAIT, ends on the next change after it was entered: a
// change while no wait is in progress (between two waits, or between the
// caller's snapshot of the counters and the first wait) would go unreported
// until some unrelated event. So the helper thread compares the driver's
// counters (TIOCGICOUNT) with those it last reported before every wait, and
// reports a difference at once instead of waiting.
#pragma once

#include <linux/serial.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The driver calls the helper makes, and the way to end its wait. Tests put
// a double in their place.
class ModemLineDevice {
public:
    virtual ~ModemLineDevice() = default;
    // TIOCGICOUNT: false, with errno set, when the driver has none.
    virtual bool ReadCounters(serial_icounter_struct& Counts) = 0;
    // TIOCMIWAIT on the four lines: true after a change; false with errno,
    // EINTR when Interrupt ended it.
    virtual bool WaitForChange() = 0;
    // From another thread: ends a WaitForChange that Helper is in. May miss a
    // wait that Helper is only about to enter; the caller repeats it.
    virtual void Interrupt(pthread_t Helper) = 0;
};

std::unique_ptr<ModemLineDevice> CreateModemLineDevice(int Fd);

// The signal that ends a TIOCMIWAIT (with EINTR) on stop: a real-time signal
// with a handler that does nothing, installed by the first call. The helper
// thread lets it in itself: a host program may have blocked every signal
// before it started threads, and the helper inherits that mask.
int ModemWakeSignal();

class ModemLineWatch {
public:
    // Starts the helper thread, which calls Changed each time the counters
    // of the four lines differ from the ones it saw last, Baseline first.
    // Raises std::system_error when the thread cannot be started.
    ModemLineWatch(std::unique_ptr<ModemLineDevice> Device, const serial_icounter_struct& Baseline,
                   std::function<void()> Changed);
    // Ends the helper and waits for it.
    ~ModemLineWatch();
    ModemLineWatch(const ModemLineWatch&) = delete;
    ModemLineWatch& operator=(const ModemLineWatch&) = delete;

private:
    void Run(serial_icounter_struct Seen);

    const std::unique_ptr<ModemLineDevice> Device;
    const std::function<void()> Changed;
    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;
    std::thread Helper;  // last: it starts once everything above is in place
};
