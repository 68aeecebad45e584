// Wrong calls, ports that cannot be opened, a busy port and a held line: the message on
// stderr and the exit status of each class.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "CtlTestSupport.h"
#include "FileBytes.h"
#include "SimProcess.h"
#include "comms/Comms.h"

namespace {

struct UsageCase {
    std::vector<std::string> Args;
    std::string Message;
};

class CtlUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(CtlUsage, ExitsTwoWithTheReason) {
    TempFolder Folder;  // no Init.txt in it
    const CtlResult R = RunCtl(GetParam().Args, Folder.Options());
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Err, "rs232-relais-ctl: " + GetParam().Message + "\nTry 'rs232-relais-ctl --help'.\n");
    EXPECT_EQ(R.Out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CtlUsage,
    testing::Values(
        UsageCase{{}, "no command given"},
        UsageCase{{"--port", "COM1"}, "no command given"},
        UsageCase{{"switch", "1"}, "unknown command \"switch\""},
        UsageCase{{"toggle"}, "toggle needs the relay's number, 1 to 5"},
        UsageCase{{"toggle", "6"}, "no relay \"6\": the card has relays 1 to 5"},
        UsageCase{{"toggle", "1", "6"}, "no relay \"6\": the card has relays 1 to 5"},
        UsageCase{{"toggle", "0"}, "no relay \"0\": the card has relays 1 to 5"},
        UsageCase{{"toggle", "03"}, "no relay \"03\": the card has relays 1 to 5"},
        UsageCase{{"toggle", "-1"}, "unknown option -1"},
        UsageCase{{"all-off", "now"}, "all-off takes no argument"},
        UsageCase{{"send"}, "send needs one TEXT (quote it if it has blanks)"},
        UsageCase{{"send", "a", "b"}, "send needs one TEXT (quote it if it has blanks)"},
        UsageCase{{"send", "bad\\q"}, "send: unknown escape \\q (known: \\r \\n \\t \\0 \\\\ \\xHH)"},
        UsageCase{{"send", "\\x4"}, "send: \\x needs two hex digits, as in \\x0d"},
        UsageCase{{"send", "\\xg0"}, "send: \\x needs two hex digits, as in \\x0d"},
        UsageCase{{"send", "end\\"}, "send: a lone \\ at the end of the text (write \\\\ for a backslash)"},
        UsageCase{{"listen", "5"}, "listen takes no argument but --seconds S"},
        UsageCase{{"listen", "--seconds"}, "--seconds needs a value"},
        UsageCase{{"listen", "--seconds", "-1"}, "--seconds needs a number of seconds, such as 5 or 0.5"},
        UsageCase{{"listen", "--seconds=inf"}, "--seconds needs a number of seconds, such as 5 or 0.5"},
        UsageCase{{"listen", "--seconds", "1e3"}, "--seconds needs a number of seconds, such as 5 or 0.5"},
        UsageCase{{"listen", "--seconds=1", "--seconds=2"}, "--seconds is given twice"},
        UsageCase{{"--seconds", "1", "toggle", "1"}, "--seconds belongs to listen"},
        // Beyond a year and a day: refused, not turned into an undefined duration.
        UsageCase{{"listen", "--seconds", "10000000000"}, "--seconds may be at most 31622400 (366 days)"},
        UsageCase{{"listen", "--seconds", "31622400.5"}, "--seconds may be at most 31622400 (366 days)"},
        UsageCase{{"pulse", "--ms", "500"}, "pulse needs the relays' numbers, 1 to 5, and --ms MS"},
        UsageCase{{"pulse", "1"}, "pulse needs --ms MS, the time the relays stay switched"},
        UsageCase{{"pulse", "1", "0", "--ms", "500"}, "no relay \"0\": the card has relays 1 to 5"},
        UsageCase{{"pulse", "1", "3", "1", "--ms", "500"}, "pulse: relay 1 is given twice"},
        UsageCase{{"pulse", "1", "--ms", "9"}, "--ms needs a whole number of milliseconds from 10 to 3600000 (1 h)"},
        UsageCase{{"pulse", "1", "--ms=3600001"},
                  "--ms needs a whole number of milliseconds from 10 to 3600000 (1 h)"},
        UsageCase{{"pulse", "1", "--ms", "0.5"}, "--ms needs a whole number of milliseconds from 10 to 3600000 (1 h)"},
        UsageCase{{"pulse", "1", "--ms", "50", "--ms", "60"}, "--ms is given twice"},
        UsageCase{{"toggle", "1", "--ms", "50"}, "--ms belongs to pulse"},
        UsageCase{{"listen", "--reply"}, "--reply belongs to send, toggle and all-off"},
        UsageCase{{"pulse", "1", "--ms", "50", "--reply"}, "--reply belongs to send, toggle and all-off"},
        UsageCase{{"toggle", "1", "--timeout", "50"}, "--timeout belongs to --reply"},
        UsageCase{{"toggle", "1", "--reply", "--timeout", "0"},
                  "--timeout needs a whole number of milliseconds from 1 to 3600000 (1 h)"},
        UsageCase{{"toggle", "1", "--timestamps"}, "--timestamps belongs to listen"},
        UsageCase{{"send", "x", "--hex"}, "--hex belongs to listen"},
        UsageCase{{"reset", "--log", "x.log"}, "--log belongs to listen"},
        UsageCase{{"listen", "--log="}, "--log needs a value"},
        UsageCase{{"--port", "COM5", "reset"},
                  "unknown port \"COM5\": give COM1 to COM4 or a device such as /dev/ttyUSB0"},
        UsageCase{{"--port", "relaycard", "reset"},
                  "unknown port \"relaycard\": give COM1 to COM4 or a device such as /dev/ttyUSB0"},
        UsageCase{{"--port=", "reset"}, "--port needs a value"},
        UsageCase{{"--port", "COM1", "--port", "COM2", "reset"}, "--port is given twice"},
        UsageCase{{"--dir", ".", "--user", "reset"}, "--dir and --user exclude each other"},
        UsageCase{{"--verbose", "reset"}, "unknown option --verbose"},
        // Without --port the port comes from Init.txt; without one, no guess.
        UsageCase{{"reset"}, "Kann Datei Init.txt nicht öffnen: give --port, or --dir with an Init.txt"},
        UsageCase{{"--dir", "nowhere", "reset"},
                  "Kann Datei nowhere/Init.txt nicht öffnen: give --port, or --dir with an Init.txt"}));

TEST(CtlHelp, NamesTheCommandsTheProtocolAndEveryExitStatus) {
    TempFolder Folder;
    const CtlResult R = RunCtl({"--help"}, Folder.Options());
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    for (const char* Text : {"toggle N", "all-off, reset", "send TEXT", "listen", "--port PORT", "--dir DIR",
                             "--user", "--seconds S", "only \"switch over\" and \"all off\"", "1200 baud",
                             "2  wrong call", "3  the port cannot be opened", "4  the port is busy",
                             "5  a write failed or timed out", "6  the open port failed", "pulse N [N]... --ms MS",
                             "--reply", "--timeout MS", "--timestamps", "--hex", "--log FILE",
                             "7  standard output or the log", "8  --reply: no answer", "9  pulse: switching back",
                             "128+n"})
        EXPECT_NE(R.Out.find(Text), std::string::npos) << Text;
}

TEST(CtlHelp, VersionIsOneLine) {
    TempFolder Folder;
    const CtlResult R = RunCtl({"--version"}, Folder.Options());
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Out.rfind("rs232-relais-ctl ", 0), 0u) << R.Out;
    EXPECT_EQ(R.Out.find('\n'), R.Out.size() - 1);
}

