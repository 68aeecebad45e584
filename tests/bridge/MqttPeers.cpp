/*
 * Runs the test's peers as child processes: Spawn forks and execs a program with its output in a
 * file, and Stop signals and reaps it. TBroker writes a mosquitto config into its own temporary
 * folder and starts the broker on a loopback port, waiting until it accepts connections. When
 * asked, it first makes certificates with openssl and a password file with mosquitto_passwd.
 * TSubscriber keeps mosquitto_sub running with its output in a file, which Messages parses anew on
 * each call. Publish runs mosquitto_pub once per message, and the waits for readiness and for
 * messages poll through ::WaitFor with a bound.
 */
#include "MqttPeers.h"
#include "FileBytes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "SimProcess.h"

namespace {

// Starts a program with its output in OutPath (or /dev/null). When it cannot
// be started the child's errno comes back through a pipe that the exec closes,
// so the failure says why (not found, not executable) instead of showing
// later as a peer that never answers.
pid_t Spawn(const std::vector<std::string>& Args, const std::string& OutPath = "/dev/null") {
    // O_CLOEXEC makes a successful execvp close the child's write end, so the parent's read sees
    // end of file; a failed start sends the child's errno through the pipe instead.
    int Report[2];
    if (pipe2(Report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed: " + std::string(strerror(errno)));
    const pid_t Pid = fork();
    if (Pid < 0) {
        const int Error = errno;
        close(Report[0]);
        close(Report[1]);
        throw std::runtime_error("fork failed: " + std::string(strerror(Error)));
    }
    // On a failed open or execvp the child writes that call's errno and leaves with _exit(127), so
    // no destructors or atexit handlers of the copied test process run in it.
    if (Pid == 0) {
        close(Report[0]);
        const int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (Out >= 0) {
            // Standard output and error both go to OutPath, the file that mosquitto_sub's messages
            // and the broker's log are read from later.
            dup2(Out, STDOUT_FILENO);
            dup2(Out, STDERR_FILENO);
            std::vector<char*> Argv;
            for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
            Argv.push_back(nullptr);
            execvp(Argv[0], Argv.data());
        }
        const int Error = errno;
        [[maybe_unused]] const ssize_t Ignored = write(Report[1], &Error, sizeof Error);
        _exit(127);
    }
    // The parent must close its copy of the write end, else the read below would never see end of
    // file.
    close(Report[1]);
    int Error = 0;
    ssize_t Got;
    // Retried on EINTR; 0 bytes mean the exec went through, a full int is the child's errno.
    do Got = read(Report[0], &Error, sizeof Error);
    while (Got < 0 && errno == EINTR);
    close(Report[0]);
    if (Got == sizeof Error) {
        // The failed child is reaped before the throw, so it leaves no zombie.
        waitpid(Pid, nullptr, 0);
        throw std::runtime_error("could not start " + Args[0] + ": " + strerror(Error));
    }
    return Pid;
}

// Pid becomes -1 after the reap, so a second Stop (Kill, then the destructor) does nothing instead
// of signalling a reused process id.
void Stop(pid_t& Pid, int Signal) {
    if (Pid <= 0) return;
    kill(Pid, Signal);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
}

// A port nobody listens on now: the kernel's choice for port 0.
int FreePort() {
    // Binding to port 0 lets the kernel pick. The socket is closed before the return, so another
    // process may take the port before the broker binds it, which TBroker::Start answers with
    // another try.
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        close(Fd);
        throw std::runtime_error("no free port");
    }
    close(Fd);
    return ntohs(Address.sin_port);
}

// True when a TCP connect to loopback Port succeeds, that is, when something listens there.
bool Accepts(int Port) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    const bool Ok = connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
    close(Fd);
    return Ok;
}

// Reaps the child when it has ended; the caller must then not wait for it again.
bool Exited(pid_t Pid) { return waitpid(Pid, nullptr, WNOHANG) == Pid; }

}  // namespace

// mkdtemp replaces the six X in place with a unique suffix and creates the folder with mode 0700.
TMqttTempDir::TMqttTempDir() {
    char Pattern[] = "/tmp/relais-mqtt-test-XXXXXX";
    if (!mkdtemp(Pattern)) throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
}

