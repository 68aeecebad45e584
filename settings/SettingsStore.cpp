#include "SettingsStore.h"
#include "FileAccess.h"
#include "FileReplace.h"
#include "SystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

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

// Splits text into lines as it arrives, in pieces of any size: a line ends
// at CR, LF or CR LF (after the text, one CR is skipped, then one LF).
class TLineSplitter {
public:
    explicit TLineSplitter(std::vector<std::string>& ALines) : Lines(ALines) { Lines.clear(); }
    void Feed(const char* Bytes, size_t Count) {
        for (size_t I = 0; I < Count; ++I) {
            const char C = Bytes[I];
            if (AfterCr && C == '\n') {
                AfterCr = false;
                continue;
            }
            AfterCr = false;
            if (C == '\r' || C == '\n') {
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
};

}  // namespace

// A file's bytes as the store's lines, its encoding and the bytes after the
// end of its text, in pieces of any size. The text ends at the first NUL
// (U+0000 in UTF-16) or, in UTF-16, before an odd last byte; from there on
// the bytes are kept as they are, up to TSettingsList::TailLimit, for the
// save to put back.
class TTextReader {
public:
    explicit TTextReader(std::vector<std::string>& Lines) : Split(Lines) {}

    // How many more bytes the reader can use: none once the kept tail has
    // run over its limit, so a huge file of zeros is not read on.
    size_t Wanted() const {
        if (TailCut) return 0;
        if (InTail) return TSettingsList::TailLimit + 1 - Tail.size();
        return SIZE_MAX;
    }

    void Feed(const char* Bytes, size_t Count) {
        if (Decided) return FeedText(Bytes, Count);
        Start.append(Bytes, Count);
        if (Start.size() >= 3) Decide();
    }

    void Finish() {
        if (!Decided) Decide();
        if (Utf16 && !InTail) {
            std::string Text;
            Tail = Utf16->Finish(Text);
            Split.Feed(Text.data(), Text.size());
        }
        Split.Finish();
    }

    TFileEncoding Encoding = TFileEncoding::Bytes;
    std::string Tail;
    bool TailCut = false;

private:
    void Decide() {
        Decided = true;
        size_t Mark = 0;
        Encoding = EncodingOfMark(Start, Mark);
        if (Encoding == TFileEncoding::Utf16Le || Encoding == TFileEncoding::Utf16Be)
            Utf16.emplace(Encoding == TFileEncoding::Utf16Be);
        const std::string Rest = Start.substr(Mark);
        Start.clear();
        FeedText(Rest.data(), Rest.size());
    }

    void FeedText(const char* Bytes, size_t Count) {
        if (InTail) return KeepTail(Bytes, Count);
        size_t Took = 0;
        if (Utf16) {
            std::string Text;
            Took = Utf16->Feed(Bytes, Count, Text);
            if (Took < Count) {
                InTail = true;
                Tail = Utf16->Finish(Text);  // the NUL's first byte
            }
            Split.Feed(Text.data(), Text.size());
        } else {
            const void* Nul = std::memchr(Bytes, 0, Count);
            Took = Nul ? size_t(static_cast<const char*>(Nul) - Bytes) : Count;
            Split.Feed(Bytes, Took);
            InTail = Nul != nullptr;
        }
        if (InTail) KeepTail(Bytes + Took, Count - Took);
    }

    void KeepTail(const char* Bytes, size_t Count) {
        const size_t Room = TSettingsList::TailLimit - std::min(Tail.size(), TSettingsList::TailLimit);
        Tail.append(Bytes, std::min(Count, Room));
        if (Count > Room) TailCut = true;
    }

    TLineSplitter Split;
    bool Decided = false;
    std::string Start;
    std::optional<TUtf16Decoder> Utf16;
    bool InTail = false;
};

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

void TSettingsList::Take(std::vector<std::string>&& Lines, TTextReader& Reader) {
    FLines = std::move(Lines);
    FEncoding = Reader.Encoding;
    FTail = std::move(Reader.Tail);
    FTailCut = Reader.TailCut;
}

void TSettingsList::SetText(const std::string& Bytes) {
    std::vector<std::string> Lines;
    TTextReader Reader(Lines);
    Reader.Feed(Bytes.data(), std::min(Bytes.size(), Reader.Wanted()));
    Reader.Finish();
    Take(std::move(Lines), Reader);
}

std::string TSettingsList::Text() const {
    std::string Out;
    for (const std::string& Line : FLines) {
        Out += Line;
        Out += "\r\n";
    }
    if (FEncoding == TFileEncoding::Utf16Le || FEncoding == TFileEncoding::Utf16Be)
        Out = EncodeUtf16(Out, FEncoding == TFileEncoding::Utf16Be);
    return MarkOf(FEncoding) + Out + FTail;
}

// Read in chunks and split as it comes, so only the text before the first
// NUL and a bounded tail are ever held: a huge file of zeros costs a chunk.
bool TSettingsList::LoadIfReadable(const std::string& FileName) {
    TFd F = OpenForReading(FileName);
    if (F.Get() < 0) return false;
    std::vector<std::string> Lines;
    TTextReader Reader(Lines);
    std::vector<char> Chunk(LoadChunkSize);
    while (Reader.Wanted() > 0) {
        const ssize_t N = SafeRead(F.Get(), Chunk.data(), std::min(Chunk.size(), Reader.Wanted()));
        if (N < 0) throw EFOpenError("Datei " + FileName + " kann nicht geöffnet werden");
        if (N == 0) break;
        Reader.Feed(Chunk.data(), size_t(N));
    }
    Reader.Finish();
    Take(std::move(Lines), Reader);
    return true;
}

void TSettingsList::LoadFile(const std::string& FileName) {
    if (!LoadIfReadable(FileName)) throw EFOpenError("Datei " + FileName + " kann nicht geöffnet werden");
}

void TSettingsList::SaveFile(const std::string& FileName) const {
    const std::string Bytes = Text();
    // What followed the text was not all read: a save would lose it. A file
    // without a mark whose first line (after an edit) begins with the bytes
    // of one would read back as another encoding.
    size_t Mark = 0;
    if (FTailCut || (FEncoding == TFileEncoding::Bytes && EncodingOfMark(Bytes, Mark) != TFileEncoding::Bytes))
        throw EFCreateError("Datei " + FileName + " kann nicht erstellt werden");
    ReplaceFileContents(FileName, Bytes);
}

bool FileReadable(const std::string& FileName) { return OpenForReading(FileName).Get() >= 0; }

TSettingsList BuiltInSettings() {
    TSettingsList Settings;
    for (const char* Key : {"Relais1", "Relais2", "Relais3", "Relais4", "Relais5"}) Settings.PutValue(Key, Key);
    Settings.PutValue("ComPort", "1");
    return Settings;
}
