/*
 * Produces flood bytes from elapsed time. Start records the rate and an optional byte total. Take
 * returns every byte the rate has allowed since the start, each built from its index. NextDue
 * tells the loop when to call Take again.
 */
#include "Flood.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
constexpr std::uint64_t kLineLength = 43;  // "flood " + 8 digits + " " + 26 letters + CR LF
}

void Flood::Start(double bytesPerSecond, double seconds, Clock::time_point now) {
    active_ = bytesPerSecond > 0;
    rate_ = bytesPerSecond;
    total_.reset();
    // A duration becomes a byte cap; for example, 1000 bytes per second for 2.5 seconds allows
    // 2500 bytes.
    if (seconds > 0) total_ = static_cast<std::uint64_t>(std::llround(bytesPerSecond * seconds));
    start_ = now;
    generated_ = 0;
}

std::uint64_t Flood::Allowed(Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    auto allowed = static_cast<std::uint64_t>(std::max(0.0, std::floor(elapsed * rate_)));
    return total_ ? std::min(allowed, *total_) : allowed;
}

char Flood::ByteAt(std::uint64_t index) const {
    const std::uint64_t line = index / kLineLength;
    const std::uint64_t column = index % kLineLength;
    char text[kLineLength + 1];
    std::snprintf(text, sizeof text, "flood %08llu abcdefghijklmnopqrstuvwxyz\r\n",
                  static_cast<unsigned long long>(line % 100000000ULL));
    return text[column];
}

std::string Flood::Take(Clock::time_point now) {
    std::string bytes;
    if (!active_) return bytes;
    const std::uint64_t allowed = Allowed(now);
    for (; generated_ < allowed; ++generated_) bytes += ByteAt(generated_);
    if (total_ && generated_ >= *total_) active_ = false;
    return bytes;
}

std::optional<Flood::Clock::time_point> Flood::NextDue(Clock::time_point now) const {
    if (!active_) return std::nullopt;
    // Woken often enough to feed the line in small steps, at most every 10 ms.
    const auto next =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((generated_ + 1) / rate_));
    return std::min(next, now + std::chrono::milliseconds(10));
}
