#include "CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <ostream>
#include <string_view>

#include "ExitStatus.h"
#include "RelaisConfig.h"

namespace {

// What an option's handler gets: the options so far, the option's value (if
// it takes one) and the stream for what the user asked to see.
struct TOptionContext {
    TStartOptions& Options;
    const std::string& Value;
    std::ostream& Out;
    // Reports a mistake (usage, exit code 2).
    const std::function<void(const std::string& Problem)>& Fail;
};

// Each names where Init.txt is; the one given last would silently win.
const std::string FoldersExclusive = "--dir and --user-folder exclude each other";

struct TOption {
    std::string_view Name;
    std::string_view ValueName;  // empty: the option takes no value
    std::string_view Help;
    void (*Apply)(TOptionContext& C);
};

void PrintHelp(std::ostream& Out);

// The program's options. --help lists them in this order.
constexpr TOption Options[] = {
    {"--user-folder", "",
     "use the per-user folder $XDG_CONFIG_HOME/rs232-relais\n"
     "(by default ~/.config/rs232-relais), made on first\n"
     "use and given the example files it lacks",
     [](TOptionContext& C) {
         if (C.Options.Folder == TStartOptions::TFolder::Given) return C.Fail(FoldersExclusive);
         C.Options.Folder = TStartOptions::TFolder::User;
     }},
    {"--dir", "DIR", "use the folder DIR instead of the working folder",
     [](TOptionContext& C) {
         if (C.Options.Folder == TStartOptions::TFolder::User) return C.Fail(FoldersExclusive);
         C.Options.Folder = TStartOptions::TFolder::Given;
         C.Options.Dir = C.Value;
     }},
    {"--list-ports", "",
     "print the serial devices present and the device of\n"
     "COM1 to COM4 with where it comes from, and end",
     [](TOptionContext& C) { C.Options.ListPorts = true; }},
    {"--version", "", "print the version and end",
     [](TOptionContext& C) {
         C.Out << "rs232-relais " << RELAIS_VERSION << '\n';
         C.Options.ExitCode = 0;
     }},
    {"--help", "", "print this help and end",
     [](TOptionContext& C) {
         PrintHelp(C.Out);
         C.Options.ExitCode = 0;
     }},
};

// Qt's own options, handed to QApplication untouched. Qt accepts them with one
// or two dashes; a value follows as the next argument, and after "=" only
// where Qt reads that form too (an option Qt does not take stays in its
// argument list unread, and the program would start without it).
struct TQtOption {
    std::string_view Name;
    bool TakesValue;
    bool ValueAfterEquals = false;
};
constexpr TQtOption QtOptions[] = {
    {"platform", true},         {"platformpluginpath", true},
    {"platformtheme", true},    {"plugin", true},
    {"qwindowgeometry", true},  {"geometry", true},
    {"qwindowicon", true},      {"icon", true},
    {"qwindowtitle", true},     {"title", true},
    {"display", true},          {"name", true},
    {"session", true},          {"style", true, true},
    {"stylesheet", true, true}, {"reverse", false},
    {"widgetcount", false},     {"nograb", false},
    {"dograb", false},          {"sync", false},
    {"testability", false},     {"qmljsdebugger", true, true},
};

constexpr std::string_view Usage = "usage: rs232-relais [--user-folder | --dir DIR] [--list-ports] [Qt options]";

void PrintHelp(std::ostream& Out) {
    Out << Usage << "\n\n"
        << "Switches a five-relay card on a serial line. The settings file Init.txt and\n"
           "the pictures ledon.bmp and ledoff.bmp are read from the working folder\n"
           "unless an option names another one. COM1 to COM4 map to the device named\n"
           "by the environment variable of the same name, else by the line COM1=...\n"
           "to COM4=... in Init.txt, else to /dev/ttyS0..3.\n\n";
    for (const TOption& O : Options) {
        std::string Head = "  " + std::string(O.Name);
        if (!O.ValueName.empty()) Head += " " + std::string(O.ValueName);
        Out << Head;
        // The help text starts in column 22; its further lines too.
        Out << std::string(Head.size() < 21 ? 22 - Head.size() : 1, ' ');
        for (char Ch : O.Help) {
            Out << Ch;
            if (Ch == '\n') Out << std::string(22, ' ');
        }
        Out << '\n';
    }
    Out << "\nQt's options, such as -style NAME or -platform NAME, are accepted too.\n";
}

const TQtOption* FindQtOption(std::string_view Name) {
    for (const TQtOption& O : QtOptions)
        if (O.Name == Name) return &O;
    return nullptr;
}

}  // namespace

TStartOptions ParseCommandLine(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err) {
    TStartOptions Result;
    Result.QtArguments.push_back(Args.empty() ? std::string("rs232-relais") : Args[0]);
    const std::function<void(const std::string&)> Fail = [&](const std::string& Problem) {
        Err << "rs232-relais: " << Problem << '\n' << Usage << "\nTry 'rs232-relais --help' for more.\n";
        Result.ExitCode = ExitUsage;
    };

    for (size_t I = 1; I < Args.size() && !Result.ExitCode; ++I) {
        const std::string& Arg = Args[I];
        const TOption* Own = nullptr;
        for (const TOption& O : Options)
            if (Arg == O.Name) Own = &O;
        if (Own) {
            std::string Value;
            if (!Own->ValueName.empty()) {
                if (I + 1 >= Args.size()) {
                    Fail("option " + Arg + " needs a value " + std::string(Own->ValueName));
                    break;
                }
                Value = Args[++I];
            }
            TOptionContext C{Result, Value, Out, Fail};
            Own->Apply(C);
            continue;
        }

        std::string_view Name = Arg;
        if (Name.size() > 1 && Name[0] == '-') {
            Name.remove_prefix(Name.size() > 2 && Name[1] == '-' ? 2 : 1);
            const auto Equals = Name.find('=');
            const bool HasValue = Equals != std::string_view::npos;
            if (const TQtOption* Qt = FindQtOption(Name.substr(0, Equals))) {
                if (HasValue && !Qt->ValueAfterEquals) {
                    const std::string Option(Arg.substr(0, Arg.find('=')));
                    Fail("option " + Arg + ": Qt takes " +
                         (Qt->TakesValue ? Option + " VALUE, with the value as the next argument" : Option + " alone"));
                    break;
                }
                Result.QtArguments.push_back(Arg);
                if (Qt->TakesValue && !HasValue) {
                    if (I + 1 >= Args.size()) {
                        Fail("option " + Arg + " needs a value");
                        break;
                    }
                    Result.QtArguments.push_back(Args[++I]);
                }
                continue;
            }
            Fail("unknown option " + Arg);
        } else {
            Fail("unexpected argument " + Arg);
        }
    }
    if (!Result.ExitCode && Result.Folder == TStartOptions::TFolder::Given && Result.Dir.empty())
        Fail("option --dir needs a folder name");
    return Result;
}

int FinishStandardOutput(int ExitCode, bool OutputClosed) {
    // std::cout writes through stdio's buffer (synchronised): one flush of
    // stdout sends both, and its errno is the reason.
    errno = 0;
    int Code = std::fflush(stdout) != 0 ? errno : 0;
    std::cout.flush();
    if (!Code && (std::ferror(stdout) || !std::cout)) Code = errno ? errno : EIO;
    if (OutputClosed) Code = EBADF;
    if (!Code) return ExitCode;
    std::fprintf(stderr, "rs232-relais: cannot write to standard output: %s\n", std::strerror(Code));
    return ExitFailure;
}
