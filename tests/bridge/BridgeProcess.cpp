/*
 * Starts the bridge binary as a child process for the tests, in an environment pinned to a
 * temporary folder, with stdin from /dev/null and stdout and stderr in files there. TBridgeProcess
 * keeps a serving bridge: WaitListening reads its stderr file for the listening line and takes the
 * port from it, which Port then returns, so it must come before any request. Running and Wait reap
 * the child and keep its status, and the destructor kills one still running. RunBridge is for runs
 * that should end by themselves and collects their status and output. The raw socket helpers send
 * one HTTP/1.1 request and read the reply until the bridge closes the connection.
 */
#include "BridgeProcess.h"
#include "ChildEnvironment.h"
#include "FileBytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

std::vector<std::string> Environment(const std::vector<std::string>& Changes, const TTempDir& Dir) {
    std::map<std::string, std::string> Vars = EnvironmentVariables();
    // Never a system device: COMn lead into the test's folder.
    for (int N = 1; N <= 4; ++N) Vars["COM" + std::to_string(N)] = Dir / ("absent-COM" + std::to_string(N));
    // A test's own, if any, come in Changes.
    for (const char* Name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) Vars.erase(Name);
    // The state folder in the test's, never the user's.
    Vars["STATE_DIRECTORY"] = Dir / "state";
    return EnvironmentEntries(std::move(Vars), Changes);
}

// Runs Before, then the bridge, then Args, in a forked child; execve does no PATH search, so the
// first of these must be a full path. A child that cannot enter Cwd exits 126, one that cannot
// exec exits 127, and the test sees these as exit statuses.
pid_t Spawn(std::vector<std::string> Args, const std::vector<std::string>& Env, const std::string& Cwd,
            const std::string& OutFile, const std::string& ErrFile, const std::vector<std::string>& Before = {}) {
    Args.insert(Args.begin(), RELAIS_BRIDGE);
    Args.insert(Args.begin(), Before.begin(), Before.end());
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        const int Out = ::open(OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int Err = ::open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int Null = ::open("/dev/null", O_RDONLY);
        ::dup2(Null, 0);
        ::dup2(Out, 1);
        ::dup2(Err, 2);
        if (::chdir(Cwd.c_str()) != 0) _exit(126);
        std::vector<char*> Argv, Envp;
        for (auto& A : Args) Argv.push_back(A.data());
        Argv.push_back(nullptr);
        // execve takes non-const char*, so the const Env is copied into strings whose buffers can
        // be handed on.
        std::vector<std::string> EnvCopy = Env;
        for (auto& E : EnvCopy) Envp.push_back(E.data());
        Envp.push_back(nullptr);
        ::execve(Argv[0], Argv.data(), Envp.data());
        _exit(127);
    }
    return Pid;
}

// The exit status as given, or 128 plus the signal for a killed child, as a shell reports it:
// SIGKILL (9) gives 137.
int StatusOf(int Raw) { return WIFEXITED(Raw) ? WEXITSTATUS(Raw) : 128 + WTERMSIG(Raw); }

}  // namespace

TTempDir::TTempDir() {
    char Pattern[] = "/tmp/relais-bridge-test-XXXXXX";
    if (!::mkdtemp(Pattern)) throw std::runtime_error("mkdtemp");
    FPath = Pattern;
}

TTempDir::~TTempDir() { std::filesystem::remove_all(FPath); }

// The inner scope closes the stream so the bytes are written before chmod, which sets Mode
// whatever the umask made of the new file.
void TTempDir::Write(const std::string& Name, const std::string& Bytes, int Mode) const {
    const std::string Path = *this / Name;
    {
        std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
        Out << Bytes;
    }
    ::chmod(Path.c_str(), mode_t(Mode));
}

TBridgeProcess::TBridgeProcess(const std::vector<std::string>& Args, const std::vector<std::string>& Env,
                               const TTempDir& Dir)
    : TBridgeProcess({}, Args, Env, Dir) {}

TBridgeProcess::TBridgeProcess(const std::vector<std::string>& Before, const std::vector<std::string>& Args,
                               const std::vector<std::string>& Env, const TTempDir& Dir) {
    std::vector<std::string> All = Args;
    bool HasHttp = false;
    // A prefix test, so both "--http ADDR" and "--http=ADDR" count as given; otherwise port 0 lets
    // the system pick a free port, which WaitListening learns.
    for (const auto& A : Args) HasHttp = HasHttp || A.rfind("--http", 0) == 0;
    if (!HasHttp) All.insert(All.end(), {"--http", "127.0.0.1:0"});
    // Numbers every bridge started in this test program, so two bridges in one Dir keep separate
    // stderr files; stdout goes to the shared bridge.out.
    static int Count = 0;
    FErrFile = Dir / ("bridge-" + std::to_string(++Count) + ".err");
    FPid = Spawn(All, Environment(Env, Dir), Dir.Path(), Dir / "bridge.out", FErrFile, Before);
}

TBridgeProcess::~TBridgeProcess() {
    if (Running()) {
        Signal(SIGKILL);
        Wait(5s);
    }
}

std::string TBridgeProcess::Err() const { return ReadBytes(FErrFile); }

