#include "SettingsStore.h"
#include "FileReplace.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<TSettingsList> SettingsList;

namespace {

char FoldAscii(char C) { return (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C; }

bool SameKey(const std::string& Name, const std::string& Key) {
    if (Name.size() != Key.size()) return false;
    for (size_t I = 0; I < Name.size(); ++I)
        if (FoldAscii(Name[I]) != FoldAscii(Key[I])) return false;
    return true;
}

constexpr size_t LoadChunkSize = 64 * 1024;

// Splits bytes into lines as they arrive, in pieces of any size: a line ends
// at CR, LF or CR LF (after the text, one CR is skipped, then one LF), and a
// NUL ends the text.
class TLineSplitter {
public:
    explicit TLineSplitter(std::vector<std::string>& ALines) : Lines(ALines) { Lines.clear(); }
    void Feed(const char* Bytes, size_t Count) {
        for (size_t I = 0; I < Count && !AtNul; ++I) {
            const char C = Bytes[I];
            if (AfterCr && C == '\n') {
                AfterCr = false;
                continue;
            }
            AfterCr = false;
            if (C == '\0') {
                AtNul = true;
            } else if (C == '\r' || C == '\n') {
                EndLine();
                AfterCr = C == '\r';
            } else {
                Line.push_back(C);
            }
        }
    }
    // A last line without a terminator; a line that began has a byte.
    void Finish() {
        if (!Line.empty()) EndLine();
    }
    bool Ended() const { return AtNul; }

private:
    void EndLine() {
        // A long line grown by doubling gives back its spare half.
        if (Line.capacity() - Line.size() > 4096) Line.shrink_to_fit();
        Lines.push_back(std::move(Line));
        Line = std::string();
    }
    std::vector<std::string>& Lines;
    std::string Line;
    bool AfterCr = false;
    bool AtNul = false;
};

}  // namespace

int TSettingsList::KeyIndex(const std::string& Key) const {
    for (size_t I = 0; I < FLines.size(); ++I) {
        const std::string& Line = FLines[I];
        const size_t Eq = Line.find('=');
        if (Eq == std::string::npos) continue;
        if (SameKey(Line.substr(0, Eq), Key)) return int(I);
    }
    return -1;
}

std::string TSettingsList::ValueOf(const std::string& Key) const {
    const int I = KeyIndex(Key);
    if (I < 0) return {};
    const std::string& Line = FLines[size_t(I)];
    return Line.substr(Line.find('=') + 1);
}

void TSettingsList::PutValue(const std::string& Key, const std::string& Value) {
    int I = KeyIndex(Key);
    if (Value.empty()) {
        if (I >= 0) FLines.erase(FLines.begin() + I);
        return;
    }
    if (I < 0) {
        FLines.emplace_back();
        I = int(FLines.size()) - 1;
    }
    FLines[size_t(I)] = Key + "=" + Value;
}

void TSettingsList::SetText(const std::string& Bytes) {
    TLineSplitter Split(FLines);
    Split.Feed(Bytes.data(), Bytes.size());
    Split.Finish();
}

std::string TSettingsList::Text() const {
    std::string Out;
    for (const std::string& Line : FLines) {
        Out += Line;
        Out += "\r\n";
    }
    return Out;
}

// Read in chunks and split as it comes, so only the text before the first
// NUL is ever held: a huge file of zeros costs one chunk.
void TSettingsList::LoadFile(const std::string& FileName) {
    const std::string OpenError = "Datei " + FileName + " kann nicht geöffnet werden";
    const int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) throw EFOpenError(OpenError);
    std::vector<std::string> Lines;
    TLineSplitter Split(Lines);
    std::vector<char> Chunk(LoadChunkSize);
    bool Failed = false;
    while (!Split.Ended()) {
        const ssize_t N = ::read(Fd, Chunk.data(), Chunk.size());
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) Failed = true;  // a directory opens, but does not read
        if (N <= 0) break;
        Split.Feed(Chunk.data(), size_t(N));
    }
    ::close(Fd);
    if (Failed) throw EFOpenError(OpenError);
    Split.Finish();
    FLines = std::move(Lines);
}

void TSettingsList::SaveFile(const std::string& FileName) const { ReplaceFileContents(FileName, Text()); }

bool FileReadable(const std::string& FileName) {
    if (FileName.empty()) return false;
    // Only a regular file is opened: opening a device node may already act
    // on the device (a serial line raises its modem lines). O_NONBLOCK so
    // that a FIFO swapped in meanwhile cannot hang the start-up.
    struct stat Named {};
    if (::stat(FileName.c_str(), &Named) != 0 || !S_ISREG(Named.st_mode)) return false;
    const int Fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) return false;
    struct stat St {};
    const bool Regular = ::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode);
    ::close(Fd);
    return Regular;
}

TSettingsList BuiltInSettings() {
    TSettingsList Settings;
    for (const char* Key : {"Relais1", "Relais2", "Relais3", "Relais4", "Relais5"}) Settings.PutValue(Key, Key);
    Settings.PutValue("ComPort", "1");
    return Settings;
}
