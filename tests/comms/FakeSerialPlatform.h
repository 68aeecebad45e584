// A platform double: records the calls it gets, fails a chosen call with a
// chosen code, and hands the monitor the event reports a test feeds it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "SerialPlatform.h"

// Every override logs its call and then consults Failures, keyed by the call's first word. One
// lock is shared between the test thread and the monitor's waiter thread.
class FakeSerialPlatform : public SerialPlatform {
public:
    // A scripted outcome for one Wait: the result to return, the event bits to report, and the
    // errno to leave behind.
    struct Feed {
        SerialEventWaiter::Outcome Result;
        uint32_t Bits;
        int Code;
    };

    // ---- set by the test ----
    void FailCall(const std::string& Name, int Code) {
        // The key is a call's first word, so "Open" fails an Open of any path. "SetMask" is
        // checked by the waiter and not by Call.
        std::lock_guard<std::mutex> G(Lock);
        Failures[Name] = Code;
    }
    void Heal(const std::string& Name) {
        // Later calls under that name succeed again.
        std::lock_guard<std::mutex> G(Lock);
        Failures.erase(Name);
    }
    // While held, the monitor's wait sees no report (but still the stop).
    void Hold(bool On) {
        {
            std::lock_guard<std::mutex> G(Lock);
            Held = On;
        }
        Changed.notify_all();
    }
    // A plain report carries no error code.
    void PushReport(uint32_t Bits) { Push({SerialEventWaiter::Outcome::Report, Bits, 0}); }
    // Notifying wakes a waiter already blocked in Wait, so the feed is taken without a new call.
    void Push(Feed F) {
        {
            std::lock_guard<std::mutex> G(Lock);
            Feeds.push_back(F);
        }
        Changed.notify_all();
    }
    // Records an entry with no failure check.
    void Log(const std::string& Entry) {
        std::lock_guard<std::mutex> G(Lock);
        Calls.push_back(Entry);
    }
    // Swapping the list out means each take returns only the calls made since the previous one.
    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> G(Lock);
        std::vector<std::string> C;
        C.swap(Calls);
        return C;
    }
    int32_t Waiting = 0;  // what InputCount reports

    // ---- seen by the test ----
    TDCB LastDcb;
    // These fields keep their starting values until the matching call runs.
    TCommTimeouts LastTimeouts;
    int32_t LastInQueue = -1, LastOutQueue = -1;
    int LastWriteCancel = -2;
    uint32_t LastMask = 0xFFFFFFFF;
    // Open adds one to this count and Close takes one away, so it is 0 once every handle is
    // closed.
    int OpenHandles = 0;

    // ---- SerialPlatform ----
    int Open(const std::string& PortName) override {
        // A failed Open returns -1 and counts no handle, but its attempt is still logged with the
        // path.
        if (!Call("Open " + PortName)) return -1;
        ++OpenHandles;
        // Handles start at 100 and rise by one for each successful Open.
        return NextHandle++;
    }
    void Close(int Handle) override {
        Log("Close " + std::to_string(Handle));
        --OpenHandles;
    }
    bool SetState(int, const TDCB& Dcb) override {
        // The record is stored before the failure check, so it is seen even when SetState is made
        // to fail; SetTimeouts and SetupQueues do the same.
        LastDcb = Dcb;
        return Call("SetState");
    }
    bool GetTimeouts(int, TCommTimeouts& T) override {
        T = TCommTimeouts{7, 7, 7, 7, 7};  // stale values: every field must be replaced
        return Call("GetTimeouts");
    }
    bool SetTimeouts(int, const TCommTimeouts& T) override {
        LastTimeouts = T;
        return Call("SetTimeouts");
    }
    bool SetupQueues(int, int32_t In, int32_t Out) override {
        LastInQueue = In;
        LastOutQueue = Out;
        return Call("SetupQueues");
    }
    bool InputCount(int, int32_t& Count) override {
        // Count is filled in even when the call is made to fail.
        Count = Waiting;
        return Call("InputCount");
    }
    bool Purge(int, uint32_t Flags) override { return Call("Purge " + std::to_string(Flags)); }
    bool Write(int, const char*, int32_t Count, int32_t& Written, int CancelFd) override {
        // The whole Count is reported written whether or not Write is made to fail.
        LastWriteCancel = CancelFd;
        Written = Count;
        return Call("Write " + std::to_string(Count));
    }
    bool Read(int, char* Data, int32_t Count, int32_t& Done) override {
        // At most two bytes, 'a' then 'b', are returned. For example, Count 5 gives "ab", Count 1
        // gives "a", and Count 0 gives nothing.
        Done = std::min<int32_t>(Count, 2);
        for (int32_t I = 0; I < Done; ++I) Data[I] = char('a' + I);
        return Call("Read " + std::to_string(Count));
    }
    std::unique_ptr<SerialEventWaiter> CreateEventWaiter(int) override {
        // Each waiter shares the fake's lock, condition and feed queue.
        return std::make_unique<Waiter>(*this);
    }

private:
    class Waiter : public SerialEventWaiter {
    public:
        explicit Waiter(FakeSerialPlatform& P) : P(P) {}
        // Where the real waiter starts its modem-line helper thread, which
        // may fail for want of threads.
        void SetMask(uint32_t Mask) override {
            // The mask is recorded before the failure check. A failure comes as a
            // std::system_error carrying the chosen code, not as a false return, and it is not
            // logged in Calls.
            P.LastMask = Mask;
            std::lock_guard<std::mutex> G(P.Lock);
            auto It = P.Failures.find("SetMask");
            if (It != P.Failures.end()) throw std::system_error(It->second, std::generic_category());
        }
        Outcome Wait(uint32_t& EventMask) override {
            std::unique_lock<std::mutex> G(P.Lock);
            // While Hold is on, queued feeds stay queued; only a stop ends the wait.
            P.Changed.wait(G, [&] { return Stopped || (!P.Held && !P.Feeds.empty()); });
            if (Stopped) return Outcome::Stopped;  // the stop wins over a ready report
            const Feed F = P.Feeds.front();
            P.Feeds.pop_front();
            EventMask = F.Bits;
            // The feed's code is left in errno, so the caller can read it as it would after a
            // failing wait.
            errno = F.Code;
            return F.Result;
        }
        void Stop() override {
            {
                std::lock_guard<std::mutex> G(P.Lock);
                // The stop stays set: every later Wait on this waiter returns Stopped at once.
                Stopped = true;
            }
            P.Changed.notify_all();
        }

    private:
        FakeSerialPlatform& P;
        bool Stopped = false;
    };

    // Logs the call; false with errno set when the test asked it to fail.
    bool Call(const std::string& Name) {
        std::lock_guard<std::mutex> G(Lock);
        Calls.push_back(Name);
        // The key is the text before the first space. "Write 10" gives "Write", and a name with no
        // space is used whole.
        const std::string Key = Name.substr(0, Name.find(' '));
        auto It = Failures.find(Key);
        if (It == Failures.end()) return true;
        // errno is touched only when the call fails.
        errno = It->second;
        return false;
    }

    // This lock guards Failures, Calls, Feeds, Held and each waiter's Stopped flag. Changed
    // signals a new feed, a change of hold, or a stop.
    std::mutex Lock;
    std::condition_variable Changed;
    std::map<std::string, int> Failures;
    std::vector<std::string> Calls;
    std::deque<Feed> Feeds;
    bool Held = false;
    int NextHandle = 100;
};
