// The logger as the programs use it: standard error caught in a file or a
// pipe the test owns, with JOURNAL_STREAM naming that file or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "ScopedEnvironment.h"
#include "StderrCapture.h"

namespace {

// Every test starts with the logger started as "prog". TearDown sets the level back to Info, so a
// level one test sets does not carry into the next.
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        // RELAIS_LOG_LEVEL is unset around StartLog, so the starting level does not depend on the
        // environment the tests run in.
        TScopedEnvironment NoLevel("RELAIS_LOG_LEVEL", std::nullopt);
        StartLog("prog");
    }
    void TearDown() override { SetLogLevel(TLogLevel::Info); }
};

TEST_F(Log, MessagesLessSevereThanTheLevelAreNotWritten) {
    // Without JOURNAL_STREAM, each line comes out plain, prefixed with "prog: ".
    const TScopedEnvironment Plain("JOURNAL_STREAM", std::nullopt);
    struct TCase {
        TLogLevel Least;
        std::string Written;
    };
    // Each level writes its own messages and every more severe one. With Notice, for example, e, w
    // and n come out, while i and d are dropped.
    for (const TCase& C : std::vector<TCase>{
             {TLogLevel::Error, "prog: e\n"},
             {TLogLevel::Warning, "prog: e\nprog: w\n"},
             {TLogLevel::Notice, "prog: e\nprog: w\nprog: n\n"},
             {TLogLevel::Info, "prog: e\nprog: w\nprog: n\nprog: i\n"},
             {TLogLevel::Debug, "prog: e\nprog: w\nprog: n\nprog: i\nprog: d\n"},
         }) {
        SCOPED_TRACE(int(C.Least));
        // A fresh capture for each case, so Text holds only this case's lines.
        TStderrCapture Stderr;
        SetLogLevel(C.Least);
        LogError("e");
        LogWarning("w");
        LogNotice("n");
        LogInfo("i");
        LogDebug("d");
        EXPECT_EQ(Stderr.Text(), C.Written);
        EXPECT_EQ(LogLevel(), C.Least);
    }
}

TEST_F(Log, LevelsAreNamedAsTheJournalNamesThem) {
    struct TCase {
        std::string Text;
        std::optional<TLogLevel> Level;
    };
    // Names match regardless of case, and the digits follow syslog numbering (3 is error, 7 is
    // debug). Out-of-range digits, a trailing space and a shortened name like "err" are refused.
    for (const TCase& C : std::vector<TCase>{
             {"error", TLogLevel::Error},
             {"warning", TLogLevel::Warning},
             {"notice", TLogLevel::Notice},
             {"info", TLogLevel::Info},
             {"debug", TLogLevel::Debug},
             {"DEBUG", TLogLevel::Debug},
             {"Warning", TLogLevel::Warning},
             {"3", TLogLevel::Error},
             {"7", TLogLevel::Debug},
             {"verbose", std::nullopt},
             {"", std::nullopt},
             {"2", std::nullopt},
             {"8", std::nullopt},
             {"info ", std::nullopt},
             {"err", std::nullopt},
         }) {
        SCOPED_TRACE(C.Text);
        TLogLevel Level = TLogLevel::Notice;
        EXPECT_EQ(ParseLogLevel(C.Text, Level), C.Level.has_value());
        EXPECT_EQ(Level, C.Level.value_or(TLogLevel::Notice));  // untouched when refused
    }
}

TEST_F(Log, TheLevelComesFromTheEnvironmentAndAWrongOneIsTold) {
    const TScopedEnvironment Plain("JOURNAL_STREAM", std::nullopt);
    struct TCase {
        std::optional<std::string> Value;
        TLogLevel Level;
        std::string Written;
    };
    // An unset or empty variable silently keeps Info. An unknown name also keeps Info but writes
    // one line listing the accepted names.
    for (const TCase& C : std::vector<TCase>{
             {std::nullopt, TLogLevel::Info, ""},
             {"", TLogLevel::Info, ""},
             {"debug", TLogLevel::Debug, ""},
             {"warning", TLogLevel::Warning, ""},
             {"loud", TLogLevel::Info,
              "prog: RELAIS_LOG_LEVEL=loud names no level (error, warning, notice, info, debug); info is used\n"},
         }) {
        SCOPED_TRACE(C.Value.value_or("(unset)"));
        // The level is reset first, so a level left by the previous case cannot pass for this
        // case's result.
        SetLogLevel(TLogLevel::Info);
        TStderrCapture Stderr;
        // The variable is set after the capture begins and before StartLog, so StartLog's
        // complaint about a wrong value lands in Stderr.
        const TScopedEnvironment Level("RELAIS_LOG_LEVEL", C.Value);
        StartLog("prog");
        EXPECT_EQ(LogLevel(), C.Level);
        EXPECT_EQ(Stderr.Text(), C.Written);
    }
}

