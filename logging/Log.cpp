/*
 * Holds the program name and the least severe level wanted in atomics, which StartLog sets before
 * any thread runs. LogMessage drops messages below that level, then builds every line of a message
 * into one buffer and passes it to WriteLogText in a single call. Under the journal each line gets
 * its priority prefix; elsewhere only the first gets the name.
 */
#include "Log.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

#include "LogOutput.h"

namespace {

// Null until StartLog; while null, no name begins a message.
std::atomic<const char*> Program{nullptr};
// Everything the programs wrote before they had levels is info or above.
std::atomic<int> Least{int(TLogLevel::Info)};

// Indexed by level minus FirstLevel: Error (3) at 0, Debug (7) at 4.
constexpr std::string_view LevelNames[] = {"error", "warning", "notice", "info", "debug"};
constexpr int FirstLevel = int(TLogLevel::Error);

}  // namespace

bool ParseLogLevel(std::string_view Text, TLogLevel& Level) {
    std::string Lower(Text);
    for (char& C : Lower) C = char(std::tolower(static_cast<unsigned char>(C)));
    // "Warning" lowers to "warning" and matches at N = 4, as "4" does; on false Level is
    // untouched.
    for (int N = FirstLevel; N <= int(TLogLevel::Debug); ++N)
        if (Lower == LevelNames[N - FirstLevel] || Lower == std::to_string(N)) {
            Level = TLogLevel(N);
            return true;
        }
    return false;
}

void SetLogLevel(TLogLevel Level) { Least.store(int(Level), std::memory_order_relaxed); }

TLogLevel LogLevel() { return TLogLevel(Least.load(std::memory_order_relaxed)); }

void StartLog(const char* Name) {
    Program.store(Name);
    const char* Value = std::getenv("RELAIS_LOG_LEVEL");
    if (!Value || !*Value) return;
    TLogLevel Level = TLogLevel::Info;
    if (ParseLogLevel(Value, Level))
        SetLogLevel(Level);
    else
        LogWarning(std::string("RELAIS_LOG_LEVEL=") + Value +
                   " names no level (error, warning, notice, info, debug); info is used");
}

void LogMessage(TLogLevel Level, std::string_view Text) {
    if (!LogWanted(Level)) return;
    const bool Journal = LogToJournal();
    const char* Name = Program.load();
    std::string Out;
    Out.reserve(Text.size() + 40);
    // A final newline ends the last line; it does not begin an empty one.
    if (!Text.empty() && Text.back() == '\n') Text.remove_suffix(1);
    bool First = true;
    for (;;) {
        const size_t End = Text.find('\n');
        if (Journal) {
            Out += '<';
            // Levels are 3 to 7, one digit: Error gives "<3>".
            Out += char('0' + int(Level));
            Out += '>';
        } else if (First && Name) {
            Out += Name;
            Out += ": ";
        }
        Out += Text.substr(0, End);
        Out += '\n';
        // npos marks the last line, which substr(0, npos) took whole.
        if (End == std::string_view::npos) break;
        Text.remove_prefix(End + 1);
        First = false;
    }
    WriteLogText(Out);
}
