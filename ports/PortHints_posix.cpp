/*
 * Explains serial port failures to the user in German: PortHint opens with the port, its device
 * and the link target, then picks advice by the system error code. Advice for a missing or wrong
 * device adds the current device list and the Init.txt line or environment variable to change;
 * permission and busy errors look at the node's owner, group and rights, the user's groups, and
 * the processes holding the device.
 */
#include "PortHints.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// Wraps the text in German low and high quotation marks.
std::string Quoted(const std::string& Text) { return "\u201E" + Text + "\u201C"; }

// "COM1".."COM4"; empty for a device named directly.
std::string LabelOf(const TPortMapping& Port) { return Port.Number > 0 ? PortLabelOf(Port.Number) : std::string(); }

// A device named directly (Number 0) never counts as set by the environment, whatever its Source.
bool FromEnvironment(const TPortMapping& Port) { return Port.Number > 0 && Port.Source == TMappingSource::Environment; }

std::string Intro(const TPortMapping& Port) {
    const std::string& Device = Port.Device;
    const std::string PortLabel = LabelOf(Port);
    std::string Text = PortLabel.empty() ? "Gerät " + Device : PortLabel + " ist das Gerät " + Device;
    const std::string Real = RealPathOf(Device);
    // The resolved path is added only when it differs from the device, e.g. for a by-id link.
    if (Real != Device) Text += " (\u2192 " + Real + ")";
    if (FromEnvironment(Port)) Text += ", festgelegt durch die Umgebungsvariable " + PortLabel;
    return Text + ".\n";
}

// Where to put a device: the line for Init.txt, or the variable that
// overrides it.
std::string WhereToChoose(const TPortMapping& Port, const TSystemPaths& System) {
    const std::string PortLabel = LabelOf(Port);
    // A device named directly gets no suggestion, since no COMn line chose it.
    if (PortLabel.empty()) return {};
    if (FromEnvironment(Port))
        return "Die Umgebungsvariable " + PortLabel + " geht Init.txt vor: ändern oder leeren Sie sie.\n";
    const std::vector<TSerialDevice> Present = ListSerialDevices(System);
    // The first device listed serves as the sample value; with none present a placeholder by-id
    // path is shown.
    const std::string Example = Present.empty() ? "/dev/serial/by-id/<Name>" : Present.front().Name;
    return "In Init.txt wählt diese Zeile das Gerät:\n    " + PortLabel + "=" + Example + "\n";
}

std::string Choices(const TPortMapping& Port, const TSystemPaths& System) {
    return "Serielle Geräte jetzt:\n" + DeviceListText("    ", System) + WhereToChoose(Port, System);
}

std::string GroupName(gid_t Gid) {
    // Falls back to the numeric id when there is no group entry; UserName does the same for the
    // owner.
    if (const group* G = ::getgrgid(Gid)) return G->gr_name;
    return std::to_string(Gid);
}

std::string UserName(uid_t Uid) {
    if (const passwd* U = ::getpwuid(Uid)) return U->pw_name;
    return std::to_string(Uid);
}

// Only this running session counts: the effective group and the supplementary groups from
// getgroups.
bool SessionHasGroup(gid_t Gid) {
    if (::getegid() == Gid) return true;
    const int Count = ::getgroups(0, nullptr);
    // getgroups(0, nullptr) gives the count; a negative count, or a second call returning another
    // count, leaves the group unfound.
    std::vector<gid_t> Groups(size_t(std::max(Count, 0)));
    if (Count > 0 && ::getgroups(Count, Groups.data()) == Count)
        for (gid_t G : Groups)
            if (G == Gid) return true;
    return false;
}

// The groups the user is given at the next login.
bool UserHasGroup(gid_t Gid) {
    const passwd* User = ::getpwuid(::geteuid());
    if (!User) return false;
    // When 64 entries are too few, getgrouplist returns -1 and sets Count to the number needed;
    // the vector grows to that and the call is repeated once.
    int Count = 64;
    std::vector<gid_t> Groups{std::vector<gid_t>(size_t(Count))};
    if (::getgrouplist(User->pw_name, User->pw_gid, Groups.data(), &Count) < 0) {
        Groups.resize(size_t(Count));
        if (::getgrouplist(User->pw_name, User->pw_gid, Groups.data(), &Count) < 0) return false;
    }
    for (int I = 0; I < Count; ++I)
        if (Groups[size_t(I)] == Gid) return true;
    return false;
}

