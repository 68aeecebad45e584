// How the bridge starts and refuses to: its command line and --config, the
// token file, a missing or busy device, and the other programs seeing it as
// the holder of the port.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "BridgeProcess.h"
#include "Options.h"
#include "CardSetups.h"
#include "SimProcess.h"

using nlohmann::json;

namespace {

TEST(BridgeCommandLine, WrongUseShowsWhyAndEndsWithStatusTwo) {
    TTempDir Dir;
    Dir.Write("open-token", "abc\n", 0644);
    std::filesystem::create_directory(Dir / "empty");  // a folder without an Init.txt
    Dir.Write("bad.conf", "port = COM1\nspeed = 9600\n");
    struct TCase {
        std::vector<std::string> Args;
        std::string Says;
    };
    const std::vector<TCase> Cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "COM7"}, "unknown port \"COM7\""},
        {{"--port", "COM1", "--port", "com1"}, "port COM1 is given twice"},
        {{"--port", "COM1", "--dir", Dir.Path(), "--user"}, "--dir and --user exclude each other"},
        {{"--port", "COM1", "--http", "127.0.0.1"}, "is not ADDRESS:PORT"},
        {{"--port", "COM1", "--http", "127.0.0.1:70000"}, "is not ADDRESS:PORT"},
        // A documentation address (TEST-NET-1), not this machine's: a start that
        // wrongly went on could not listen anywhere.
        {{"--port", "COM1", "--http", "192.0.2.1:8080"}, "reachable from other machines: give --token-file"},
        {{"--port", "COM1", "--token-file", Dir / "open-token"}, "group or others may read it"},
        {{"--port", "COM1", "--token-file", Dir / "missing"}, "No such file"},
        {{"--port", "COM1", "--mqtt-user", "x"}, "need --mqtt HOST"},
        {{"--port", "COM1", "--mqtt-topic", "a/#"}, "is not a topic"},
        {{"--config", Dir / "bad.conf"}, "bad.conf:2: unknown setting \"speed\""},
        {{"--config", Dir / "none.conf"}, "--config: cannot read"},
        {{"--dir", Dir / "empty"}, "give --port, or --dir with an Init.txt"},
        {{"--port", "COM1", "--dir", Dir / "nonexistent"}, "--dir: " + (Dir / "nonexistent") + " is not a folder"},
        {{"--port", "COM1", "--port", Dir / "absent-COM1"}, "are the same device"},
        {{"stray"}, "unexpected argument \"stray\""},
    };
    for (const TCase& C : Cases) {
        const TBridgeRun R = RunBridge(C.Args, {}, Dir);
        SCOPED_TRACE(testing::PrintToString(C.Args));
        EXPECT_EQ(R.Status, 2) << R.Err;
        EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
        EXPECT_NE(R.Err.find("Try 'rs232-relais-bridge --help'."), std::string::npos) << R.Err;
        EXPECT_EQ(R.Out, "");
    }
}

TEST(BridgeCommandLine, HelpAndVersion) {
    TTempDir Dir;
    const TBridgeRun Help = RunBridge({"--help"}, {}, Dir);
    EXPECT_EQ(Help.Status, 0);
    for (const char* Option : {"--port", "--dir", "--user", "--http", "--token-file", "--mqtt ", "--mqtt-user",
                               "--mqtt-password-file", "--mqtt-cafile", "--mqtt-prefix", "--mqtt-topic", "--config",
                               "127.0.0.1:8080"})
        EXPECT_NE(Help.Out.find(Option), std::string::npos) << Option;
    const TBridgeRun Version = RunBridge({"--version"}, {}, Dir);
    EXPECT_EQ(Version.Status, 0);
    EXPECT_EQ(Version.Out.rfind("rs232-relais-bridge ", 0), 0u) << Version.Out;
}

