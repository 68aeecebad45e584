// rs232-relais-ctl.exe as a process under Wine against the simulated card:
// COM1 mapped to COM5 (the card) in the environment, as a user maps it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "WineCard.h"
#include "comms/Comms.h"

namespace {

// Status is std::system's return for the run; Errors is what the program wrote to standard error.
struct CtlRun {
    int Status = -1;
    std::string Errors;
};

// The program's path in Windows terms (the build tree is on Z:).
std::string ProgramPath() {
    // RELAIS_CTL is joined to "Z:" as a string literal, and each slash becomes a backslash for the
    // Windows path.
    std::string Path = "Z:" RELAIS_CTL;
    for (char& C : Path)
        if (C == '/') C = '\\';
    return Path;
}

// Standard output goes to NUL and standard error to a file in the temp directory, which is read
// back after the run; each run overwrites the same file.
CtlRun RunCtl(const std::string& Arguments) {
    const std::filesystem::path Errors = std::filesystem::temp_directory_path() / "relais-ctl-errors.txt";
    const std::string Command =
        "\"\"" + ProgramPath() + "\" --port COM1 " + Arguments + " 2>\"" + Errors.string() + "\" >NUL\"";
    CtlRun Run;
    Run.Status = std::system(Command.c_str());
    std::ifstream In(Errors);
    std::stringstream Text;
    Text << In.rdbuf();
    Run.Errors = Text.str();
    return Run;
}

class Win32Ctl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Card.Present()) GTEST_SKIP() << "no simulated card (run by scripts/windows-tests.sh)";
        // COM1, mapped in the environment.
        std::filesystem::current_path(std::filesystem::temp_directory_path());
        // The child that std::system starts inherits this process's environment, so the program
        // resolves COM1 through this mapping.
        _putenv_s("COM1", "COM5");
    }
    WineCard Card;
};

TEST_F(Win32Ctl, ToggleSendsTheRelaysDigitsThroughTheMappedPort) {
    // Start is the log's length before the run, so LogShows looks only at what this test caused.
    const size_t Start = Card.LogText().size();
    const CtlRun Run = RunCtl("toggle 4");
    EXPECT_EQ(Run.Status, 0) << Run.Errors;
    EXPECT_TRUE(Card.LogShows("rx 34 \"4\"", Start));
    EXPECT_EQ(RunCtl("all-off").Status, 0);
    EXPECT_TRUE(Card.LogShows("rx 30 \"0\"", Start));
}

TEST_F(Win32Ctl, APulseSwitchesThereAndBack) {
    const size_t Start = Card.LogText().size();
    const CtlRun Run = RunCtl("pulse 2 --ms 150");
    EXPECT_EQ(Run.Status, 0) << Run.Errors;
    ASSERT_TRUE(Card.LogShows("rx 32 \"2\"", Start));
    // The search past First + 5, the length of "rx 32", needs a second "2" to arrive, which is the
    // pulse switching back.
    const size_t First = Card.LogText().find("rx 32", Start);
    EXPECT_TRUE(Card.LogShows("rx 32 \"2\"", First + 5)) << "no way back";
}

TEST_F(Win32Ctl, APortInUseOrMissingIsReportedWithItsStatusAndHint) {
    {
        // Holder keeps the card's port open inside this block so the program finds it busy; the
        // block ends before COM1 is remapped.
        TComPort Holder(nullptr);
        Holder.SetDeviceName(Card.Port);
        Holder.Open();
        const CtlRun Busy = RunCtl("toggle 1");
        EXPECT_EQ(Busy.Status, 4) << Busy.Errors;  // ExitBusy
        EXPECT_NE(Busy.Errors.find("Unable to open com port: 5."), std::string::npos) << Busy.Errors;
        EXPECT_NE(Busy.Errors.find("COM1 ist das Gerät \\\\.\\COM5"), std::string::npos) << Busy.Errors;
    }
    // COM77 has no card, so the program must exit with 3 and print the hint that the port does not
    // exist.
    _putenv_s("COM1", "COM77");
    const CtlRun Missing = RunCtl("toggle 1");
    EXPECT_EQ(Missing.Status, 3);  // ExitCannotOpen
    EXPECT_NE(Missing.Errors.find("Unable to open com port: 2."), std::string::npos) << Missing.Errors;
    EXPECT_NE(Missing.Errors.find("gibt es nicht"), std::string::npos) << Missing.Errors;
}

}  // namespace