std::string NoPermission(const std::string& Device) {
    struct stat S {};
    // When stat fails, no owner or group can be named, so only the bare message is given.
    if (::stat(Device.c_str(), &S) != 0) return "Keine Berechtigung für das Gerät.\n";
    const std::string Group = GroupName(S.st_gid);
    std::string Text = "Keine Berechtigung: das Gerät gehört dem Benutzer " + Quoted(UserName(S.st_uid)) +
                       " und der Gruppe " + Quoted(Group) + ".\n";
    // Joining a group helps only when the group may read and write.
    if (S.st_gid == 0 || (S.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return Text +
               "Die Gruppe darf das Gerät nicht lesen und beschreiben; Zugang gibt nur der Administrator "
               "(zum Beispiel mit einer udev-Regel).\n";
    // The session already has the group, so missing group rights are not what blocks access.
    if (SessionHasGroup(S.st_gid))
        return Text +
               "Sie gehören der Gruppe an; ein anderer Schutz (etwa ein Sicherheitsmodul) verweigert den "
               "Zugriff.\n";
    // The account has the group but this session predates it, so only a new login applies it.
    if (UserHasGroup(S.st_gid))
        return Text +
               "Sie gehören der Gruppe schon an, diese Sitzung aber noch nicht: melden Sie sich ab und wieder "
               "an.\n";
    return Text + "Treten Sie der Gruppe bei:\n    sudo usermod -aG " + Group +
           " $USER\nDanach ab- und wieder anmelden: die Gruppe gilt erst nach einer neuen Anmeldung.\n";
}

std::string Busy(const std::string& Device, const TSystemPaths& System) {
    const std::vector<TDeviceHolder> Holders = DeviceHolders(Device, System);
    if (Holders.empty())
        return "Das Gerät ist belegt. Welches Programm es hält, ist nicht zu sehen (die Prozesse anderer "
               "Benutzer zeigt das System nur dem Administrator).\nBeenden Sie das andere Programm und "
               "versuchen Sie es erneut.\n";
    std::string Text = "Das Gerät ist belegt von:\n";
    // A holder with this process's PID is named as this program itself rather than by its process
    // name.
    for (const TDeviceHolder& H : Holders)
        Text += "    " + (H.Pid == ::getpid() ? std::string("diesem Programm selbst") : H.Name) + " (PID " +
                std::to_string(H.Pid) + ")\n";
    return Text + "Beenden Sie das andere Programm und versuchen Sie es erneut.\n";
}

// Each known error code gives one paragraph; any other code gives empty advice, so PortHint shows
// only the introduction.
std::string What(const TPortMapping& Port, int ErrorCode, const TSystemPaths& System) {
    const std::string& Device = Port.Device;
    switch (ErrorCode) {
        case ENOENT:
            return "Dieses Gerät gibt es nicht: ist der Adapter eingesteckt?\n" + Choices(Port, System);
        case EACCES:
            return NoPermission(Device);
        case EBUSY:
            return Busy(Device, System);
        // On a /dev/ttyS path an extra line says that for a built-in port this error usually means
        // the port does not exist.
        case EIO:
            return std::string(
                       "Die Verbindung zum Gerät ist abgerissen: meist wurde der Adapter abgezogen. "
                       "Stecken Sie ihn wieder ein; sobald das Gerät wieder da ist, öffnet das "
                       "Programm es neu.\n") +
                   (Device.rfind("/dev/ttyS", 0) == 0
                        ? "Beim Öffnen einer eingebauten Schnittstelle heißt dieser Fehler meist, dass es sie "
                          "nicht gibt.\n"
                        : "");
        case EBADF:
            return "Der Port ist nicht offen, weil sein letztes Öffnen fehlgeschlagen ist (siehe die Meldung "
                   "davor). Wechseln Sie zu einem anderen Fenster des Programms und zurück, dann wird er neu "
                   "geöffnet.\n";
        case ENOTTY:
            return "Das ist kein serielles Gerät (zum Beispiel eine gewöhnliche Datei).\n" + Choices(Port, System);
        case EISDIR:
            return "Das ist ein Ordner, kein serielles Gerät.\n" + Choices(Port, System);
        case ENOTDIR:
            return "Ein Teil des Pfads ist kein Ordner.\n" + Choices(Port, System);
        // ENXIO and ENODEV share advice: the node exists but no device answers behind it.
        case ENXIO:
        case ENODEV:
            return "Die Gerätedatei ist da, aber kein Gerät dahinter (Adapter abgezogen oder Treiber fehlt).\n" +
                   Choices(Port, System);
        case EINVAL:
            return "Der Treiber des Geräts lehnt die Leitungseinstellungen ab.\n";
        case ETIMEDOUT:
            return "Ein Befehl ging nicht rechtzeitig hinaus (1000 ms je Byte und 1500 ms): die Leitung wird "
                   "angehalten (Handshake oder XOFF), oder die Karte nimmt nichts an. Prüfen Sie Kabel und "
                   "Stromversorgung der Karte.\n";
        default:
            return {};
    }
}

}  // namespace

std::string PortHint(const TPortMapping& Port, int ErrorCode, const TSystemPaths& System) {
    // An empty device gets no text at all, not even the introduction.
    if (Port.Device.empty()) return {};
    std::string Text = Intro(Port) + What(Port, ErrorCode, System);
    // One trailing newline is dropped, so the caller decides how the hint ends; inner line breaks
    // stay.
    if (!Text.empty() && Text.back() == '\n') Text.pop_back();
    return Text;
}

std::string DeviceListText(const std::string& Indent, const TSystemPaths& System) {
    const std::vector<TSerialDevice> Devices = ListSerialDevices(System);
    // An empty list still yields one indented line, so a heading placed above it never stands
    // alone.
    if (Devices.empty()) return Indent + "keines zu sehen\n";
    std::string Text;
    for (const TSerialDevice& D : Devices) {
        Text += Indent + D.Name;
        // The target follows an arrow only for a name that differs from it, e.g. a by-id link.
        if (D.RealPath != D.Name) Text += " \u2192 " + D.RealPath;
        if (!D.Driver.empty()) Text += ", Treiber " + D.Driver;
        Text += D.Accessible ? ", Zugriff erlaubt\n" : ", kein Zugriff\n";
    }
    return Text;
}
