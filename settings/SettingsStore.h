// The settings store: the lines of "Init.txt" as bytes, name=value.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "TextEncoding.h"

class TTextReader;

// Failures: EFOpenError, EFCreateError, and EWriteError for a short write.

class TSettingsList {
public:
    // Position of the first line whose name part (the bytes before the first
    // "=") equals Key, ignoring ASCII letter case; -1 when there is none.
    int KeyIndex(const std::string& Key) const;
    // Everything after the first "=" of that line; empty when absent.
    std::string ValueOf(const std::string& Key) const;
    // Rewrites the first matching line as Key=Value in place, or appends it;
    // an empty Value deletes the first matching line.
    void PutValue(const std::string& Key, const std::string& Value);

    // Replaces the lines with those of the file when it opens as a regular
    // file that the owner of its folder could read too (FileAccess.h), and
    // tells whether it did; the file is opened once, non-blocking. A read
    // error after the open raises EFOpenError.
    bool LoadIfReadable(const std::string& FileName);
    // LoadIfReadable, and EFOpenError when it did not load.
    void LoadFile(const std::string& FileName);
    // Writes the text in the file's encoding: every line followed by CR LF,
    // then what followed the end of the text. Crash-safe: the old file stays
    // whole until the new text is on disk. See ReplaceFileContents for links,
    // special files and attributes. Refused with EFCreateError, the file
    // untouched, when more than TailLimit bytes followed the end of the text,
    // or when a file without a mark would begin with the bytes of one.
    void SaveFile(const std::string& FileName) const;

    // Splits raw file bytes into lines (CR, LF, CR LF). A byte-order mark
    // picks the encoding (TextEncoding.h). The text ends at the first NUL
    // (U+0000 in UTF-16, or an odd last byte there); what follows is kept
    // as it is, up to TailLimit bytes.
    void SetText(const std::string& Bytes);
    // The bytes SaveFile writes.
    std::string Text() const;

    // The encoding the file came in and is saved in.
    TFileEncoding Encoding() const { return FEncoding; }
    // True when the file carries a byte-order mark: its text is Unicode, so
    // any new text in it is UTF-8.
    bool Unicode() const { return FEncoding != TFileEncoding::Bytes; }

    static constexpr size_t TailLimit = 64 * 1024;

    const std::vector<std::string>& Lines() const { return FLines; }
    int Count() const { return int(FLines.size()); }

private:
    void Take(std::vector<std::string>&& Lines, TTextReader& Reader);
    std::vector<std::string> FLines;
    TFileEncoding FEncoding = TFileEncoding::Bytes;
    std::string FTail;  // from the end of the text on, as it was
    bool FTailCut = false;
};

// The program's one store, created by LoadSettings.
extern std::unique_ptr<TSettingsList> SettingsList;

// What a run without a readable "Init.txt" starts from: the captions and the
// port that the control window shows before it has read any settings
// ("Relais1" to "Relais5", COM1), so every window shows and saves what the
// control window uses. Nothing is written until the user saves.
TSettingsList BuiltInSettings();

// True when FileName is not empty and names a file that LoadIfReadable
// would load; leaves nothing open.
bool FileReadable(const std::string& FileName);
