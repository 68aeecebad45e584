// TComThread: the event monitor of an open TComPort. It waits for the line
// events of the port's Events and hands each report to the port's
// dispatchers on the main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "comms/Comms.h"
#include "comms/Thread.h"

class SerialEventWaiter;

// Bits of the device's event mask (the values differ from TEvent's ordinals).
constexpr uint32_t EV_RXCHAR = 0x0001;
constexpr uint32_t EV_RXFLAG = 0x0002;
constexpr uint32_t EV_TXEMPTY = 0x0004;
constexpr uint32_t EV_CTS = 0x0008;
constexpr uint32_t EV_DSR = 0x0010;
constexpr uint32_t EV_RLSD = 0x0020;
constexpr uint32_t EV_BREAK = 0x0040;
constexpr uint32_t EV_ERR = 0x0080;
constexpr uint32_t EV_RING = 0x0100;

// Final: its constructor starts the thread, which must find the object whole.
class TComThread final : public TThread {
public:
    // Main thread, once the port's handle is open and configured: sets the
    // device's event mask from the port's Events and starts the thread.
    // Raises what keeps the monitor from being made, such as a modem-line
    // helper thread that cannot start (Open then releases the device). If
    // only the monitor's own thread cannot start, the port works without
    // events and says so through the thread-exception hook.
    explicit TComThread(TComPort* AComPort);
    // Main thread: stops the monitor and waits for its thread to end, running
    // the hand-overs threads wait for meanwhile (so a dispatch may run in
    // here; a failure the monitor queues is shown later, by the event loop).
    ~TComThread() override;

    void Stop();

    // The device event mask that holds exactly the members of Events.
    static uint32_t EventMaskOf(TEvents Events);

protected:
    void Execute() override;

private:
    void MonitorLoop();
    void DispatchEvents();

    TComPort* ComPort;
    // Written by the wait, read by DispatchEvents while the monitor is
    // blocked in Synchronize.
    uint32_t EventMask = 0;
    // The stop signal and the device wait. It lives as long as the object,
    // so Stop after the loop has ended is harmless.
    std::unique_ptr<SerialEventWaiter> Waiter;
};
