// A file's bytes read or written whole, as the tests check and prepare them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// What the file holds; empty when it cannot be read.
inline std::string ReadBytes(const std::filesystem::path& P) {
    std::ifstream In(P, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

// Replaces the file's bytes with Bytes.
inline void WriteBytes(const std::filesystem::path& P, const std::string& Bytes) {
    std::ofstream Out(P, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), std::streamsize(Bytes.size()));
}
