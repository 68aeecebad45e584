// A temporary folder with the ports COM1..COM4 pointing into it (never at a
// system device), and the expected stderr of a failed call.
#pragma once

#include <string>
#include <vector>

#include "CtlProcess.h"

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

// The component's message with its full stop, then the port hint if any, as
// the tool gives them in an environment with Env ("NAME=value") set.
std::string FailureText(const std::string& Message, const std::string& PortLabel, const std::string& Device,
                        const std::vector<std::string>& Env);
