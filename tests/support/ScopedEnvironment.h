// A variable of this process's environment set (or removed) for the life of
// the object, then as it was.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

class TScopedEnvironment {
public:
    TScopedEnvironment(std::string Name, const std::optional<std::string>& Value) : FName(std::move(Name)) {
        if (const char* Old = std::getenv(FName.c_str())) FOld = Old;
        Value ? ::setenv(FName.c_str(), Value->c_str(), 1) : ::unsetenv(FName.c_str());
    }
    ~TScopedEnvironment() { FOld ? ::setenv(FName.c_str(), FOld->c_str(), 1) : ::unsetenv(FName.c_str()); }
    TScopedEnvironment(const TScopedEnvironment&) = delete;
    TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
    std::string FName;
    std::optional<std::string> FOld;
};