bool TBridgeProcess::WaitForErr(const std::string& Text, std::chrono::milliseconds Bound) const {
    const auto End = std::chrono::steady_clock::now() + Bound;
    while (Err().find(Text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > End) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool TBridgeProcess::WaitListening(std::chrono::milliseconds Bound) {
    const auto End = std::chrono::steady_clock::now() + Bound;
    const std::string Mark = "://127.0.0.1:";
    for (;;) {
        const std::string Text = Err();
        size_t At = Text.find("listening on http");  // http:// or https://
        if (At != std::string::npos) At = Text.find(Mark, At);
        if (At != std::string::npos && Text.find('/', At + Mark.size()) != std::string::npos) {
            FPort = std::atoi(Text.c_str() + At + Mark.size());
            return true;
        }
        // Checked after reading, so a line written just before the process ended still counts.
        if (!Running() || std::chrono::steady_clock::now() > End) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void TBridgeProcess::Signal(int Sig) const {
    if (FPid > 0) ::kill(FPid, Sig);
}

// Reaps the child without blocking; once it has ended its status is kept and FPid set to -1, so
// Signal and later calls no longer touch that process id.
bool TBridgeProcess::Running() {
    if (FPid <= 0) return false;
    int Raw = 0;
    if (::waitpid(FPid, &Raw, WNOHANG) == FPid) {
        FStatus = StatusOf(Raw);
        FPid = -1;
        return false;
    }
    return true;
}

int TBridgeProcess::Wait(std::chrono::milliseconds Bound) {
    const auto End = std::chrono::steady_clock::now() + Bound;
    while (Running()) {
        // Past the bound the child is killed and reaped with a blocking wait, and the result is -1
        // rather than 128 + 9.
        if (std::chrono::steady_clock::now() > End) {
            Signal(SIGKILL);
            int Raw = 0;
            ::waitpid(FPid, &Raw, 0);
            FPid = -1;
            return FStatus = -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return FStatus;
}

TBridgeRun RunBridge(const std::vector<std::string>& Args, const std::vector<std::string>& Env, const TTempDir& Dir) {
    const std::string Err = Dir / "run.err", Out = Dir / "run.out";
    // A free port unless the run gives one: the bridge listens before it
    // opens a card, and port 8080 may be taken on the machine.
    std::vector<std::string> All = Args;
    bool HasHttp = false;
    for (const auto& A : Args) HasHttp = HasHttp || A.rfind("--http", 0) == 0;
    // At the front, so the test's own last argument stays last, as the cases ending in an option
    // without its value expect.
    if (!HasHttp) All.insert(All.begin(), {"--http", "127.0.0.1:0"});
    const pid_t Pid = Spawn(All, Environment(Env, Dir), Dir.Path(), Out, Err);
    int Raw = 0;
    // Bounded: a run that should end by itself but serves instead is killed.
    const auto End = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(Pid, &Raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > End) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, &Raw, 0);
            return {-1, ReadBytes(Err), ReadBytes(Out)};
        }
        std::this_thread::sleep_for(2ms);
    }
    return {StatusOf(Raw), ReadBytes(Err), ReadBytes(Out)};
}

int ConnectLoopback(int Port) {
    // Close-on-exec, so bridges forked later do not inherit the test's open connections.
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(uint16_t(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

bool SendAll(int Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        // With MSG_NOSIGNAL a peer that closed gives an error here rather than SIGPIPE ending the
        // test program.
        const ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (N <= 0) return false;
        Done += size_t(N);
    }
    return true;
}

std::string ReadUntilClosed(int Fd, std::chrono::milliseconds Bound, bool* Closed) {
    std::string Text;
    const auto End = std::chrono::steady_clock::now() + Bound;
    if (Closed) *Closed = false;
    for (;;) {
        // The time left is recomputed each round, so the bound covers the whole read, not each
        // recv.
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
        if (Left.count() <= 0) return Text;
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, int(Left.count())) <= 0) return Text;
        char Buffer[65536];
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        // 0 is an orderly close and a negative value an error; both count as closed, while a poll
        // timeout returns above with Closed still false.
        if (N <= 0) {
            if (Closed) *Closed = true;
            return Text;
        }
        Text.append(Buffer, size_t(N));
    }
}

THttpReply Http(int Port, const std::string& Method, const std::string& Path, const std::string& Body,
                const std::vector<std::string>& Headers) {
    THttpReply Reply;
    const int Fd = ConnectLoopback(Port);
    if (Fd < 0) return Reply;
    bool HostGiven = false;
    for (const std::string& H : Headers) HostGiven = HostGiven || H.rfind("Host:", 0) == 0;
    // Host is added unless the caller gives one, Content-Length always (0 for no body), and
    // Connection: close makes the bridge end the connection, which ReadUntilClosed waits for.
    std::string Request = Method + " " + Path + " HTTP/1.1\r\n" +
                          (HostGiven ? "" : "Host: 127.0.0.1:" + std::to_string(Port) + "\r\n") +
                          "Connection: close\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n";
    for (const std::string& H : Headers) Request += H + "\r\n";
    Request += "\r\n" + Body;
    SendAll(Fd, Request);
    const std::string Text = ReadUntilClosed(Fd, 20s);
    ::close(Fd);
    const size_t HeadEnd = Text.find("\r\n\r\n");
    // Status stays 0 when nothing connected or no whole head came. The code starts after "HTTP/1.1
    // ", 9 characters, and 12 covers its three digits: "HTTP/1.1 200 OK" gives 200.
    if (Text.size() < 12 || HeadEnd == std::string::npos) return Reply;
    Reply.Status = std::atoi(Text.c_str() + 9);
    Reply.Head = Text.substr(0, HeadEnd);
    Reply.Body = Text.substr(HeadEnd + 4);
    return Reply;
}
