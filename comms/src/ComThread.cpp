#include "comms/ComThread.h"

#include <cerrno>
#include <system_error>

#include "SerialPlatform.h"
#include "Trace.h"

namespace {

struct MaskBit {
    TEvent Event;
    uint32_t Bit;
};

constexpr MaskBit EventBits[] = {
    {evRxChar, EV_RXCHAR}, {evTxEmpty, EV_TXEMPTY}, {evRxFlag, EV_RXFLAG}, {evRing, EV_RING}, {evBreak, EV_BREAK},
    {evCTS, EV_CTS},       {evDSR, EV_DSR},         {evError, EV_ERR},     {evRLSD, EV_RLSD},
};

void TraceWait(SerialEventWaiter::Outcome Result, int Handle, uint32_t EventMask) {
    const int Code = errno;
    char Error[96];
    switch (Result) {
        case SerialEventWaiter::Outcome::Stopped:
            return TraceLine("wait handle %d: stopped", Handle);
        case SerialEventWaiter::Outcome::Report:
            return TraceLine("wait handle %d: events 0x%03x", Handle, unsigned(EventMask));
        case SerialEventWaiter::Outcome::ReportFailed:
            return TraceLine("wait handle %d: report failed: %s", Handle, TraceError(Code, Error));
        case SerialEventWaiter::Outcome::DeviceLost:
            return TraceLine("wait handle %d: device lost: %s", Handle, TraceError(Code, Error));
        case SerialEventWaiter::Outcome::Failed:
            return TraceLine("wait handle %d failed: %s", Handle, TraceError(Code, Error));
    }
}

}  // namespace

uint32_t TComThread::EventMaskOf(TEvents Events) {
    uint32_t Mask = 0;
    for (const MaskBit& M : EventBits)
        if (Events.Contains(M.Event)) Mask |= M.Bit;
    return Mask;
}

TComThread::TComThread(TComPort* AComPort) : ComPort(AComPort) {
    Waiter = ComPort->Platform().CreateEventWaiter(ComPort->Handle());
    Waiter->SetMask(EventMaskOf(ComPort->Events()));
    // Last: the body may run from here on (the class is final, so the
    // object is whole).
    try {
        Resume();
    } catch (const std::system_error&) {
        // Without a thread the port stays usable but reports no events; say so
        // once rather than fail an Open whose device is fine.
        QueueThreadException(std::current_exception());
    }
}

TComThread::~TComThread() {
    Stop();
    // Before Waiter goes: the thread body uses it.
    WaitFor();
}

void TComThread::Stop() { Waiter->Stop(); }

void TComThread::Execute() { MonitorLoop(); }

void TComThread::MonitorLoop() {
    bool DeviceLost = false;
    for (;;) {
        const SerialEventWaiter::Outcome Result = Waiter->Wait(EventMask);
        if (TraceOn()) TraceWait(Result, ComPort->Handle(), EventMask);
        if (Result == SerialEventWaiter::Outcome::Stopped || Result == SerialEventWaiter::Outcome::Failed) break;
        if (Result == SerialEventWaiter::Outcome::Report) {
            // An exception carried back from the main thread leaves the loop
            // here; the thread class hands it to the thread-exception hook.
            Synchronize([this] { DispatchEvents(); });
        } else if (Result == SerialEventWaiter::Outcome::DeviceLost && !DeviceLost) {
            // The waiter no longer watches the device, so the next wait sleeps
            // until the stop: told once, no spinning.
            DeviceLost = true;
            QueueThreadException(std::make_exception_ptr(SystemError<EComStatus>("Unable to read com status")));
        }
        // A failed report is dropped; the next wait starts at once.
    }
    // A device that has gone has no queues left to purge; trying would only
    // report the same loss a second time.
    if (DeviceLost) return;
    ComPort->ClearInput();
    ComPort->ClearOutput();
}

void TComThread::DispatchEvents() {
    if (EventMask & EV_RXCHAR) ComPort->DoRxChar();
    if (EventMask & EV_TXEMPTY) ComPort->DoTxEmpty();
    if (EventMask & EV_BREAK) ComPort->DoBreak();
    if (EventMask & EV_RING) ComPort->DoRing();
    if (EventMask & EV_CTS) ComPort->DoCTS();
    if (EventMask & EV_DSR) ComPort->DoDSR();
    if (EventMask & EV_RXFLAG) ComPort->DoRxFlag();
    if (EventMask & EV_RLSD) ComPort->DoRLSD();
    if (EventMask & EV_ERR) ComPort->DoError();
}
