// The program's command line, read before any window system is touched, so
// that --help and --version work without a display. Qt's own options
// (-style, -platform, ...) are passed on to Qt.
//
// Not on CLI11 as rs232-relais-ctl and the bridge are: Qt's options are long
// names after one dash, which CLI11 reads as bundled short letters; a Qt
// option's value that looks like an option ("-qwindowtitle --help") must not
// be read as one; and only some of them take "=VALUE". Handing them on
// unread needs this list of Qt's options either way, and the program has
// just five of its own.
//
// Adding an option: one row in the table in CommandLine.cpp.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

struct TStartOptions {
    // Where "Init.txt" and the LED bitmaps are: the working folder (as
    // started from a shell), the per-user folder, or a folder given by name.
    enum class TFolder { Working, User, Given };
    TFolder Folder = TFolder::Working;
    std::string Dir;  // for TFolder::Given

    // --list-ports: print the serial devices and the port mapping, and end.
    bool ListPorts = false;

    // The program's name and Qt's options, in their order, for QApplication.
    std::vector<std::string> QtArguments;

    // Set when the command line alone decides the outcome (--help, an
    // unknown option, ...): the program ends with this code at once.
    std::optional<int> ExitCode;
};

// Args[0] is the program's name. Out takes --help and --version, Err the
// short usage after a mistake (exit code 2).
TStartOptions ParseCommandLine(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);

// First thing in main(): a standard descriptor (0 to 2) left closed by the
// caller is opened on /dev/null, so that no file the program opens later
// takes its number (a warning to standard error would go into that file).
// Tells whether standard output was closed.
bool FillClosedStandardDescriptors();

// After --help, --version or --list-ports wrote to standard output: flushes
// it and gives ExitCode, or, when the output did not all arrive (a full
// device, a closed output, a broken pipe), says so on standard error and
// gives 1.
int FinishStandardOutput(int ExitCode, bool OutputClosed);