// Output that cannot be written is a failure, not a silent success: no
// standard output at all (>&-), or a reader that has gone before --help.
TEST(CtlHelp, OutputThatCannotBeWrittenIsAFailure) {
    TempFolder Folder;
    CtlProcess::Options Opts = Folder.Options();
    Opts.NoOutput = true;
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{"--help"}, {"--version"}, {"--port", Folder / "absent", "listen"},
          {"--port", Folder / "absent", "toggle", "1", "--reply"}}) {
        const CtlResult R = RunCtl(Args, Opts);
        EXPECT_EQ(R.Status, 7) << Args[0];
        EXPECT_EQ(R.Err, "rs232-relais-ctl: cannot write to standard output: it is closed\n") << Args[0];
    }
    // Without output of its own a command goes ahead: the port is tried.
    EXPECT_EQ(RunCtl({"--port", Folder / "absent", "toggle", "1"}, Opts).Status, 3);

    Opts.NoOutput = false;
    Opts.OutputClosed = true;
    const CtlResult R = RunCtl({"--help"}, Opts);
    EXPECT_EQ(R.Status, 128 + SIGPIPE);  // as any tool whose reader has gone
}

// Ports that cannot be opened: the component's message with its code.
struct OpenCase {
    const char* Name;
    const char* Target;  // what COM2 points at in the folder
    std::string Message;
    int Code;
    int Status;
};

class CtlOpenFailure : public testing::TestWithParam<OpenCase> {};