TMqttTempDir::~TMqttTempDir() {
    std::error_code Ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(FPath, Ignored);
}

std::string TMqttTempDir::Write(const std::string& Name, const std::string& Text, int Mode) const {
    const std::string Path = FPath + "/" + Name;
    // The file is created under the process's umask and then set to Mode, so a password file gets
    // 0600 by default.
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
    chmod(Path.c_str(), static_cast<mode_t>(Mode));
    return Path;
}

int RunProgram(const std::vector<std::string>& Args) {
    const pid_t Pid = Spawn(Args);
    int Status = 0;
    // -1 when the program ended by a signal rather than by exit.
    waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

TBroker::TBroker(TBrokerSetup Setup) : FSetup(std::move(Setup)) {
    const std::string D = FDir.Path();
    if (FSetup.Tls) {
        const bool Made =
            RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=relais test CA", "-keyout", D + "/ca.key", "-out", D + "/ca.crt"}) == 0 &&
            RunProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                        D + "/server.key", "-out", D + "/server.csr"}) == 0 &&
            RunProgram({"openssl", "x509", "-req", "-in", D + "/server.csr", "-CA", D + "/ca.crt", "-CAkey",
                        D + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                        FDir.Write("san.ext", "subjectAltName=IP:127.0.0.1\n"), "-out", D + "/server.crt"}) == 0;
        if (!Made) throw std::runtime_error("openssl could not make the test certificates");
    }
    if (!FSetup.Users.empty()) {
        // mosquitto_passwd -b adds to an existing file, so an empty one is written first and each
        // user is added in a run of its own.
        FDir.Write("passwords", "");
        for (const auto& [User, Password] : FSetup.Users)
            if (RunProgram({"mosquitto_passwd", "-b", D + "/passwords", User, Password}) != 0)
                throw std::runtime_error("mosquitto_passwd failed");
    }
    Start();
}

TBroker::~TBroker() { Stop(FPid, SIGKILL); }

void TBroker::Kill() { Stop(FPid, SIGKILL); }

void TBroker::Start() {
    // A restart keeps its port (the bridge waits there); a first start takes
    // a free one, and another if that was taken meanwhile.
    const bool Restart = FPort != 0;
    // Five tries. A restart reuses its port every time, so only a first start gains from them when
    // its port was taken.
    for (int Attempt = 0; Attempt < 5; ++Attempt) {
        if (!Restart) FPort = FreePort();
        std::string Config = "listener " + std::to_string(FPort) + " 127.0.0.1\n";
        // Started as root it would change to its own user, who cannot read
        // the test's files; as anyone else this is ignored.
        if (const passwd* Me = getpwuid(geteuid())) Config += "user " + std::string(Me->pw_name) + "\n";
        // With users, anonymous clients are refused and the password file made in the constructor
        // applies.
        Config += FSetup.Users.empty() ? "allow_anonymous true\n"
                                       : "allow_anonymous false\npassword_file " + FDir.Path() + "/passwords\n";
        if (FSetup.Tls)
            Config += "cafile " + CaFile() + "\ncertfile " + FDir.Path() + "/server.crt\nkeyfile " + FDir.Path() +
                      "/server.key\n";
        const std::string ConfigPath = FDir.Write("mosquitto.conf", Config);
        // RELAIS_MOSQUITTO names the broker program; its output goes to broker.log, which Log
        // reads.
        FPid = Spawn({RELAIS_MOSQUITTO, "-c", ConfigPath}, FDir.Path() + "/broker.log");
        bool Gone = false;
        // Ready when the port accepts while the broker still runs; Gone records that it exited
        // first instead.
        if (::WaitFor([&] { return Accepts(FPort) || (Gone = Exited(FPid)); }) && !Gone) return;
        // Exited has reaped it already, so its pid must not be signalled.
        if (Gone) FPid = -1;
        Stop(FPid, SIGKILL);
    }
    // The log of the last try tells why.
    throw std::runtime_error("mosquitto did not start: " + Log());
}

std::string TBroker::Log() const { return ReadBytes(FDir.Path() + "/broker.log"); }

