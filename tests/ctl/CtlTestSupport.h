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

// The component's message with its full stop, then the hint for a failure
// with system error code Code on Port, as the tool gives them.
std::string FailureText(const std::string& Message, int Code, const TPortMapping& Port);
