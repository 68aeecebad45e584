// A variable of this process's environment set (or removed) for the life of
// the object, then as it was.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class TScopedEnvironment {
public:
    TScopedEnvironment(const char* Name, std::optional<std::string> Value) : FName(Name) {
        if (const char* Old = std::getenv(Name)) FOld = Old;
        Value ? ::setenv(Name, Value->c_str(), 1) : ::unsetenv(Name);
    }
    ~TScopedEnvironment() { FOld ? ::setenv(FName, FOld->c_str(), 1) : ::unsetenv(FName); }
    TScopedEnvironment(const TScopedEnvironment&) = delete;
    TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
    const char* FName;
    std::optional<std::string> FOld;
};