TEST_F(Log, UnderTheJournalEachLineCarriesItsPriorityElsewhereLinesArePlain) {
    SetLogLevel(TLogLevel::Debug);
    enum class TStream { Unset, ThisFile, OtherFile, Malformed };
    struct TCase {
        TStream Stream;
        TLogLevel Level;
        std::string Text, Written;
    };
    // Under the journal, every line gets its own <priority> prefix and no program name, including
    // a blank line and an empty message. Elsewhere, only the first line gets "prog: ". A trailing
    // newline adds no empty line.
    for (const TCase& C : std::vector<TCase>{
             {TStream::Unset, TLogLevel::Error, "cannot save", "prog: cannot save\n"},
             // A hint below the message: the name begins only the first line.
             {TStream::Unset, TLogLevel::Error, "cannot open\nhint one\nhint two",
              "prog: cannot open\nhint one\nhint two\n"},
             {TStream::Unset, TLogLevel::Info, "ends with a newline\n", "prog: ends with a newline\n"},
             {TStream::ThisFile, TLogLevel::Error, "cannot save", "<3>cannot save\n"},
             {TStream::ThisFile, TLogLevel::Warning, "cannot open\nhint", "<4>cannot open\n<4>hint\n"},
             {TStream::ThisFile, TLogLevel::Notice, "listening", "<5>listening\n"},
             {TStream::ThisFile, TLogLevel::Info, "a\n\nb\n", "<6>a\n<6>\n<6>b\n"},
             {TStream::ThisFile, TLogLevel::Debug, "", "<7>\n"},
             // Inherited by a child whose standard error went elsewhere.
             {TStream::OtherFile, TLogLevel::Error, "x", "prog: x\n"},
             {TStream::Malformed, TLogLevel::Error, "x", "prog: x\n"},
         }) {
        SCOPED_TRACE(C.Written);
        TStderrCapture Stderr;
        std::optional<std::string> Stream;
        // The value must equal standard error's device and inode. Appending "1" names another file
        // and appending "x" spoils the form; both cases fall back to plain lines.
        if (C.Stream == TStream::ThisFile) Stream = Stderr.DeviceAndInode();
        if (C.Stream == TStream::OtherFile) Stream = Stderr.DeviceAndInode() + "1";
        if (C.Stream == TStream::Malformed) Stream = Stderr.DeviceAndInode() + "x";
        const TScopedEnvironment Journal("JOURNAL_STREAM", Stream);
        // errno is set to a known value so the check below can see whether logging changed it.
        errno = ENOSPC;
        LogMessage(C.Level, C.Text);
        EXPECT_EQ(errno, ENOSPC);  // a log line does not disturb the error being reported
        EXPECT_EQ(Stderr.Text(), C.Written);
    }
}

// Standard error into a pipe that is read slower than written: a message
// longer than the pipe's buffer goes in parts, and only the logger's lock
// keeps another thread's message from landing between them.
TEST_F(Log, MessagesOfManyThreadsArriveWhole) {
    const TScopedEnvironment Plain("JOURNAL_STREAM", std::nullopt);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    // The original standard error is kept in Saved. After dup2, closing Pipe[1] leaves standard
    // error as the pipe's only write end, so the reader gets end of file once Saved is restored.
    const int Saved = ::dup(STDERR_FILENO);
    ::dup2(Pipe[1], STDERR_FILENO);
    ::close(Pipe[1]);
    std::string Read;
    // The pipe is drained while the writers run; otherwise they would block once the pipe's buffer
    // filled.
    std::thread Reader([&] {
        char Buffer[1024];
        for (ssize_t N; (N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Read.append(Buffer, size_t(N));
    });
    // There are 8 × 100 = 800 messages. Each first line is 10000 letters, far above the 512 bytes
    // POSIX keeps atomic in one pipe write.
    constexpr int Threads = 8, Messages = 100, Length = 10000;
    std::vector<std::thread> Writers;
    for (int T = 0; T < Threads; ++T)
        Writers.emplace_back([T] {
            for (int M = 0; M < Messages; ++M) {
                const std::string Id = std::to_string(T) + "/" + std::to_string(M);
                LogError(Id + " " + std::string(Length, char('a' + T)) + "\nthe hint of " + Id);
            }
        });
    for (std::thread& W : Writers) W.join();
    ::dup2(Saved, STDERR_FILENO);  // the pipe's last writer gone: the reader ends
    ::close(Saved);
    Reader.join();
    ::close(Pipe[0]);

    std::vector<std::string> Lines;
    // Lines are split at each '\n'. Text after the last newline is not kept.
    for (size_t At = 0, End; (End = Read.find('\n', At)) != std::string::npos; At = End + 1)
        Lines.push_back(Read.substr(At, End - At));
    // 2 × 8 × 100 = 1600 lines: each message gives its first line plus its hint line.
    ASSERT_EQ(Lines.size(), size_t(2 * Threads * Messages));
    int Whole = 0;
    // Lines are taken in pairs. One stray line shifts the pairing, so the pairs after it fail
    // instead of passing by chance.
    for (size_t I = 0; I + 1 < Lines.size(); I += 2) {
        const std::string& First = Lines[I];
        // The search starts at 6, just past "prog: ", and finds the space that ends an id such as
        // "3/42".
        const size_t Space = First.find(' ', 6);
        if (First.rfind("prog: ", 0) != 0 || Space == std::string::npos) continue;
        const std::string Id = First.substr(6, Space - 6);
        // Thread numbers are single digits from 0 to 7, so "3/42" gives 'd', the letter thread 3
        // repeated.
        const char Letter = char('a' + (Id[0] - '0'));
        // A whole message is the id, one space and exactly Length copies of its letter, followed
        // directly by its own hint.
        if (First.size() == Space + 1 + Length && First.find_first_not_of(Letter, Space + 1) == std::string::npos &&
            Lines[I + 1] == "the hint of " + Id)
            ++Whole;
    }
    // All 800 messages must have arrived whole.
    EXPECT_EQ(Whole, Threads * Messages);
}

}  // namespace
