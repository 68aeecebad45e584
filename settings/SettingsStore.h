// The settings store: the lines of "Init.txt" as bytes, name=value.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"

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

    // Replaces the lines with those of the file; reads no further than the
    // first NUL.
    void LoadFile(const std::string& FileName);
    // Writes every line followed by CR LF. Crash-safe: the old file stays
    // whole until the new text is on disk. See ReplaceFileContents for links,
    // special files and attributes.
    void SaveFile(const std::string& FileName) const;

    // Splits raw file bytes into lines (CR, LF, CR LF; NUL ends the text).
    void SetText(const std::string& Bytes);
    // The bytes SaveFile writes.
    std::string Text() const;

    const std::vector<std::string>& Lines() const { return FLines; }
    int Count() const { return int(FLines.size()); }

private:
    std::vector<std::string> FLines;
};

// The program's one store, created by LoadSettings.
extern std::unique_ptr<TSettingsList> SettingsList;

// What a run without a readable "Init.txt" starts from: the captions and the
// port that the control window shows before it has read any settings
// ("Relais1" to "Relais5", COM1), so every window shows and saves what the
// control window uses. Nothing is written until the user saves.
TSettingsList BuiltInSettings();

// True when FileName is not empty and names a file that can be opened for
// reading; leaves nothing open.
bool FileReadable(const std::string& FileName);
