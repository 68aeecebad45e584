// Where rs232-relais-ctl writes what it shows: standard output and the log
// of listen. Nothing is buffered, so a line is on its way when it is shown.
#pragma once

#include <string>

// Standard output or the log cannot be written; the message says which.
struct TOutputError {
    std::string Message;
};

#include "SystemCalls.h"  // WriteAll

// Standard output, for listen and --reply. A reader that has gone (EPIPE)
// is a normal end for listen: Write gives false then. Any other failure
// throws TOutputError.
class TStandardOutput {
public:
    bool Write(const std::string& Text);
};

// listen --log FILE: appended to, reopened on request (after logrotate has
// moved it away). Each failure throws TOutputError: nothing is dropped
// without a word.
class TLogFile {
public:
    explicit TLogFile(std::string Path);
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    void Write(const std::string& Text);
    // Opens the file by its name again; the old one is closed only when the
    // new one is open.
    void Reopen();

private:
    int OpenFile() const;
    std::string FPath;
    int FFd = -1;
};
