// A program's command line read with CLI11, each failure in the program's
// own words ("--port needs a value", "unknown option --bogus", "--ms is given
// twice"), so that the messages scripts and tests know stay what they were.
//
// Options that may be given once are declared with
// MultiOptionPolicy::TakeLast (a second one is then reported here),
// repeatable ones with MultiOptionPolicy::TakeAll.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

// A command line that cannot be read as written; the message says why.
struct TOptionError {
    std::string Message;
};

struct TReadOptions {
    // --help or -h was given: nothing else has been checked.
    bool Help = false;
    // Words no option and no positional took, in their order (the caller
    // decides whether such a word is an unknown command or a stray one).
    std::vector<std::string> Words;
};

// Parses Args (without the program's name) into App, which must allow extras.
// Throws TOptionError; a settings file App cannot read leaves as
// CLI::FileError, and what its reader throws passes through untouched.
TReadOptions ReadOptions(CLI::App& App, const std::vector<std::string>& Args);

// "--port" of "--port=COM1".
std::string OptionName(const std::string& Arg);
