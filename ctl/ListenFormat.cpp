/*
 * Builds the text listen shows. VisibleText, LocalTimeStamp and HexLine make the pieces, and
 * TListenFormat keeps per-output state between arrivals. Take gives the text for each arrival,
 * Pause ends a line left open after a quiet spell, and Finish closes what is open at the end. In
 * the hex view, bytes collect in FPending until 16 of them are there or a pause comes.
 */
#include "ListenFormat.h"

#include <cstdio>
#include <ctime>

#include "Escapes.h"

std::string VisibleText(const std::string& Bytes) { return EncodeEscapes(Bytes, {.LineBreaks = true}); }

std::string LocalTimeStamp(std::chrono::system_clock::time_point At) {
    using namespace std::chrono;
    const auto Ms = duration_cast<milliseconds>(At.time_since_epoch());
    // Whole seconds towards the past, also before 1970.
    const auto Seconds = floor<seconds>(Ms);
    const std::time_t T = std::time_t(Seconds.count());
    std::tm Local{};
    localtime_r(&T, &Local);
    char Date[32], Zone[8];
    std::strftime(Date, sizeof Date, "%Y-%m-%dT%H:%M:%S", &Local);
    std::strftime(Zone, sizeof Zone, "%z", &Local);  // +0100: ISO 8601 wants +01:00
    char Text[64];
    // From the zone text "+0100", "%.3s" prints "+01" and Zone + 3 with "%.2s" prints "00", giving
    // "+01:00".
    std::snprintf(Text, sizeof Text, "%s.%03d%.3s:%.2s", Date, int((Ms - Seconds).count()), Zone, Zone + 3);
    return Text;
}

std::string HexLine(uint64_t Offset, const std::string& Bytes) {
    char Field[16];
    // The offset as eight hex digits and two blanks, as hexdump -C prints it.
    std::snprintf(Field, sizeof Field, "%08llx  ", static_cast<unsigned long long>(Offset));
    std::string Line = Field;
    std::string Characters;
    for (size_t I = 0; I < 16; ++I) {
        // An extra blank before the ninth byte splits the bytes into two groups of 8.
        if (I == 8) Line += ' ';
        if (I < Bytes.size()) {
            const auto B = static_cast<unsigned char>(Bytes[I]);
            std::snprintf(Field, sizeof Field, "%02x ", B);
            Line += Field;
            Characters += B >= 0x20 && B < 0x7f ? char(B) : '.';
        } else {
            // Missing bytes are padded so that the character column of a short line stays aligned.
            Line += "   ";
        }
    }
    return Line + " |" + Characters + "|\n";
}

std::string TListenFormat::Stamp(std::chrono::system_clock::time_point At) const {
    return FStamps ? LocalTimeStamp(At) + ' ' : std::string();
}

std::string TListenFormat::Take(const std::string& Bytes, std::chrono::system_clock::time_point At) {
    std::string Out;
    if (FHex) {
        for (const char C : Bytes) {
            // A hex line is stamped with the arrival time of its first byte.
            if (FPending.empty()) FPendingSince = At;
            FPending += C;
            // A full line goes out at once: a 40-byte arrival gives two lines and leaves 8 bytes
            // pending.
            if (FPending.size() == 16) Out += Pause();
        }
        return Out;
    }
    if (!FStamps) {
        Out = FVisible ? VisibleText(Bytes) : Bytes;
        // Without stamps, only whether the last character was LF matters, for Finish.
        if (!Out.empty()) FLineOpen = Out.back() != '\n';
        return Out;
    }
    for (const char C : Bytes) {
        // A stamp begins each line. All characters of one arrival share its time.
        if (!FLineOpen) Out += Stamp(At);
        Out += FVisible ? VisibleText(std::string(1, C)) : std::string(1, C);
        FLineOpen = C != '\n';
    }
    return Out;
}

bool TListenFormat::WaitsForPause() const { return FHex ? !FPending.empty() : FStamps && FLineOpen; }

std::string TListenFormat::Pause() {
    if (FHex) {
        if (FPending.empty()) return {};
        std::string Line = Stamp(FPendingSince) + HexLine(FOffset, FPending);
        FOffset += FPending.size();
        FPending.clear();
        return Line;
    }
    if (!FStamps || !FLineOpen) return {};
    FLineOpen = false;
    return "\n";
}

std::string TListenFormat::Finish() {
    // With stamps or hex, finishing is the same as a pause: the open line is ended.
    if (FHex || FStamps) return Pause();
    if (FVisible && FLineOpen) {
        FLineOpen = false;
        return "\n";
    }
    return {};
}
