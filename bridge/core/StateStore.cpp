/*
 * Finds the state folder, writes files by temporary-and-rename, and keeps relays.json in step with
 * the hub. TRelayStateSaver gets changes from a hub subscription; the callback only records a
 * card's relays in FRelays and sets FDirty under FLock. The thread in Run turns each dirty
 * snapshot into one write. The destructor unsubscribes before stopping the thread, and Run writes
 * a pending change before it honours FStop.
 */
#include "StateStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "Log.h"

namespace {

std::string Env(const char* Name) {
    const char* Value = std::getenv(Name);
    return Value ? Value : "";
}

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What + ": " + std::strerror(errno)); }

}  // namespace

std::string StateFolder(const std::string& Given) {
    std::string Folder = Given;
    // STATE_DIRECTORY may list several folders separated by ':'; only the first is used.
    if (Folder.empty()) Folder = Env("STATE_DIRECTORY").substr(0, Env("STATE_DIRECTORY").find(':'));
    if (Folder.empty() && !Env("XDG_STATE_HOME").empty()) Folder = Env("XDG_STATE_HOME") + "/rs232-relais";
    if (Folder.empty() && !Env("HOME").empty()) Folder = Env("HOME") + "/.local/state/rs232-relais";
    if (Folder.empty()) throw std::runtime_error("--state-dir: no folder (neither STATE_DIRECTORY nor HOME is set)");
    std::error_code Error;
    std::filesystem::create_directories(Folder, Error);
    if (Error) throw std::runtime_error("--state-dir " + Folder + ": " + Error.message());
    if (::access(Folder.c_str(), W_OK | X_OK) != 0) Fail("--state-dir " + Folder);
    return Folder;
}

void WriteFileAtomically(const std::string& Path, const std::string& Text) {
    const std::string Temporary = Path + ".new";
    const int Fd = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (Fd < 0) Fail(Temporary);
    size_t Done = 0;
    while (Done < Text.size()) {
        const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) {
            const int Saved = errno;
            ::close(Fd);
            errno = Saved;
            Fail(Temporary);
        }
        Done += size_t(N);
    }
    // The data on disk before the name points at it.
    if (::fsync(Fd) != 0 || ::close(Fd) != 0) Fail(Temporary);
    // The temporary lies beside Path, on the same file system, so rename replaces Path in one
    // step.
    if (::rename(Temporary.c_str(), Path.c_str()) != 0) Fail(Path);
    const std::string Folder = std::filesystem::path(Path).parent_path().string();
    // The folder is synced so that the rename itself survives power loss; a failure to open it is
    // ignored.
    const int Dir = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Dir >= 0) {
        ::fsync(Dir);
        ::close(Dir);
    }
}

std::string ReadWholeFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

std::map<std::string, TRelaysOn> LoadRelayStates(const std::string& Folder) {
    std::map<std::string, TRelaysOn> States;
    const std::string Text = ReadWholeFile(Folder + "/relays.json");
    if (Text.empty()) return States;
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // is logged as damaged.
    const auto Doc = nlohmann::json::parse(Text, nullptr, false);
    if (!Doc.is_object()) {
        LogWarning(Folder + "/relays.json is damaged; every relay is taken as off");
        return States;
    }
    for (const auto& [Id, Relays] : Doc.items()) {
        // Entries of the wrong shape are skipped silently, and a non-boolean element counts as
        // off.
        if (!Relays.is_array() || Relays.size() != RelayCount) continue;
        TRelaysOn On{};
        for (size_t I = 0; I < RelayCount; ++I) On[I] = Relays[I].is_boolean() && Relays[I].get<bool>();
        States[Id] = On;
    }
    return States;
}

TRelayStateSaver::TRelayStateSaver(TCardHub& Hub, std::string Folder)
    : FHub(Hub), FFile(std::move(Folder) + "/relays.json") {
    FSubscription = FHub.Subscribe([this](const TCardEvent& Event) {
        if (Event.Kind != TCardEvent::TKind::Relays) return;
        TRelaysOn On{};
        for (const TRelayState& Relay : Event.State.Relays)
            if (Relay.N >= 1 && Relay.N <= RelayCount) On[size_t(Relay.N - 1)] = Relay.On;
        std::lock_guard Lock(FLock);
        FRelays[Event.CardId] = On;
        FDirty = true;
        FChanged.notify_one();
    });
    // After the subscription: a change in between is not lost.
    {
        std::lock_guard Lock(FLock);
        // emplace leaves alone the entries the subscription has already written, so a change newer
        // than Cards()'s snapshot is not overwritten.
        for (const TCardState& Card : FHub.Cards()) {
            TRelaysOn On{};
            for (const TRelayState& Relay : Card.Relays) On[size_t(Relay.N - 1)] = Relay.On;
            FRelays.emplace(Card.Id, On);
        }
        FDirty = true;
    }
    FThread = std::thread([this] { Run(); });
}

TRelayStateSaver::~TRelayStateSaver() {
    // Unsubscribing first stops callbacks that would touch this object while it is torn down.
    FHub.Unsubscribe(FSubscription);
    {
        std::lock_guard Lock(FLock);
        FStop = true;
    }
    FChanged.notify_one();
    FThread.join();
}

void TRelayStateSaver::Run() {
    std::unique_lock Lock(FLock);
    for (;;) {
        FChanged.wait(Lock, [this] { return FDirty || FStop; });
        if (FDirty) {
            nlohmann::json Doc = nlohmann::json::object();
            // Each entry becomes a JSON array of RelayCount booleans, the shape LoadRelayStates
            // reads back.
            for (const auto& [Id, On] : FRelays) Doc[Id] = On;
            // FDirty is cleared before unlocking. A change made during the write sets it again and
            // brings another write, and several such changes merge into one.
            FDirty = false;
            Lock.unlock();
            try {
                WriteFileAtomically(FFile, Doc.dump() + "\n");
            } catch (const std::exception& E) {
                LogError(std::string("cannot save the relays' state: ") + E.what());
            }
            Lock.lock();
            continue;
        }
        // FDirty is checked first, so a change made before the stop is still written.
        if (FStop) return;
    }
}
