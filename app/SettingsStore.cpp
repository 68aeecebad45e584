#include "SettingsStore.h"

#include <QFile>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<TSettingsList> SettingsList;

namespace {

std::string WithFileName(const char* Pattern, const std::string& FileName) {
    std::string Text = Pattern;
    Text.replace(Text.find("%s"), 2, FileName);
    return Text;
}

char FoldAscii(char C) {
    return (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C;
}

bool SameKey(const std::string& Name, const std::string& Key) {
    if (Name.size() != Key.size()) return false;
    for (size_t I = 0; I < Name.size(); ++I)
        if (FoldAscii(Name[I]) != FoldAscii(Key[I])) return false;
    return true;
}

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
    FLines.clear();
    size_t P = 0;
    const size_t End = Bytes.size();
    while (P < End && Bytes[P] != '\0') {
        const size_t Start = P;
        while (P < End && Bytes[P] != '\r' && Bytes[P] != '\n' && Bytes[P] != '\0') ++P;
        FLines.push_back(Bytes.substr(Start, P - Start));
        if (P < End && Bytes[P] == '\r') ++P;
        if (P < End && Bytes[P] == '\n') ++P;
    }
}

std::string TSettingsList::Text() const {
    std::string Out;
    for (const std::string& Line : FLines) {
        Out += Line;
        Out += "\r\n";
    }
    return Out;
}

void TSettingsList::LoadFile(const std::string& FileName) {
    QFile File(QFile::decodeName(FileName.c_str()));
    if (!File.open(QIODevice::ReadOnly))
        throw EFOpenError(WithFileName("Datei %s kann nicht geöffnet werden", FileName));
    const QByteArray Bytes = File.readAll();
    if (File.error() != QFileDevice::NoError)
        throw EFOpenError(WithFileName("Datei %s kann nicht geöffnet werden", FileName));
    SetText(Bytes.toStdString());
}

// The new text goes to a temporary file beside the target, reaches the disk,
// and only then replaces the target, so a full disk or a crash leaves the old
// file whole. QSaveFile also follows a symbolic link to the file it names and
// keeps the old file's permissions; where no temporary file can be made (a
// read-only directory holding a writable file) it rewrites the file in place.
void TSettingsList::SaveFile(const std::string& FileName) const {
    const std::string Bytes = Text();
    const QString Name = QFile::decodeName(FileName.c_str());
    QSaveFile File(Name);
    File.setDirectWriteFallback(true);
    // Unbuffered: with a buffer, a short write happens in commit()'s final
    // flush, whose failure QSaveFile does not report.
    if (FileName.empty() || !File.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw EFCreateError(WithFileName("Datei %s kann nicht erstellt werden", FileName));
    const qint64 Written = Bytes.empty() ? 0 : File.write(Bytes.data(), qint64(Bytes.size()));
    if (Written != qint64(Bytes.size())) {
        File.cancelWriting();
        throw EWriteError("Stream-Write-Fehler");
    }
    if (!File.commit()) {
        // Buffered bytes that could not be flushed are a short write; a
        // failed rename means the file could not be replaced.
        if (File.error() == QFileDevice::WriteError)
            throw EWriteError("Stream-Write-Fehler");
        throw EFCreateError(WithFileName("Datei %s kann nicht erstellt werden", FileName));
    }
}

bool FileReadable(const std::string& FileName) {
    if (FileName.empty()) return false;
    // O_NONBLOCK so that a FIFO of that name cannot hang the start-up.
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
