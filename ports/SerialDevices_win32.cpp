// The serial ports present on Windows: the registry's list of the ports the
// drivers have made (HARDWARE\DEVICEMAP\SERIALCOMM), read without opening
// any port. Who holds a port is not shown to ordinary programs.
#include <algorithm>

#include "SerialDevices.h"
#include "SystemCalls.h"

#include <windows.h>

namespace {

// "COM3" before "COM10".
bool ComOrder(const TSerialDevice& A, const TSerialDevice& B) {
    if (A.Name.size() != B.Name.size()) return A.Name.size() < B.Name.size();
    return A.Name < B.Name;
}

}  // namespace

std::vector<TSerialDevice> ListSerialDevices(const TSystemPaths&) {
    std::vector<TSerialDevice> Devices;
    HKEY Key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &Key) != ERROR_SUCCESS)
        return Devices;
    for (DWORD Index = 0;; ++Index) {
        // The value's name is the driver's device (\Device\Serial0,
        // \Device\VCP0), its data the COM name.
        wchar_t Name[256];
        DWORD NameLength = 256;
        wchar_t Data[64];
        DWORD DataSize = sizeof Data;
        DWORD Type = 0;
        const LONG R =
            ::RegEnumValueW(Key, Index, Name, &NameLength, nullptr, &Type, reinterpret_cast<BYTE*>(Data), &DataSize);
        if (R == ERROR_NO_MORE_ITEMS) break;
        if (R != ERROR_SUCCESS || Type != REG_SZ) continue;
        std::wstring Com(Data, DataSize / sizeof(wchar_t));
        while (!Com.empty() && Com.back() == L'\0') Com.pop_back();
        if (Com.empty()) continue;
        std::string Driver = Utf8Of(std::wstring(Name, NameLength));
        if (Driver.starts_with("\\Device\\")) Driver.erase(0, 8);
        const std::string Port = Utf8Of(Com);
        Devices.push_back({Port, "\\\\.\\" + Port, Driver, true});
    }
    ::RegCloseKey(Key);
    std::sort(Devices.begin(), Devices.end(), ComOrder);
    return Devices;
}

std::vector<TDeviceHolder> DeviceHolders(const std::string&, const TSystemPaths&) { return {}; }

std::string RealPathOf(const std::string& Device) { return Device; }
