// What a failure of a serial port means on Windows. The codes are
// GetLastError's, which the serial component hands on.
#include "PortHints.h"

#include <vector>

namespace {

// A port number of 0 or less has no COMn label, so the texts then name the device alone.
std::string LabelOf(const TPortMapping& Port) { return Port.Number > 0 ? PortLabelOf(Port.Number) : std::string(); }

bool FromEnvironment(const TPortMapping& Port) { return Port.Number > 0 && Port.Source == TMappingSource::Environment; }

std::string Intro(const TPortMapping& Port) {
    const std::string PortLabel = LabelOf(Port);
    // Example: Number 2, Device \\.\COM7, set by the variable, gives "COM2 ist das Gerät \\.\COM7,
    // festgelegt durch die Umgebungsvariable COM2."; Number 0 gives "Gerät <device>.".
    std::string Text = PortLabel.empty() ? "Gerät " + Port.Device : PortLabel + " ist das Gerät " + Port.Device;
    if (FromEnvironment(Port)) Text += ", festgelegt durch die Umgebungsvariable " + PortLabel;
    return Text + ".\n";
}

std::string WhereToChoose(const TPortMapping& Port, const TSystemPaths& System) {
    const std::string PortLabel = LabelOf(Port);
    // A device named directly has no COMn line to point at, so no advice follows the device list.
    if (PortLabel.empty()) return {};
    if (FromEnvironment(Port))
        return "Die Umgebungsvariable " + PortLabel + " geht Init.txt vor: ändern oder leeren Sie sie.\n";
    const std::vector<TSerialDevice> Present = ListSerialDevices(System);
    // The first port the list shows serves as the example value; with none listed, COM5 is shown.
    const std::string Example = Present.empty() ? "COM5" : Present.front().Name;
    return "In Init.txt wählt diese Zeile die Schnittstelle:\n    " + PortLabel + "=" + Example + "\n";
}

std::string Choices(const TPortMapping& Port, const TSystemPaths& System) {
    return "Serielle Geräte jetzt:\n" + DeviceListText("    ", System) + WhereToChoose(Port, System);
}

std::string What(const TPortMapping& Port, int ErrorCode, const TSystemPaths& System) {
    // Each case turns a GetLastError code into an explanation; codes that point at a missing or
    // wrong port also list the ports present and where to choose another, while the busy,
    // unplugged and timeout cases do not.
    switch (ErrorCode) {
        case 2:  // ERROR_FILE_NOT_FOUND
        case 3:  // ERROR_PATH_NOT_FOUND
            return "Diese Schnittstelle gibt es nicht: ist der Adapter eingesteckt?\n" + Choices(Port, System);
        case 5:  // ERROR_ACCESS_DENIED: a com port has one opener at a time
            return "Die Schnittstelle ist belegt: ein anderes Programm hat sie geöffnet. Beenden Sie es und "
                   "versuchen Sie es erneut.\n";
        case 6:  // ERROR_INVALID_HANDLE
            return "Der Port ist nicht offen, weil sein letztes Öffnen fehlgeschlagen ist (siehe die Meldung "
                   "davor). Wechseln Sie zu einem anderen Fenster des Programms und zurück, dann wird er neu "
                   "geöffnet.\n";
        case 22:    // ERROR_BAD_COMMAND
        case 31:    // ERROR_GEN_FAILURE
        case 1167:  // ERROR_DEVICE_NOT_CONNECTED
            return "Die Verbindung zur Schnittstelle ist abgerissen: meist wurde der Adapter abgezogen. Stecken Sie "
                   "ihn wieder ein.\n";
        case 1:   // ERROR_INVALID_FUNCTION
        case 87:  // ERROR_INVALID_PARAMETER
            return "Der Treiber der Schnittstelle lehnt die Leitungseinstellungen ab, oder das ist keine serielle "
                   "Schnittstelle.\n" +
                   Choices(Port, System);
        case 1460:  // ERROR_TIMEOUT
            return "Ein Befehl ging nicht rechtzeitig hinaus (1000 ms je Byte und 1500 ms): die Leitung wird "
                   "angehalten (Handshake oder XOFF), oder die Karte nimmt nichts an. Prüfen Sie Kabel und "
                   "Stromversorgung der Karte.\n";
        default:
            // An unknown code adds nothing, so PortHint then gives only the intro line.
            return {};
    }
}

}  // namespace

std::string PortHint(const TPortMapping& Port, int ErrorCode, const TSystemPaths& System) {
    // Without a device there is nothing to describe and the hint is empty, whatever the code.
    if (Port.Device.empty()) return {};
    std::string Text = Intro(Port) + What(Port, ErrorCode, System);
    // Every part ends in a newline; only the last one is dropped, so the caller gets lines without
    // a trailing break.
    if (!Text.empty() && Text.back() == '\n') Text.pop_back();
    return Text;
}

std::string DeviceListText(const std::string& Indent, const TSystemPaths& System) {
    const std::vector<TSerialDevice> Devices = ListSerialDevices(System);
    // An empty list still yields one indented line, so the text under the heading in Choices is
    // never blank.
    if (Devices.empty()) return Indent + "keines zu sehen\n";
    std::string Text;
    for (const TSerialDevice& D : Devices) {
        Text += Indent + D.Name;
        // Example with an indent of four spaces: "    COM3, Treiber Serial0"; a device without a
        // driver shows its name alone.
        if (!D.Driver.empty()) Text += ", Treiber " + D.Driver;
        Text += "\n";
    }
    return Text;
}
