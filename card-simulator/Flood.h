#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// A stream of numbered text lines at a given rate, for as long as asked:
// "flood 00000001 abcdefghijklmnopqrstuvwxyz\r\n" and so on, so a reader can
// tell which bytes it lost.
class Flood {
public:
    using Clock = std::chrono::steady_clock;

    // seconds <= 0: until Stop.
    void Start(double bytesPerSecond, double seconds, Clock::time_point now);
    void Stop() { active_ = false; }
    bool Active() const { return active_; }

    // The bytes that the rate allows by now; ends the flood when its time is up.
    std::string Take(Clock::time_point now);
    std::optional<Clock::time_point> NextDue(Clock::time_point now) const;
    std::uint64_t Generated() const { return generated_; }

private:
    std::uint64_t Allowed(Clock::time_point now) const;
    char ByteAt(std::uint64_t index) const;

    bool active_ = false;
    double rate_ = 0;
    std::optional<std::uint64_t> total_;
    Clock::time_point start_{};
    std::uint64_t generated_ = 0;
};
