// Shared between the two halves of the POSIX layer: the device calls
// (SerialPlatform_posix.cpp) and the event wait (SerialEvents_posix.cpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SerialPlatform.h"

// The line as Open found it (kept opaque here: the kernel's termios2 clashes
// with <termios.h>, which users of this header may include).
struct FoundLine;

// What the layer keeps per open descriptor beyond what the kernel keeps.
struct PosixDevice {
    std::mutex Lock;
    TCommTimeouts Timeouts;
    // eventfd of a waiter that wants to know about writes (EV_TXEMPTY), or -1.
    int WriteNotify = -1;
    std::atomic<uint32_t> Baud{9600};
    // What Close puts back.
    std::shared_ptr<FoundLine> Found;

    void NotifyWrite();
    void SetWriteNotify(int Fd);
};

// An epoll set holding a stop eventfd: what every wait needs. Making one
// costs about as much as opening the device, so a closed port's set is kept
// for the next opening.
struct WaitSet {
    int EpollFd = -1;
    int StopFd = -1;
    int Error = 0;  // why it could not be made
};

class WaitSetCache {
public:
    ~WaitSetCache();
    // A set whose stop signal is clear and that watches nothing else.
    WaitSet Take();
    void Give(WaitSet Set);

private:
    std::mutex Lock;
    WaitSet Spare;
};

std::unique_ptr<SerialEventWaiter> CreatePosixEventWaiter(int Fd, std::shared_ptr<PosixDevice> Device,
                                                          std::shared_ptr<WaitSetCache> Cache);

class PosixSerialPlatform final : public SerialPlatform {
public:
    int Open(const std::string& Path) override;
    void Close(int Handle) override;
    bool SetState(int Handle, const TDCB& Dcb) override;
    bool GetTimeouts(int Handle, TCommTimeouts& Timeouts) override;
    bool SetTimeouts(int Handle, const TCommTimeouts& Timeouts) override;
    bool SetupQueues(int Handle, int32_t InQueue, int32_t OutQueue) override;
    bool InputCount(int Handle, int32_t& Count) override;
    bool Purge(int Handle, uint32_t Flags) override;
    bool Write(int Handle, const char* Data, int32_t Count, int32_t& Written, int CancelFd) override;
    bool WriteNow(int Handle, const char* Data, int32_t Count, int32_t& Written, bool& Ended) override;
    bool WriteRest(int Handle, const char* Data, int32_t Count, int32_t Taken, int32_t& Written, int CancelFd) override;
    bool Read(int Handle, char* Data, int32_t Count, int32_t& Done) override;
    std::unique_ptr<SerialEventWaiter> CreateEventWaiter(int Handle) override;

private:
    // The record of an open handle; null with errno EBADF when there is none.
    std::shared_ptr<PosixDevice> Find(int Handle);

    std::mutex Lock;
    std::map<int, std::shared_ptr<PosixDevice>> Devices;
    std::shared_ptr<WaitSetCache> WaitSets = std::make_shared<WaitSetCache>();
};
