// A small thread class with a hand-over to the main thread.
//
// Worker threads call Synchronize(step); the step runs on the main thread the
// next time that thread calls CheckSynchronize(), and the worker blocks until
// it ran (an exception from the step is raised again in the worker). A GUI
// event loop installs a wake-up hook that is called, from any thread, whenever
// a hand-over is queued; the loop then calls CheckSynchronize() on the main
// thread. Tests use a plain loop around WaitForSynchronize().
//
// Exceptions that leave a thread body are queued too, but only the loop
// delivers them: a thread's destruction runs the steps that threads wait for
// and leaves queued exceptions alone, so an error display never opens inside
// a port's Close.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Marks the calling thread as the main thread. Called implicitly at static
// initialisation; call again if the main thread is not the one that loaded
// the program.
void SetMainThread();
bool IsMainThread();

// Hook called from any thread when a hand-over is queued. Must not block.
void SetMainThreadWakeUp(std::function<void()> WakeUp);

// Runs every queued hand-over on the main thread, queued thread exceptions
// included; returns true if any ran. Called by the event loop (and by modal
// loops inside it), not from inside an operation.
bool CheckSynchronize();

// Main thread only: waits up to TimeoutMs for a hand-over to be queued and
// runs what is queued. Returns true if any ran. For loops without a GUI.
bool WaitForSynchronize(int TimeoutMs);

// An exception that leaves a thread body is caught, queued, and handed to
// this hook on the main thread by the next CheckSynchronize (never inside
// WaitFor), without blocking the thread that raised it. Without a hook the
// exception is dropped.
void SetThreadExceptionHook(std::function<void(std::exception_ptr)> Hook);

// Queues a call to the thread-exception hook (usable from any thread).
void QueueThreadException(std::exception_ptr E);

// A thread is always created suspended: the body is a virtual function of the
// derived class, which does not exist yet while this base is being built. The
// most-derived class calls Resume() at the end of its own constructor.
class TThread {
public:
    TThread() = default;
    // Sets Terminated and waits for the body to end; on the main thread the
    // wait keeps running the hand-overs that threads wait for, so a worker
    // blocked in Synchronize can finish. A thread that was never resumed is
    // not waited for.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume();
    bool Finished() const { return FFinished.load(); }
    bool Terminated() const { return FTerminated.load(); }
    void Terminate() { FTerminated.store(true); }

    // Subclasses whose Execute uses members of the subclass must call this
    // at the start of their own destructor, before those members go.
    void WaitFor();

protected:
    virtual void Execute() = 0;
    // Runs Step on the main thread and blocks until it ran; on the main
    // thread itself it runs Step at once.
    void Synchronize(const std::function<void()>& Step);

private:
    // Bodies run on pooled system threads: a thread that has finished a
    // body parks and takes the next one (making a system thread costs more
    // than opening a port).
    static void WorkerLoop(TThread* First);
    void RunBody();

    std::atomic<bool> FStarted{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FTerminated{false};
};