std::vector<std::string> ClientArgs(const TBroker& Broker) {
    std::vector<std::string> Args = {"-h", "127.0.0.1", "-p", std::to_string(Broker.Port())};
    if (Broker.Tls()) Args.insert(Args.end(), {"--cafile", Broker.CaFile()});
    return Args;
}

TSubscriber::TSubscriber(const TBroker& Broker, const std::string& Filter, std::vector<std::string> Extra) {
    // A probe topic of its own tells when the subscription stands.
    const std::string Probe = "relais-test-probe/" + std::to_string(getpid()) + "/" + FDir.Path().substr(5);
    // The -F format prints the retained flag, topic and payload of each message separated by tabs,
    // which Messages splits.
    std::vector<std::string> Args = {"mosquitto_sub", "-t", Filter, "-t", Probe, "-F", "%r\t%t\t%p"};
    const std::vector<std::string> Reach = ClientArgs(Broker);
    Args.insert(Args.end(), Reach.begin(), Reach.end());
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    FPid = Spawn(Args, FDir.Path() + "/messages");
    // The probe is published again on each poll until mosquitto_sub prints it, since a publish
    // before the subscription stands is lost; Extra goes along so the same login applies.
    const bool Ready = ::WaitFor(
        [&] {
            Publish(Broker, Probe, "ready", false, Extra);
            return !On(Probe).empty();
        },
        10s);
    if (!Ready) throw std::runtime_error("mosquitto_sub did not subscribe");
}

TSubscriber::~TSubscriber() { Stop(FPid, SIGTERM); }

std::vector<TMqttMessage> TSubscriber::Messages() const {
    std::vector<TMqttMessage> Out;
    std::istringstream In(ReadBytes(FDir.Path() + "/messages"));
    // Read anew on each call, so it holds all that was printed so far. Lines with fewer than two
    // tabs are skipped. For example, "0\tt\tON" gives not retained, topic t and payload ON, and
    // tabs after the second stay in the payload.
    for (std::string Line; std::getline(In, Line);) {
        const std::size_t A = Line.find('\t');
        const std::size_t B = A == std::string::npos ? A : Line.find('\t', A + 1);
        if (B == std::string::npos) continue;
        Out.push_back({Line.substr(0, A) == "1", Line.substr(A + 1, B - A - 1), Line.substr(B + 1)});
    }
    return Out;
}

std::vector<TMqttMessage> TSubscriber::On(const std::string& Topic) const {
    std::vector<TMqttMessage> Out;
    // Messages gives a fresh vector, so its elements may be moved from.
    for (TMqttMessage& M : Messages())
        if (M.Topic == Topic) Out.push_back(std::move(M));
    return Out;
}

std::string TSubscriber::Last(const std::string& Topic) const {
    const auto All = On(Topic);
    return All.empty() ? "" : All.back().Payload;
}

bool TSubscriber::WaitFor(const std::string& Topic, const std::string& Payload, std::chrono::milliseconds Bound) const {
    return ::WaitFor([&] { return Last(Topic) == Payload; }, Bound);
}

bool TSubscriber::WaitForCount(const std::string& Topic, std::size_t Count, std::chrono::milliseconds Bound) const {
    return ::WaitFor([&] { return On(Topic).size() >= Count; }, Bound);
}

int Publish(const TBroker& Broker, const std::string& Topic, const std::string& Payload, bool Retain,
            std::vector<std::string> Extra) {
    std::vector<std::string> Args = {"mosquitto_pub", "-t", Topic};
    const std::vector<std::string> Reach = ClientArgs(Broker);
    Args.insert(Args.end(), Reach.begin(), Reach.end());
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    TMqttTempDir Dir;
    // -n sends a zero-length message, and -f reads a long payload from a file in Dir, which lives
    // until mosquitto_pub has ended.
    if (Payload.empty()) {
        Args.push_back("-n");
    } else if (Payload.size() > 4096) {
        // Beyond what one argument may hold.
        Args.insert(Args.end(), {"-f", Dir.Write("payload", Payload)});
    } else {
        Args.insert(Args.end(), {"-m", Payload});
    }
    if (Retain) Args.push_back("-r");
    return RunProgram(Args);
}
