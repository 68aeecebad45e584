// A temporary folder with the ports COM1..COM4 pointing into it (never at a
// system device), and the expected stderr of a failed call.
#pragma once

#include <string>
#include <vector>

#include "CtlProcess.h"
#include "PortMapping.h"

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }
    void Write(const std::string& Name, const std::string& Bytes) const;

    // COMn=<folder>/absent-COMn for n = 1..4, so no call reaches /dev/ttyS*.
    std::vector<std::string> SafePorts() const;
    CtlProcess::Options Options(std::vector<std::string> Env = {}) const;

private:
    std::string FPath;
};

// A bare pseudo-terminal, the tool on its slave's name; both ends are closed
// with the test, also when an assertion ends it early.
struct TPtyPair {
    TPtyPair();
    ~TPtyPair();
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;
    int Master = -1;
    int Slave = -1;
    std::string Name;
};

// The component's message with its full stop, then the hint for a failure
// with system error code Code on Port, as the tool gives them.
std::string FailureText(const std::string& Message, int Code, const TPortMapping& Port);
