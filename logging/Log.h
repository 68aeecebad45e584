// One logger for the programs without Qt (the bridge, rs232-relais-ctl, the
// simulated card): levels, and one write per message so that lines of several
// threads never mix.
//
// On a terminal, a pipe or a file each message is "program: text", as the
// programs have always written it. Under systemd, when standard error is the
// journal's stream (JOURNAL_STREAM names its device and inode), every line
// starts with "<N>", N the journal's priority, which systemd's
// SyslogLevelPrefix= (on by default) takes off and keeps as the priority;
// the program name is left out there, since the journal names the program.
//
// The level comes from RELAIS_LOG_LEVEL (error, warning, notice, info or
// debug; info when not set): messages less severe are not written.
#pragma once

#include <string_view>

// syslog's numbers, as the journal takes them; most severe first.
enum class TLogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Called first in main, before any thread: Program begins every message
// (a name with static storage, such as a string literal), and the level is
// taken from RELAIS_LOG_LEVEL (a value that names no level is told as a
// warning and info is kept).
void StartLog(const char* Program);

// The least severe level written; any thread.
void SetLogLevel(TLogLevel Level);
TLogLevel LogLevel();
inline bool LogWanted(TLogLevel Level) { return Level <= LogLevel(); }

// "error", "warning", "notice", "info", "debug" or a digit 3 to 7.
bool ParseLogLevel(std::string_view Text, TLogLevel& Level);

// Text may hold several lines ("message\nhint"): the program name begins
// only the first, and under the journal each carries the priority.
void LogMessage(TLogLevel Level, std::string_view Text);

inline void LogError(std::string_view Text) { LogMessage(TLogLevel::Error, Text); }
inline void LogWarning(std::string_view Text) { LogMessage(TLogLevel::Warning, Text); }
inline void LogNotice(std::string_view Text) { LogMessage(TLogLevel::Notice, Text); }
inline void LogInfo(std::string_view Text) { LogMessage(TLogLevel::Info, Text); }
inline void LogDebug(std::string_view Text) { LogMessage(TLogLevel::Debug, Text); }
