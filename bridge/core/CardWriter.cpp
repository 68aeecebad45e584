#include "CardWriter.h"

#include <utility>

#include "comms/Comms.h"

TCardWriter::TCardWriter(std::function<void()> Wake) : FWake(std::move(Wake)) {
    FThread = std::thread([this] { Loop(); });
}

TCardWriter::~TCardWriter() {
    {
        std::lock_guard Lock(FMutex);
        FQuit = true;
    }
    FChanged.notify_all();
    FThread.join();
}

void TCardWriter::Start(TComPort& Port, std::string Bytes, std::function<void()> Failed) {
    {
        std::lock_guard Lock(FMutex);
        FPort = &Port;
        FBytes = std::move(Bytes);
        FFailed = std::move(Failed);
        FPending = true;
        FEnded = false;
        FFailure = nullptr;
    }
    FBusy = true;
    FChanged.notify_all();
}

std::optional<std::exception_ptr> TCardWriter::Take() {
    if (!FBusy) return std::nullopt;
    std::lock_guard Lock(FMutex);
    if (!FEnded) return std::nullopt;
    FBusy = false;
    FEnded = false;
    FPort = nullptr;
    return std::exchange(FFailure, nullptr);
}

std::optional<std::exception_ptr> TCardWriter::WaitAndTake() {
    if (!FBusy) return std::nullopt;
    {
        std::unique_lock Lock(FMutex);
        FChanged.wait(Lock, [this] { return FEnded; });
    }
    return Take();
}

void TCardWriter::Loop() {
    std::unique_lock Lock(FMutex);
    for (;;) {
        FChanged.wait(Lock, [this] { return FQuit || FPending; });
        if (!FPending) return;  // quit with nothing to write
        FPending = false;
        TComPort* Port = FPort;
        const std::string Bytes = std::move(FBytes);
        const std::function<void()> Failed = std::move(FFailed);
        Lock.unlock();
        std::exception_ptr Failure;
        try {
            Port->SendText(Bytes);
        } catch (...) {
            Failure = std::current_exception();
            if (Failed) Failed();
        }
        Lock.lock();
        FFailure = Failure;
        FEnded = true;
        FChanged.notify_all();
        FWake();
    }
}
