/*
 * Provides the fixtures the tests share: a pseudo-terminal pair, a temporary folder removed with
 * everything in it when it goes out of scope, and the options that start the tool inside that
 * folder. Those options map COM1..COM4 to paths that do not exist in the folder, and any entries
 * passed to Options are appended after these mappings.
 */
#include "CtlTestSupport.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include "PortHints.h"

TPtyPair::TPtyPair() {
    char Buffer[256];
    if (::openpty(&Master, &Slave, Buffer, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    Name = Buffer;
}

TPtyPair::~TPtyPair() {
    ::close(Slave);
    ::close(Master);
}

TempFolder::TempFolder() {
    char Pattern[] = "/tmp/relais-ctl-test-XXXXXX";
    if (!::mkdtemp(Pattern)) throw std::runtime_error("mkdtemp");
    FPath = Pattern;
}

TempFolder::~TempFolder() { std::filesystem::remove_all(FPath); }

// Creates the parent folders first, so a Name such as "a/b.txt" can be written in a fresh folder.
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

std::string FailureText(const std::string& Message, int Code, const TPortMapping& Port) {
    std::string Text = "rs232-relais-ctl: " + Message + ".\n";
    if (const std::string Hint = PortHint(Port, Code); !Hint.empty()) Text += Hint + "\n";
    return Text;
}
