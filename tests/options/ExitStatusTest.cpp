// One table of exit statuses for every program (base/ExitStatus.h): each
// program's manual page and --help list exactly the statuses the table gives
// it, so that a number a script or a unit file relies on means one thing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "CommandLine.h"
#include "ExitStatus.h"
#include "Options.h"

namespace {

std::string FileText(const std::string& Path) {
    std::ifstream In(Path);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

std::set<int> Numbers(const std::string& Text, const std::regex& Pattern) {
    std::set<int> Found;
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Pattern); It != std::sregex_iterator(); ++It)
        Found.insert(std::stoi((*It)[1]));
    return Found;
}

// The numbers the page's EXIT STATUS section lists (128 + n aside).
std::set<int> PageStatuses(const std::string& Page, const std::regex& Entry) {
    const size_t From = Page.find(".SH EXIT STATUS");
    const size_t To = Page.find("\n.SH ", From + 1);
    if (From == std::string::npos) return {};
    return Numbers(Page.substr(From, To - From), Entry);
}

struct ProgramRow {
    const char* Name;
    TExitProgram Program;
    const char* Page;  // below the source folder
    std::regex PageEntry;  // how the page names a status
    std::string Help;      // empty: its help names no status
    std::regex HelpEntry;  // how the help's exit status part names a number
};

}  // namespace

TEST(ExitStatus, EachProgramDocumentsExactlyItsRowsOfTheTable) {
    const std::regex Entry(R"(\n\.B (\d+)\n)");
    const ProgramRow Programs[] = {
        {"rs232-relais-ctl", ExitFromCtl, "ctl/rs232-relais-ctl.1.in", Entry, UsageText(),
         std::regex(R"(\n  (\d+)  )")},
        {"rs232-relais-bridge", ExitFromBridge, "bridge/rs232-relais-bridge.1.in", Entry, BridgeUsageText(),
         std::regex(R"((?:[:,]\s|\n)(\d+) [a-z])")},
        // The window program's page says it in a sentence: "0 when ..., 1 when ..., 2 for ...".
        {"rs232-relais", ExitFromWindow, "data/rs232-relais.1.in", std::regex(R"((?:\n|, )(\d+) (?:when|for) )"), "",
         std::regex()},
    };
    std::set<int> Numbers;
    for (const TExitRow& Row : ExitStatuses)
        EXPECT_TRUE(Numbers.insert(Row.Status).second) << "two rows for " << Row.Status;
    for (const ProgramRow& P : Programs) {
        SCOPED_TRACE(P.Name);
        std::set<int> Expected;
        for (const TExitRow& Row : ExitStatuses)
            if (Row.Programs & P.Program) Expected.insert(Row.Status);
        const std::string Page = FileText(std::string(RELAIS_SOURCE_DIR "/") + P.Page);
        ASSERT_FALSE(Page.empty());
        EXPECT_EQ(PageStatuses(Page, P.PageEntry), Expected);
        if (P.Help.empty()) continue;
        const size_t HelpPart = P.Help.find("Exit status");
        ASSERT_NE(HelpPart, std::string::npos);
        EXPECT_EQ(::Numbers(P.Help.substr(HelpPart), P.HelpEntry), Expected);
    }
}

// The numbers a shell script or the service's unit already relies on.
TEST(ExitStatus, TheNumbersScriptsKnowStay) {
    EXPECT_EQ(ExitUsage, 2);
    EXPECT_EQ(ExitBusy, 4);  // "try again later" in the manual's example loop
    EXPECT_EQ(ExitOutput, 7);
    EXPECT_EQ(ExitSignal(2), 130);
    // The unit does not restart for wrong settings or a device that can never appear.
    const std::string Unit = FileText(RELAIS_SOURCE_DIR "/data/rs232-relais-bridge.service");
    EXPECT_NE(Unit.find("\nRestartPreventExitStatus=" + std::to_string(ExitUsage) + " " +
                        std::to_string(ExitNoDevice) + "\n"),
              std::string::npos);
}
