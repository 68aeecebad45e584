// What the fuzz targets share: a private folder for their files, on a
// memory file system where there is one, so a save's flush to disk is cheap.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

inline const std::filesystem::path& FuzzFolder() {
    static const std::filesystem::path Folder = [] {
        namespace fs = std::filesystem;
        const fs::path Base = access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string Templ = (Base / "relais-fuzz-XXXXXX").string();
        const char* Made = mkdtemp(Templ.data());
        if (!Made) std::abort();
        const fs::path Dir = Made;
        // Gone when the fuzzer ends, also after a crash report's exit.
        static struct Remover {
            fs::path Dir;
            ~Remover() {
                std::error_code Ec;
                fs::remove_all(Dir, Ec);
            }
        } Remove{Dir};
        return Dir;
    }();
    return Folder;
}

// A property every input must keep; a failure is a crash the fuzzer reports.
inline void CrashUnless(bool Holds) {
    if (!Holds) std::abort();
}

inline void WriteFile(const std::filesystem::path& File, const uint8_t* Data, size_t Size) {
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data), std::streamsize(Size));
}

inline std::string ReadFile(const std::filesystem::path& File) {
    std::ifstream In(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}
