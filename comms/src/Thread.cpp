#include "comms/Thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// One hand-over waiting for the main thread. Done is null for a queued call
// that nobody waits for (a thread exception on its way to the hook).
struct SyncWait {
    std::condition_variable Ran;
    bool Done = false;
    std::exception_ptr Error;
};

struct HandOver {
    std::function<void()> Step;
    std::shared_ptr<SyncWait> Done;
};

// Everything the threads share is guarded by this one mutex. MainCanRun is
// signalled when the main thread has something to do: a hand-over was queued
// or a thread ended.
struct SyncQueue {
    std::mutex Lock;
    std::condition_variable MainCanRun;
    std::deque<HandOver> Queue;
    // Queued hand-overs that a thread waits for (Done set), readable without
    // the lock: what a thread's destruction looks for.
    std::atomic<size_t> Waited{0};
    std::function<void()> WakeUp;
    std::function<void(std::exception_ptr)> ExceptionHook;
    // Parked system threads and the bodies handed to them.
    std::condition_variable WorkReady;
    std::deque<TThread*> Bodies;
    int IdleWorkers = 0;
};

// Parked threads kept for later bodies; more than this end instead.
constexpr int MaxIdleWorkers = 4;

SyncQueue& Sync() {
    static SyncQueue* Instance = new SyncQueue;  // never destroyed: threads may outlive static destruction
    return *Instance;
}

std::atomic<std::thread::id> MainThreadId;

[[maybe_unused]] const bool MainThreadMarked = (SetMainThread(), true);

void Enqueue(HandOver Item) {
    SyncQueue& S = Sync();
    std::function<void()> WakeUp;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (Item.Done) S.Waited.fetch_add(1);
        S.Queue.push_back(std::move(Item));
        WakeUp = S.WakeUp;
    }
    S.MainCanRun.notify_all();
    if (WakeUp) WakeUp();
}

void RunHandOver(HandOver& Item) {
    std::exception_ptr Error;
    try {
        Item.Step();
    } catch (...) {
        Error = std::current_exception();
    }
    if (!Item.Done) return;  // queued calls swallow their own failures (see QueueThreadException)
    SyncQueue& S = Sync();
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        Item.Done->Done = true;
        // Moved, not copied: an exception object is shared between threads
        // only through the mutex, never through a leftover reference.
        Item.Done->Error = std::move(Error);
    }
    Item.Done->Ran.notify_all();
}

// Takes the first queued hand-over, or the first one a thread waits for;
// false when there is none. Called with the lock held.
bool TakeHandOver(SyncQueue& S, bool WaitedOnly, HandOver& Item) {
    auto It = S.Queue.begin();
    if (WaitedOnly)
        while (It != S.Queue.end() && !It->Done) ++It;
    if (It == S.Queue.end()) return false;
    Item = std::move(*It);
    S.Queue.erase(It);
    if (Item.Done) S.Waited.fetch_sub(1);
    return true;
}

}  // namespace

void SetMainThread() { MainThreadId.store(std::this_thread::get_id()); }

bool IsMainThread() { return MainThreadId.load() == std::this_thread::get_id(); }

void SetMainThreadWakeUp(std::function<void()> WakeUp) {
    SyncQueue& S = Sync();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.WakeUp = std::move(WakeUp);
}

bool CheckSynchronize() {
    if (!IsMainThread()) return false;
    SyncQueue& S = Sync();
    // Only what is queued now: a steady stream of hand-overs must not keep the
    // caller's event loop from its other work. One item at a time, so that a
    // step that opens a modal loop (which calls this again) lets the rest run.
    size_t Pending;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        Pending = S.Queue.size();
    }
    bool Ran = false;
    for (; Pending > 0; --Pending) {
        HandOver Item;
        {
            std::lock_guard<std::mutex> Guard(S.Lock);
            if (!TakeHandOver(S, false, Item)) break;
        }
        RunHandOver(Item);
        Ran = true;
    }
    return Ran;
}

bool WaitForSynchronize(int TimeoutMs) {
    if (!IsMainThread()) return false;
    SyncQueue& S = Sync();
    {
        std::unique_lock<std::mutex> Guard(S.Lock);
        S.MainCanRun.wait_for(Guard, std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs),
                              [&] { return !S.Queue.empty(); });
    }
    return CheckSynchronize();
}

