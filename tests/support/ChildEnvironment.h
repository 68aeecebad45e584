// The environment a test hands to a program it starts: its own, changed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <unistd.h>

extern char** environ;

// This process's environment, name to value.
inline std::map<std::string, std::string> EnvironmentVariables() {
    std::map<std::string, std::string> Vars;
    for (char** E = environ; *E; ++E) {
        const std::string Entry = *E;
        const size_t Eq = Entry.find('=');
        Vars[Entry.substr(0, Eq)] = Entry.substr(Eq + 1);
    }
    return Vars;
}

// Vars with Changes applied ("NAME=value" sets, a bare "NAME" removes), as
// the "NAME=value" entries execve takes.
inline std::vector<std::string> EnvironmentEntries(std::map<std::string, std::string> Vars,
                                                   const std::vector<std::string>& Changes) {
    for (const std::string& Change : Changes) {
        const size_t Eq = Change.find('=');
        if (Eq == std::string::npos) Vars.erase(Change);
        else Vars[Change.substr(0, Eq)] = Change.substr(Eq + 1);
    }
    std::vector<std::string> Entries;
    for (const auto& [Name, Value] : Vars) Entries.push_back(Name + "=" + Value);
    return Entries;
}