TEST(BridgeOptions, ConfigFileGivesTheSettingsAndTheCommandLineWins) {
    TTempDir Dir;
    Dir.Write("bridge.conf",
              "# the card in the hall\n"
              "port = COM2\n  port=/dev/serial/by-id/usb-x  \n"
              "dir = /etc/rs232-relais\n"
              "http = [::1]:9000\n"
              "mqtt = broker.local\n"
              "mqtt-user = bridge\n"
              "mqtt-topic = house/relais\n");
    TBridgeOptions O = ParseBridgeOptions({"--config", Dir / "bridge.conf"});
    EXPECT_EQ(O.Ports, (std::vector<std::string>{"COM2", "/dev/serial/by-id/usb-x"}));
    // The same file as an editor on Windows saves it, with a byte-order mark.
    Dir.Write("bom.conf", "\xEF\xBB\xBFport = COM2\n");
    EXPECT_EQ(ParseBridgeOptions({"--config", Dir / "bom.conf"}).Ports, (std::vector<std::string>{"COM2"}));
    EXPECT_EQ(O.Dir, "/etc/rs232-relais");
    EXPECT_EQ(O.HttpHost, "::1");
    EXPECT_EQ(O.HttpPort, 9000);
    EXPECT_EQ(O.Mqtt.Host, "broker.local");
    EXPECT_EQ(O.Mqtt.Port, 0);
    EXPECT_EQ(O.Mqtt.User, "bridge");
    EXPECT_EQ(O.Mqtt.Topic, "house/relais");
    EXPECT_EQ(O.Mqtt.DiscoveryPrefix, "homeassistant");

    O = ParseBridgeOptions({"--config", Dir / "bridge.conf", "--port=com3", "--http", "127.0.0.1:0", "--mqtt",
                            "10.0.0.2:1884"});
    EXPECT_EQ(O.Ports, std::vector<std::string>{"COM3"});
    EXPECT_EQ(O.HttpHost, "127.0.0.1");
    EXPECT_EQ(O.HttpPort, 0);
    EXPECT_EQ(O.Mqtt.Host, "10.0.0.2");
    EXPECT_EQ(O.Mqtt.Port, 1884);
    EXPECT_EQ(O.Dir, "/etc/rs232-relais");

    O = ParseBridgeOptions({});
    EXPECT_EQ(O.HttpHost, "127.0.0.1");
    EXPECT_EQ(O.HttpPort, 8080);
}

// A relative COMn= line is beside its Init.txt, as in the other programs.
// The shipped settings name no card: the README's lines added to them give
// the one card they name, not a second one on a device that may be missing.
TEST(BridgeOptions, TheShippedConfigNamesNoCardOfItsOwn) {
    const TBridgeOptions O = ParseBridgeOptions({"--config", RELAIS_SOURCE_DIR "/data/bridge.conf"});
    EXPECT_TRUE(O.Ports.empty());
    EXPECT_EQ(O.Dir, "/etc/rs232-relais");
    EXPECT_EQ(O.HttpHost, "127.0.0.1");
}

TEST(BridgeOptions, ARelativeLineOfInitTxtIsBesideIt) {
    TTempDir Dir;
    Dir.Write("Init.txt", "ComPort=2\r\nCOM2=mycard\r\n");
    unsetenv("COM2");
    TBridgeOptions O;
    O.Dir = Dir.Path();
    const std::vector<TCardSetup> Cards = CardSetups(O);
    ASSERT_EQ(Cards.size(), 1u);
    EXPECT_EQ(Cards[0].Device, Dir / "mycard");
}

