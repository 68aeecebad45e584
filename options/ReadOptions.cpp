#include "ReadOptions.h"

#include <CLI/CLI.hpp>

#include <algorithm>

std::string OptionName(const std::string& Arg) { return Arg.substr(0, Arg.find('=')); }

namespace {

bool LooksLikeOption(const std::string& Word) { return Word.size() > 1 && Word[0] == '-' && Word != "--"; }

// CLI11 reads "--port=" as "--port" and would take the next word as its
// value: an empty value given with "=" is said to be missing instead.
void RefuseEmptyValues(const CLI::App& App, const std::vector<std::string>& Args) {
    for (const std::string& Arg : Args) {
        if (Arg == "--") return;
        if (Arg.size() < 4 || Arg.compare(0, 2, "--") != 0 || Arg.back() != '=') continue;
        const std::string Name = OptionName(Arg);
        if (Arg.find('=') != Arg.size() - 1) continue;
        if (!App.get_option_no_throw(Name)) throw TOptionError{"unknown option " + Name};
        throw TOptionError{Name + " needs a value"};
    }
}

void RefuseRepeats(const CLI::App& App) {
    for (const CLI::Option* Option : App.get_options()) {
        const bool Flag = Option->get_expected_max() == 0;
        if (!Flag && Option->count() > 1 && Option->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll)
            throw TOptionError{Option->get_name() + " is given twice"};
    }
}

}  // namespace

TReadOptions ReadOptions(CLI::App& App, const std::vector<std::string>& Args) {
    RefuseEmptyValues(App, Args);
    // CLI11 takes the arguments last first.
    std::vector<std::string> Reversed(Args.rbegin(), Args.rend());
    try {
        App.parse(Reversed);
    } catch (const CLI::CallForHelp&) {
        return {true, {}};
    } catch (const CLI::ArgumentMismatch& E) {
        // An option short of its value: it takes the next word whatever it
        // is, so only the last word can be one.
        if (const CLI::Option* Last = App.get_option_no_throw(OptionName(Args.back()));
            Last && Last->get_expected_max() > 0)
            throw TOptionError{Last->get_name() + " needs a value"};
        throw TOptionError{E.what()};
    } catch (const CLI::FileError&) {
        throw;
    } catch (const CLI::ParseError& E) {
        throw TOptionError{E.what()};
    }
    TReadOptions Read;
    for (const std::string& Word : App.remaining(true)) {
        if (LooksLikeOption(Word)) throw TOptionError{"unknown option " + OptionName(Word)};
        if (Word != "--") Read.Words.push_back(Word);
    }
    RefuseRepeats(App);
    return Read;
}
