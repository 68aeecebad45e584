// rs232-relais-bridge run as a process on a free loopback port, with its
// stderr in a file, and what the tests need around it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A temporary folder; removed with everything in it.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }
    void Write(const std::string& Name, const std::string& Bytes, int Mode = 0600) const;

private:
    std::string FPath;
};

class TBridgeProcess {
public:
    // Args after the program name; "--http 127.0.0.1:0" is added unless
    // Args give --http. Env: "NAME=value" over the test's environment, with
    // COM1..COM4 led into Dir unless given.
    TBridgeProcess(const std::vector<std::string>& Args, const std::vector<std::string>& Env, const TTempDir& Dir);
    // The same, started through a program that execs the bridge (Before,
    // e.g. unshare and a shell that sets the host name; Before[0] a full path).
    TBridgeProcess(const std::vector<std::string>& Before, const std::vector<std::string>& Args,
                   const std::vector<std::string>& Env, const TTempDir& Dir);
    ~TBridgeProcess();
    TBridgeProcess(const TBridgeProcess&) = delete;
    TBridgeProcess& operator=(const TBridgeProcess&) = delete;

    // Waits for "listening on"; false when the process ended first (or the
    // bound passed).
    bool WaitListening(std::chrono::milliseconds Bound = 10s);
    int Port() const { return FPort; }
    pid_t Pid() const { return FPid; }
    std::string Err() const;
    bool WaitForErr(const std::string& Text, std::chrono::milliseconds Bound = 10s) const;
    void Signal(int Sig) const;
    // The exit status (128 + signal when killed; -1 when it did not end in
    // the bound and was killed).
    int Wait(std::chrono::milliseconds Bound = 20s);
    bool Running();

private:
    pid_t FPid = -1;
    int FStatus = -1;
    int FPort = 0;
    std::string FErrFile;
};

// A run that is expected to end by itself: status and stderr.
struct TBridgeRun {
    int Status;
    std::string Err;
    std::string Out;
};
TBridgeRun RunBridge(const std::vector<std::string>& Args, const std::vector<std::string>& Env, const TTempDir& Dir);

// A raw TCP connection to 127.0.0.1:Port (-1 when it cannot connect).
int ConnectLoopback(int Port);
// Sends all of Bytes; false on failure.
bool SendAll(int Fd, const std::string& Bytes);
// Reads until the peer closes or the bound passes; gives what came.
std::string ReadUntilClosed(int Fd, std::chrono::milliseconds Bound, bool* Closed = nullptr);
// A whole HTTP/1.1 exchange on a fresh connection (Connection: close).
struct THttpReply {
    int Status = 0;
    std::string Head;
    std::string Body;
};
THttpReply Http(int Port, const std::string& Method, const std::string& Path, const std::string& Body = "",
                const std::vector<std::string>& Headers = {"Content-Type: application/json"});