// A device missing at the start (an adapter plugged in later, a card
// powered later) leaves its card unavailable, says so once, and the card is
// opened and reset when the device appears: also in a folder that does not
// exist yet. The other cards are served meanwhile.
TEST(BridgeStart, AMissingDeviceIsServedUnavailableUntilItAppears) {
    const struct {
        const char* Name;
        std::string Folder;  // below the test's folder
    } Rows[] = {{"in its folder", ""}, {"in a folder made later", "later/by-id/"}};
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TTempDir Dir;
        SimProcess Late, Present;
        const std::string Path = Dir / (Row.Folder + "card");
        TBridgeProcess Bridge({"--port", "card1=" + Path, "--port", "card2=" + Present.Link()}, {}, Dir);
        ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
        EXPECT_TRUE(WaitFor([&] { return Present.Received() == "0"; }));
        json Cards = json::parse(Http(Bridge.Port(), "GET", "/api/v1/cards").Body);
        EXPECT_EQ(Cards[0]["available"], false);
        EXPECT_EQ(Cards[1]["available"], true);
        const THttpReply Absent = Http(Bridge.Port(), "POST", "/api/v1/cards/card1/relays/1/toggle");
        EXPECT_EQ(Absent.Status, 503) << Absent.Body;
        EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/card2/relays/1/toggle").Status, 200);
        const std::string Said = "card1 (" + Path + "): the device is not there (yet); serving without this card";
        EXPECT_NE(Bridge.Err().find(Said), std::string::npos) << Bridge.Err();

        std::filesystem::create_directories(Dir / Row.Folder);
        std::filesystem::create_symlink(std::filesystem::read_symlink(Late.Link()), Path);
        EXPECT_TRUE(WaitFor([&] { return Late.Received() == "0"; })) << Bridge.Err();
        EXPECT_TRUE(WaitFor([&] {
            return json::parse(Http(Bridge.Port(), "GET", "/api/v1/cards").Body)[0]["available"] == true;
        }));
        EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/card1/relays/4/toggle").Status, 200);
        EXPECT_TRUE(WaitFor([&] { return Late.Received() == "04"; })) << Late.Received();
        const std::string Err = Bridge.Err();
        EXPECT_EQ(Err.find(Said), Err.rfind(Said)) << "said once: " << Err;
        Bridge.Signal(SIGTERM);
        EXPECT_EQ(Bridge.Wait(), 0);
    }
}

// Where nothing can ever appear (a part of the way is a file, not a
// folder), the start ends with its own status, which the service manager
// does not restart for.
TEST(BridgeStart, ADeviceThatCanNeverAppearEndsWithItsOwnStatus) {
    TTempDir Dir;
    Dir.Write("file", "");
    const TBridgeRun R = RunBridge({"--port", "card1=" + (Dir / "file/card")}, {}, Dir);
    EXPECT_EQ(R.Status, 10) << R.Err;
    EXPECT_NE(R.Err.find("card1 (" + (Dir / "file/card") + "): Unable to open com port: 20."), std::string::npos)
        << R.Err;
}

// Under the service /tmp is one of its own (PrivateTmp=yes): a link the
// user made in /tmp is not there for it, and the log says so and where to
// put it instead of blaming the adapter.
TEST(BridgeStart, UnderTheServiceALinkInTmpIsSaidToBeHidden) {
    TTempDir Dir;
    const std::string Path = "/tmp/rs232-relais-test-absent-" + std::to_string(::getpid());
    TBridgeProcess Bridge({"--port", Path}, {"INVOCATION_ID=0123456789abcdef"}, Dir);
    ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
    EXPECT_TRUE(Bridge.WaitForErr("the service cannot see /tmp (it has one of its own, PrivateTmp=yes): put the "
                                  "device's link elsewhere"))
        << Bridge.Err();
    EXPECT_EQ(Bridge.Err().find("ist der Adapter eingesteckt"), std::string::npos) << Bridge.Err();
    Bridge.Signal(SIGTERM);
    EXPECT_EQ(Bridge.Wait(), 0);
}

TEST(BridgeStart, ThePortIsHeldAndOtherProgramsNameTheBridge) {
    TTempDir Dir;
    SimProcess Sim;
    TBridgeProcess Bridge({"--port", "card1=" + Sim.Link()}, {}, Dir);
    ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "0"; }));
    EXPECT_NE(Bridge.Err().find("card1: " + Sim.Link()), std::string::npos) << Bridge.Err();

    // A second bridge on the same card: busy, and the holder is named.
    const TBridgeRun Second = RunBridge({"--port", "card1=" + Sim.Link(), "--http", "127.0.0.1:0"}, {}, Dir);
    EXPECT_EQ(Second.Status, 4) << Second.Err;
    EXPECT_NE(Second.Err.find("rs232-relais-bridge"), std::string::npos) << Second.Err;
    EXPECT_NE(Second.Err.find("(PID " + std::to_string(Bridge.Pid())), std::string::npos) << Second.Err;
    // And in one line for the journal, as a search there finds it.
    EXPECT_NE(Second.Err.find("card1 (" + Sim.Link() + "): held by PID " + std::to_string(Bridge.Pid()) +
                              " (rs232-relais-bridge)\n"),
              std::string::npos)
        << Second.Err;
    Bridge.Signal(SIGINT);
    EXPECT_EQ(Bridge.Wait(), 0);
    EXPECT_TRUE(Sim.WaitForEvent("close"));
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound at
// Path; -1 when it cannot be made.
int NotifySocket(const std::string& Path) {
    const int Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::snprintf(A.sun_path, sizeof A.sun_path, "%s", Path.c_str());
    if (Fd >= 0 && ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) return Fd;
    if (Fd >= 0) ::close(Fd);
    return -1;
}

