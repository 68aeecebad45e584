#include "CtlTestSupport.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <stdlib.h>

#include "PortHints.h"

TempFolder::TempFolder() {
    char Pattern[] = "/tmp/relais-ctl-test-XXXXXX";
    if (!::mkdtemp(Pattern)) throw std::runtime_error("mkdtemp");
    FPath = Pattern;
}

TempFolder::~TempFolder() { std::filesystem::remove_all(FPath); }

void TempFolder::Write(const std::string& Name, const std::string& Bytes) const {
    std::filesystem::create_directories(std::filesystem::path(*this / Name).parent_path());
    std::ofstream(*this / Name, std::ios::binary) << Bytes;
}

std::vector<std::string> TempFolder::SafePorts() const {
    std::vector<std::string> Env;
    for (int N = 1; N <= 4; ++N) Env.push_back("COM" + std::to_string(N) + "=" + FPath + "/absent-COM" + std::to_string(N));
    return Env;
}

CtlProcess::Options TempFolder::Options(std::vector<std::string> Env) const {
    CtlProcess::Options Opts;
    Opts.Env = SafePorts();
    Opts.Env.insert(Opts.Env.end(), Env.begin(), Env.end());
    Opts.Cwd = FPath;
    return Opts;
}

std::string FailureText(const std::string& Message, const std::string& PortLabel, const std::string& Device,
                        const std::vector<std::string>& Env) {
    // The hint says where a mapping comes from, so it is made in the same
    // environment; the test's own is put back afterwards.
    std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
    for (const std::string& Entry : Env) {
        const std::string Name = Entry.substr(0, Entry.find('='));
        const char* Old = std::getenv(Name.c_str());
        Saved.emplace_back(Name, Old ? std::optional<std::string>(Old) : std::nullopt);
        ::setenv(Name.c_str(), Entry.substr(Name.size() + 1).c_str(), 1);
    }
    std::string Text = "rs232-relais-ctl: " + Message + ".\n";
    if (const std::string Hint = PortHint(PortLabel, Device, ErrorCodeOf(Message)); !Hint.empty())
        Text += Hint + "\n";
    for (const auto& [Name, Old] : Saved)
        Old ? (void)::setenv(Name.c_str(), Old->c_str(), 1) : (void)::unsetenv(Name.c_str());
    return Text;
}
