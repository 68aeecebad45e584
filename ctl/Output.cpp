/*
 * Writes the shown text to standard output and to the log through WriteAll. Reason reads errno
 * right after the failed call, before anything else can change it.
 */
#include "Output.h"
#include "ProcessSetup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Reason() { return std::strerror(errno); }

}  // namespace

bool TStandardOutput::Write(const std::string& Text) {
    if (WriteAll(STDOUT_FILENO, Text)) return true;
    // EPIPE arrives here only when SIGPIPE is ignored (IgnoreBrokenPipe); otherwise the process
    // ends at the write.
    if (errno == EPIPE) return false;
    throw TOutputError{"cannot write to standard output: " + Reason()};
}

TLogFile::TLogFile(std::string Path) : FPath(std::move(Path)), FFd(OpenFile()) {}

TLogFile::~TLogFile() { ::close(FFd); }

int TLogFile::OpenFile() const {
    const int Fd = OpenLogFile(FPath);
    if (Fd < 0) throw TOutputError{"cannot open the log " + FPath + ": " + Reason()};
    return Fd;
}

void TLogFile::Write(const std::string& Text) {
    if (!WriteAll(FFd, Text)) throw TOutputError{"cannot write to the log " + FPath + ": " + Reason()};
}

void TLogFile::Reopen() {
    // Opening first means a failed reopen throws and leaves the old descriptor in use.
    const int Fd = OpenFile();
    ::close(FFd);
    FFd = Fd;
}