TEST_P(CtlOpenFailure, ReportsTheMessageAndTheHint) {
    TempFolder Folder;
    Folder.Write("plain-file", "not a serial device");
    ::mkfifo((Folder / "fifo").c_str(), 0600);
    const std::string Device = Folder / GetParam().Target;
    const CtlProcess::Options Opts = Folder.Options({"COM2=" + Device});
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{"--port", Device, "toggle", "1"}, {"--port", "COM2", "toggle", "1"}}) {
        const CtlResult R = RunCtl(Args, Opts);
        EXPECT_EQ(R.Status, GetParam().Status);
        const TPortMapping Port = Args[1] == "COM2" ? TPortMapping{2, Device, TMappingSource::Environment}
                                                    : TPortMapping{0, Device, TMappingSource::Default};
        EXPECT_EQ(R.Err, FailureText(GetParam().Message, GetParam().Code, Port));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, CtlOpenFailure,
    testing::Values(OpenCase{"Absent", "absent", "Unable to open com port: 2", ENOENT, 3},
                    OpenCase{"PlainFile", "plain-file", "Unable to open com port: 25", ENOTTY, 3},
                    OpenCase{"Fifo", "fifo", "Unable to open com port: 25", ENOTTY, 3},
                    OpenCase{"Folder", ".", "Unable to open com port: 21", EISDIR, 3}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Called by a service or timer, with standard error the journal's stream:
// each line of a failure, its hint too, carries the error priority and the
// journal names the program.
TEST(CtlJournal, EveryLineOfAFailureCarriesTheErrorPriority) {
    TempFolder Folder;
    const std::string Device = Folder / "absent";
    struct TCase {
        std::vector<std::string> Args;
        std::string Plain;  // as on a terminal
    };
    const std::vector<TCase> Cases = {
        {{"switch", "1"}, "rs232-relais-ctl: unknown command \"switch\"\nTry 'rs232-relais-ctl --help'.\n"},
        {{"--port", Device, "toggle", "1"},
         FailureText("Unable to open com port: 2", ENOENT, TPortMapping{0, Device, TMappingSource::Default})},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Args[0]);
        // The shell finds the device and inode of the standard error it
        // hands on, as systemd names its stream.
        std::string Command = "env -u JOURNAL_STREAM";
        for (const std::string& Port : Folder.SafePorts()) Command += " '" + Port + "'";
        Command += " /bin/sh -c 'exec 2>\"$0\"; export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); "
                   "exec \"$@\"' '" + Folder / "err" + "' '" RELAIS_CTL "'";
        for (const std::string& Arg : C.Args) Command += " '" + Arg + "'";
        const int Status = std::system(Command.c_str());
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) >= 2) << Status;
        std::string Journal;
        for (size_t At = 0, End; (End = C.Plain.find('\n', At)) != std::string::npos; At = End + 1)
            Journal += "<3>" + C.Plain.substr(At, End - At) + "\n";
        Journal.replace(0, std::string("<3>rs232-relais-ctl: ").size(), "<3>");
        EXPECT_EQ(ReadBytes(Folder / "err"), Journal);
    }
}

TEST(CtlBusy, ExitsFourWhileAnotherProgramHoldsThePort) {
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    TComPort Holder(nullptr);
    Holder.SetDeviceName(Sim.Link());
    Holder.SetEvents({});
    Holder.Open();
    const CtlResult R = RunCtl({"--port", "COM1", "toggle", "1"}, Folder.Options({"COM1=" + Sim.Link()}));
    EXPECT_EQ(R.Status, 4);
    // The hint names this test as the holder; seen from here it would say
    // "this program itself".
    EXPECT_EQ(R.Err.rfind("rs232-relais-ctl: Unable to open com port: 16.\nCOM1 ist das Gerät " + Sim.Link(), 0), 0u)
        << R.Err;
    EXPECT_NE(R.Err.find("Das Gerät ist belegt von:\n    "), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find(" (PID " + std::to_string(::getpid()) + ")\n"), std::string::npos) << R.Err;
    Holder.Close();

    // Free again: the retry a script would make goes through.
    EXPECT_EQ(RunCtl({"--port", "COM1", "toggle", "1"}, Folder.Options({"COM1=" + Sim.Link()})).Status, 0);
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "1"; }));
}

// A line whose output is held (as by a handshake that never lets go): the
// write gives up after 1000 ms per byte + 1500 ms.
TEST(CtlWrite, ExitsFiveWhenTheWriteTimesOut) {
    TPtyPair Pty;
    ASSERT_EQ(::tcflow(Pty.Slave, TCOOFF), 0);
    TempFolder Folder;
    const CtlProcess::Options Opts = Folder.Options();
    const CtlResult R = RunCtl({"--port", Pty.Name, "toggle", "1"}, Opts);
    EXPECT_EQ(R.Status, 5);
    EXPECT_EQ(R.Err, FailureText("Unable to write to port: 110", ETIMEDOUT, {0, Pty.Name, TMappingSource::Default}));
}

// A write held on the line (here: the other end reads nothing, so 100 KB
// fill the line's buffers; the time-out would be 100000 s) ends at once on
// SIGTERM: status 5, the component's code 125, and why.
TEST(CtlWrite, ASignalEndsAHeldWriteAtOnce) {
    for (const int Sig : {SIGTERM, SIGINT}) {
        TPtyPair Pty;
        TempFolder Folder;
        const CtlProcess::Options Opts = Folder.Options();
        CtlProcess Ctl({"--port", Pty.Name, "send", std::string(100000, 'x')}, Opts);
        pollfd Arrival{Pty.Master, POLLIN, 0};
        ASSERT_EQ(::poll(&Arrival, 1, 10000), 1);  // the write is under way
        Ctl.Signal(Sig);
        EXPECT_EQ(Ctl.Wait(), 5);
        EXPECT_EQ(Ctl.Err(), FailureText("Unable to write to port: 125", ECANCELED, {0, Pty.Name, TMappingSource::Default}) +
                                 "rs232-relais-ctl: ended by signal " + std::to_string(Sig) +
                                 ": the write did not complete\n");
    }
}

}  // namespace