TEST(BridgeStart, TellsTheServiceManagerItIsReadyOnceItListens) {
    TTempDir Dir;
    SimProcess Sim;
    const std::string Path = Dir / "notify";
    const int Fd = NotifySocket(Path);
    ASSERT_GE(Fd, 0);
    TBridgeProcess Bridge({"--port", Sim.Link()}, {"NOTIFY_SOCKET=" + Path}, Dir);
    pollfd P{Fd, POLLIN, 0};
    ASSERT_EQ(::poll(&P, 1, 10000), 1) << Bridge.Err();
    char Message[512] = {};
    ASSERT_GT(::recv(Fd, Message, sizeof Message - 1, 0), 0);
    EXPECT_NE(std::string(Message).find("READY=1"), std::string::npos) << Message;
    // Ready means serving: the port is open (its "0" sent) and HTTP listens.
    EXPECT_NE(Bridge.Err().find("listening on"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "0"; }));
    Bridge.Signal(SIGTERM);
    EXPECT_EQ(Bridge.Wait(), 0);
    ASSERT_EQ(::poll(&P, 1, 10000), 1);
    std::memset(Message, 0, sizeof Message);
    ASSERT_GT(::recv(Fd, Message, sizeof Message - 1, 0), 0);
    EXPECT_NE(std::string(Message).find("STOPPING=1"), std::string::npos) << Message;
    ::close(Fd);
}

// The service manager's watchdog: pinged from the loop at half the interval
// while it is meant for the bridge (no WATCHDOG_PID, or the bridge's), never
// when it is meant for another process.
TEST(BridgeStart, PingsTheWatchdogFromItsLoopWhenTheWatchdogIsMeantForIt) {
    for (const bool Ours : {true, false}) {
        SCOPED_TRACE(Ours ? "no WATCHDOG_PID" : "WATCHDOG_PID of another process");
        TTempDir Dir;
        SimProcess Sim;
        const std::string Path = Dir / "notify";
        const int Fd = NotifySocket(Path);
        ASSERT_GE(Fd, 0);
        std::vector<std::string> Env = {"NOTIFY_SOCKET=" + Path, "WATCHDOG_USEC=200000"};
        if (!Ours) Env.push_back("WATCHDOG_PID=" + std::to_string(::getpid()));
        TBridgeProcess Bridge({"--port", Sim.Link()}, Env, Dir);
        // Every message until three pings came or the bound passed.
        int Pings = 0;
        bool Ready = false;
        const auto Until = std::chrono::steady_clock::now() + (Ours ? 10s : 2s);
        while (Pings < 3 && std::chrono::steady_clock::now() < Until) {
            pollfd P{Fd, POLLIN, 0};
            if (::poll(&P, 1, 100) != 1) continue;
            char Message[512] = {};
            ASSERT_GT(::recv(Fd, Message, sizeof Message - 1, 0), 0);
            const std::string Text = Message;
            if (Text.find("READY=1") != std::string::npos) Ready = true;
            if (Text == "WATCHDOG=1") {
                EXPECT_TRUE(Ready) << "a ping before the bridge was ready";
                ++Pings;
            }
        }
        EXPECT_TRUE(Ready) << Bridge.Err();
        EXPECT_EQ(Pings, Ours ? 3 : 0) << Bridge.Err();
        Bridge.Signal(SIGTERM);
        EXPECT_EQ(Bridge.Wait(), 0) << Bridge.Err();
        ::close(Fd);
    }
}

}  // namespace

