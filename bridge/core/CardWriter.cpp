/*
 * Sends each write's first bytes on the calling thread and hands the rest to one worker running
 * Loop; under FMutex, Start fills the pending write, Loop finishes it and sets FEnded, and Take or
 * WaitAndTake collect the outcome and clear it for the next Start.
 */
#include "CardWriter.h"

#include <utility>

#include "comms/Comms.h"

TCardWriter::TCardWriter(std::function<void()> Wake) : FWake(std::move(Wake)) {
    // FThread is declared last, so every member Loop reads is built before the thread starts.
    FThread = std::thread([this] { Loop(); });
}

TCardWriter::~TCardWriter() {
    {
        std::lock_guard Lock(FMutex);
        FQuit = true;
    }
    // Loop returns only when no write is pending, so a write under way is finished before join
    // returns.
    FChanged.notify_all();
    FThread.join();
}

bool TCardWriter::Start(TComPort& Port, std::string Bytes, std::function<void()> Failed) {
    // Most writes end here: a byte or two into an idle line. Only a write
    // that must wait wakes the writer's thread.
    int32_t Taken = 0;
    bool Ended = false;
    std::exception_ptr Failure;
    try {
        Ended = Port.TrySendText(Bytes, Taken);
    } catch (...) {
        Failure = std::current_exception();
        Ended = true;
        // Failed runs here, before the lock is taken, so it follows the failure at once.
        if (Failed) Failed();
    }
    {
        std::lock_guard Lock(FMutex);
        FPort = &Port;
        FFailure = Failure;
        FEnded = Ended;
        FPending = !Ended;
        if (!Ended) {
            FBytes = std::move(Bytes);
            FTaken = Taken;
            FFailed = std::move(Failed);
        }
    }
    FBusy = true;
    if (!Ended) FChanged.notify_all();
    return Ended;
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
        const int32_t Taken = FTaken;
        const std::function<void()> Failed = std::move(FFailed);
        // The lock is let go for the write's wait, so Take can look at FEnded without waiting out
        // the write.
        Lock.unlock();
        std::exception_ptr Failure;
        try {
            Port->FinishText(Bytes, Taken);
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
