// What the kernel counts of this process's input and output.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

// Bytes this process has read so far, by any means.
inline size_t BytesRead() {
    std::ifstream Io("/proc/self/io");
    std::string Key;
    size_t Value = 0;
    while (Io >> Key >> Value)
        if (Key == "rchar:") return Value;
    return 0;
}