TEST(BridgeCards, IdsComeFromNamesOrPathsNeverFromThePositionAndMatchWithoutCase) {
    TTempDir Dir;
    SimProcess First, Second;
    // Two adapters by their stable names, as /dev/serial/by-id gives them.
    const std::string A = Dir / "usb-FTDI_FT232R_A10K1234-if00-port0", B = Dir / "usb-Prolific_2303-if00-port0";
    ASSERT_EQ(::symlink(First.Link().c_str(), A.c_str()), 0);
    ASSERT_EQ(::symlink(Second.Link().c_str(), B.c_str()), 0);
    for (const bool Swapped : {false, true}) {
        SCOPED_TRACE(Swapped ? "swapped" : "in order");
        const std::string BeforeFirst = First.Received(), BeforeSecond = Second.Received();
        std::vector<std::string> Args = {"--port", A, "--port", "Door=" + B};
        if (Swapped) Args = {"--port", "Door=" + B, "--port", A};
        Args.insert(Args.end(), {"--power-on", "off"});
        TBridgeProcess Bridge(Args, {}, Dir);
        ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
        ASSERT_TRUE(WaitFor([&] {
            return First.Received() == BeforeFirst + "0" && Second.Received() == BeforeSecond + "0";
        }));
        // Each id drives the same card whatever the order; the case does not matter.
        struct TCase {
            std::string Id;
            SimProcess* Card;
        };
        for (const TCase& C : {TCase{"usb-ftdi_ft232r_a10k1234-if00-port0", &First}, TCase{"DOOR", &Second},
                               TCase{"USB-FTDI_FT232R_A10K1234-if00-port0", &First}}) {
            const std::string Before = C.Card->Received();
            EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/" + C.Id + "/relays/3/toggle").Status, 200) << C.Id;
            EXPECT_TRUE(WaitFor([&] { return C.Card->Received() == Before + "3"; })) << C.Id;
        }
        Bridge.Signal(SIGTERM);
        EXPECT_EQ(Bridge.Wait(), 0);
    }
    // Two paths with the same last part need names.
    const TBridgeRun Same = RunBridge({"--port", First.Link(), "--port", Second.Link()}, {}, Dir);
    EXPECT_EQ(Same.Status, 2) << Same.Err;
    EXPECT_NE(Same.Err.find("both have the id card: name them (--port NAME=" + Second.Link() + ")"),
              std::string::npos)
        << Same.Err;
}

TEST(BridgeCards, TheRelaysStateIsSavedWholeOnEveryChange) {
    TTempDir Dir;
    SimProcess Sim;
    TBridgeProcess Bridge({"--port", "hall=" + Sim.Link(), "--state-dir", Dir / "kept"}, {}, Dir);
    ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
    const std::string File = Dir / "kept/relays.json";
    auto Saved = [&] {
        std::FILE* In = std::fopen(File.c_str(), "r");
        std::string Text;
        if (!In) return Text;
        char Buffer[512];
        for (size_t N; (N = std::fread(Buffer, 1, sizeof Buffer, In)) > 0;) Text.append(Buffer, N);
        std::fclose(In);
        return Text;
    };
    EXPECT_TRUE(WaitFor([&] { return Saved() == "{\"hall\":[false,false,false,false,false]}\n"; })) << Saved();
    ASSERT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/hall/relays/4/toggle").Status, 200);
    EXPECT_TRUE(WaitFor([&] { return Saved() == "{\"hall\":[false,false,false,true,false]}\n"; })) << Saved();
    // No temporary file is left beside it, and nobody else may read it.
    struct stat Info {};
    ASSERT_EQ(::stat(File.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0077, 0u);
    EXPECT_NE(::access((File + ".new").c_str(), F_OK), 0);
    Bridge.Signal(SIGTERM);
    EXPECT_EQ(Bridge.Wait(), 0);
}
