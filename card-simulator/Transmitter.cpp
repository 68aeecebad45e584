/*
 * Paces outgoing bytes at one per byte time: Queue appends segments, Take slices off the bytes now
 * due across segment borders and returns the finished logged ones, and NextDue says when to wake.
 * waiting_ always equals the unsent bytes queued.
 */
#include "Transmitter.h"

#include <algorithm>

Transmitter::Transmitter(unsigned baud)
    : byteTime_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / baud))), baud_(baud) {}

void Transmitter::Queue(std::string bytes, bool logged, Clock::time_point now) {
    if (bytes.empty()) return;
    // An idle line earns no credit: the first byte goes now, not in a burst.
    if (queue_.empty()) freeAt_ = std::max(freeAt_, now);
    waiting_ += bytes.size();
    queue_.push_back({std::move(bytes), 0, logged});
}

Transmitter::Chunk Transmitter::Take(Clock::time_point now) {
    Chunk chunk;
    if (queue_.empty() || now < freeAt_) return chunk;
    // Counts the byte due at freeAt_ plus each whole byte time since then: at 1200 baud (about
    // 8.33 ms a byte), 20 ms late gives 2 + 1 = 3 bytes.
    auto due = static_cast<std::size_t>((now - freeAt_) / byteTime_) + 1;
    due = std::min(due, waiting_);
    freeAt_ += byteTime_ * static_cast<long>(due);
    waiting_ -= due;
    while (due > 0) {
        Segment& front = queue_.front();
        const std::size_t n = std::min(due, front.bytes.size() - front.sent);
        chunk.bytes.append(front.bytes, front.sent, n);
        front.sent += n;
        due -= n;
        if (front.sent == front.bytes.size()) {
            if (front.logged) chunk.finished.push_back(std::move(front.bytes));
            queue_.pop_front();
        }
    }
    return chunk;
}

std::optional<Transmitter::Clock::time_point> Transmitter::NextDue() const {
    if (queue_.empty()) return std::nullopt;
    return freeAt_;
}

void Transmitter::Clear() {
    queue_.clear();
    waiting_ = 0;
}
