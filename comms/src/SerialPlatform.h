// The narrow operating-system layer below TComPort. One implementation per
// system (SerialPlatform_posix.cpp); tests put a double in its place to make
// any call fail with a chosen code or to feed event reports.
//
// Every call that can fail returns false (Open: -1) and leaves the system
// error code in errno, so that the caller can read it right after the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comms/Comms.h"

// Purge flags: what to abort and what to empty.
constexpr uint32_t PURGE_TXABORT = 0x0001;
constexpr uint32_t PURGE_RXABORT = 0x0002;
constexpr uint32_t PURGE_TXCLEAR = 0x0004;
constexpr uint32_t PURGE_RXCLEAR = 0x0008;

// Waits for the line events of one open device. Created on the main thread
// before the monitor thread starts; Wait runs on the monitor thread only,
// Stop from any thread.
class SerialEventWaiter {
public:
    enum class Outcome {
        Stopped,       // the stop signal is set (it wins over a report ready at the same time)
        Report,        // EventMask holds the events of the mask that occurred
        ReportFailed,  // the report could not be read; nothing to dispatch
        DeviceLost,    // the device has gone away (hang-up); errno holds the code
        Failed,        // the wait itself failed; errno holds the code
    };

    virtual ~SerialEventWaiter() = default;
    // Events to report, as EV_* bits; set once before the first Wait.
    virtual void SetMask(uint32_t Mask) = 0;
    // Blocks without time limit until the stop signal or a report. After
    // DeviceLost the device is no longer watched: only the stop ends a wait.
    virtual Outcome Wait(uint32_t& EventMask) = 0;
    // Sets the stop signal; once set it stays set.
    virtual void Stop() = 0;
};

class SerialPlatform {
public:
    virtual ~SerialPlatform() = default;

    // Opens the device at Path for exclusive reading and writing; gives the
    // handle. An empty Path names no device (ENOENT).
    virtual int Open(const std::string& Path) = 0;
    virtual void Close(int Handle) = 0;
    virtual bool SetState(int Handle, const TDCB& Dcb) = 0;
    virtual bool GetTimeouts(int Handle, TCommTimeouts& Timeouts) = 0;
    virtual bool SetTimeouts(int Handle, const TCommTimeouts& Timeouts) = 0;
    virtual bool SetupQueues(int Handle, int32_t InQueue, int32_t OutQueue) = 0;
    virtual bool InputCount(int Handle, int32_t& Count) = 0;
    virtual bool Purge(int Handle, uint32_t Flags) = 0;
    // Writes all Count bytes within the write time-out; a time-out with bytes
    // unsent is a failure (ETIMEDOUT), and those bytes may still wait in the
    // output queue for the caller to purge. While the write waits for the
    // line, CancelFd (when not -1) turning readable ends it as a failure
    // (ECANCELED), with the same bytes left for the purge; it is not read.
    virtual bool Write(int Handle, const char* Data, int32_t Count, int32_t& Written, int CancelFd) = 0;
    // Begins a write without waiting, for a caller that must not wait: takes
    // what the line takes at once (Written of Count bytes). Ended: all were
    // taken and have left the output queue, so the write has ended as Write's
    // would; else WriteRest ends it. This default takes nothing.
    virtual bool WriteNow(int Handle, const char* Data, int32_t Count, int32_t& Written, bool& Ended) {
        (void)Handle, (void)Data;
        Written = 0;
        Ended = Count <= 0;
        return true;
    }
    // Ends a write whose first Taken bytes WriteNow took: the rest, then the
    // wait for the output queue, within the time-out of all Count bytes, as
    // Write. Written counts all bytes sent, the Taken ones included.
    virtual bool WriteRest(int Handle, const char* Data, int32_t Count, int32_t Taken, int32_t& Written, int CancelFd) {
        if (!Write(Handle, Data + Taken, Count - Taken, Written, CancelFd)) return false;
        Written += Taken;
        return true;
    }
    // Reads what is waiting, up to Count bytes, without waiting.
    virtual bool Read(int Handle, char* Data, int32_t Count, int32_t& Done) = 0;
    virtual std::unique_ptr<SerialEventWaiter> CreateEventWaiter(int Handle) = 0;
};

// The platform layer of this system.
std::shared_ptr<SerialPlatform> CreateSerialPlatform();
