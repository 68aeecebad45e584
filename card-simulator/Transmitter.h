#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

// What the card sends, paced at the line's rate: 8N1 takes ten bit times a
// byte, so 1200 baud gives 120 bytes per second. Bytes leave in order, whether
// or not anyone listens; the caller decides what becomes of them.
class Transmitter {
public:
    using Clock = std::chrono::steady_clock;

    struct Chunk {
        std::string bytes;
        // Texts that were complete with this chunk and should be logged
        // (answers and sent texts; flood output is counted, not logged).
        std::deque<std::string> finished;
    };

    explicit Transmitter(unsigned baud);

    void Queue(std::string bytes, bool logged, Clock::time_point now);
    // The bytes whose time has come.
    Chunk Take(Clock::time_point now);
    // When the next byte is due, if any waits.
    std::optional<Clock::time_point> NextDue() const;
    std::size_t Waiting() const { return waiting_; }
    void Clear();

    double BytesPerSecond() const { return baud_ / 10.0; }

private:
    struct Segment {
        std::string bytes;
        std::size_t sent = 0;
        bool logged = false;
    };
    Clock::duration byteTime_;
    unsigned baud_;
    std::deque<Segment> queue_;
    std::size_t waiting_ = 0;
    // When the line is free for the next byte.
    Clock::time_point freeAt_{};
};
