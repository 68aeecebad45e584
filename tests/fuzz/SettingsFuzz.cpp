// The settings store's load/save round trip on any file: the lines read from
// a file are those of its bytes; what a save writes reads back into the same
// lines and saves again to the same bytes. The first byte picks edits made
// between load and save, so keys, values and deletions are exercised too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "SettingsStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Bytes(reinterpret_cast<const char*>(Data), Size);
    const auto File = FuzzFolder() / "Init.txt";
    WriteFile(File, Data, Size);

    TSettingsList Loaded;
    Loaded.LoadFile(File.string());
    TSettingsList FromBytes;
    FromBytes.SetText(Bytes);
    CrashUnless(Loaded.Lines() == FromBytes.Lines());

    // Edits: each line of the input, read as Key=Value, is put (an empty
    // value deletes), when the first byte's low bit says so.
    if (Size > 0 && (Data[0] & 1)) {
        for (const std::string& Line : FromBytes.Lines()) {
            const size_t Eq = Line.find('=');
            const std::string Key = Line.substr(0, Eq);
            const std::string Value = Eq == std::string::npos ? "" : Line.substr(Eq + 1);
            Loaded.PutValue(Key, Value);
            if (!Value.empty()) CrashUnless(Loaded.ValueOf(Key) == Value);
        }
    }

    try {
        Loaded.SaveFile(File.string());
    } catch (const EFCreateError&) {
        // Refused (a first line that now looks like a byte-order mark, more
        // behind a NUL than is kept): the file stays as it was.
        CrashUnless(ReadFile(File) == Bytes);
        return 0;
    }
    const std::string Saved = ReadFile(File);
    CrashUnless(Saved == Loaded.Text());
    TSettingsList Again;
    Again.LoadFile(File.string());
    CrashUnless(Again.Lines() == Loaded.Lines());
    Again.SaveFile(File.string());
    CrashUnless(ReadFile(File) == Saved);
    return 0;
}