void SetThreadExceptionHook(std::function<void(std::exception_ptr)> Hook) {
    SyncQueue& S = Sync();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.ExceptionHook = std::move(Hook);
}

void QueueThreadException(std::exception_ptr E) {
    // The hook is looked up when the call runs, on the main thread. A hook
    // that throws loses that exception: there is nobody left to give it to.
    Enqueue({[E = std::move(E)] {
                 std::function<void(std::exception_ptr)> Hook;
                 {
                     std::lock_guard<std::mutex> Guard(Sync().Lock);
                     Hook = Sync().ExceptionHook;
                 }
                 if (Hook) Hook(E);
             },
             nullptr});
}

TThread::~TThread() {
    Terminate();
    WaitFor();
}

void TThread::Resume() {
    if (FStarted.exchange(true)) return;
    SyncQueue& S = Sync();
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (S.IdleWorkers > 0) {
            --S.IdleWorkers;
            S.Bodies.push_back(this);
            S.WorkReady.notify_one();
            return;
        }
    }
    try {
        std::thread(&TThread::WorkerLoop, this).detach();
    } catch (...) {
        FStarted.store(false);
        throw;  // std::system_error: no thread can be made
    }
}

void TThread::RunBody() {
    std::exception_ptr Error;
    try {
        Execute();
    } catch (...) {
        Error = std::current_exception();
    }
    // Queued after the handler has let go of the exception, so the only
    // reference left is the one the main thread receives.
    if (Error) QueueThreadException(std::move(Error));
}

void TThread::WorkerLoop(TThread* First) {
    SyncQueue& S = Sync();
    TThread* Body = First;
    for (;;) {
        Body->RunBody();
        std::unique_lock<std::mutex> Guard(S.Lock);
        // Counted idle in the same step that reports the body finished, so a
        // Resume that follows a WaitFor always finds this thread.
        Body->FFinished.store(true);  // after this the object may be gone
        S.MainCanRun.notify_all();
        if (S.IdleWorkers >= MaxIdleWorkers) return;
        ++S.IdleWorkers;
        S.WorkReady.wait(Guard, [&] { return !S.Bodies.empty(); });
        Body = S.Bodies.front();
        S.Bodies.pop_front();
    }
}

void TThread::WaitFor() {
    if (!FStarted.load()) return;
    SyncQueue& S = Sync();
    if (!IsMainThread()) {
        std::unique_lock<std::mutex> Guard(S.Lock);
        S.MainCanRun.wait(Guard, [&] { return FFinished.load(); });
        return;
    }
    // A body that is about to end (a monitor told to stop) usually does so
    // within microseconds: look for that briefly before going to sleep,
    // since waking a sleeping thread costs more than the whole wait.
    const auto SpinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (!FFinished.load() && S.Waited.load() == 0 && std::chrono::steady_clock::now() < SpinUntil) {}
    // The thread may be blocked in Synchronize: keep running the hand-overs
    // that threads are blocked in (this loop needs no GUI; which of them is
    // this thread's is not known) until it has ended. Queued exceptions stay
    // for the event loop: their display must not open inside the caller's
    // operation (a port's Close inside a window's deactivation).
    for (;;) {
        HandOver Item;
        {
            std::unique_lock<std::mutex> Guard(S.Lock);
            S.MainCanRun.wait(Guard, [&] { return FFinished.load() || S.Waited.load() > 0; });
            if (FFinished.load()) return;
            if (!TakeHandOver(S, true, Item)) continue;
        }
        RunHandOver(Item);
    }
}

void TThread::Synchronize(const std::function<void()>& Step) {
    if (IsMainThread()) {
        Step();
        return;
    }
    auto Wait = std::make_shared<SyncWait>();
    Enqueue({Step, Wait});
    SyncQueue& S = Sync();
    std::exception_ptr Error;
    {
        std::unique_lock<std::mutex> Guard(S.Lock);
        Wait->Ran.wait(Guard, [&] { return Wait->Done; });
        Error = std::move(Wait->Error);
    }
    if (Error) std::rethrow_exception(Error);
}
