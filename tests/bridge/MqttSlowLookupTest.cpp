// A broker given by name whose lookup does not finish (a name server that
// does not answer): the bridge's loop keeps turning meanwhile. This program's
// getaddrinfo stands in for that name server, for one name only; the tests
// are a program of their own so no other test meets it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Mqtt.h"
#include "MqttFakeHub.h"
#include "MqttOnLoop.h"
#include "MqttPeers.h"
#include "SimProcess.h"

namespace {

constexpr const char* SlowHost = "slow-lookup.test";

// The lookups of SlowHost wait here until Release() (a loop that waits for
// them gets them after 10 s, and the test fails rather than hangs), then go
// on as "localhost".
std::mutex LookupMutex;
std::condition_variable LookupChanged;
bool LookupsReleased = true;
int LookupsStarted = 0, LookupsDone = 0;

class TSlowLookups {
public:
    TSlowLookups() {
        std::lock_guard Lock(LookupMutex);
        LookupsReleased = false;
        LookupsStarted = LookupsDone = 0;
    }
    ~TSlowLookups() { Release(); }
    void Release() {
        std::lock_guard Lock(LookupMutex);
        LookupsReleased = true;
        LookupChanged.notify_all();
    }
    bool WaitForStarted(int Count) {
        std::unique_lock Lock(LookupMutex);
        return LookupChanged.wait_for(Lock, 10s, [&] { return LookupsStarted >= Count; });
    }
    int Started() {
        std::lock_guard Lock(LookupMutex);
        return LookupsStarted;
    }
    int Done() {
        std::lock_guard Lock(LookupMutex);
        return LookupsDone;
    }
};

}  // namespace

extern "C" int getaddrinfo(const char* Node, const char* Service, const addrinfo* Hints, addrinfo** Result) {
    using TGetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto Next = reinterpret_cast<TGetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (Node && std::strcmp(Node, SlowHost) == 0) {
        std::unique_lock Lock(LookupMutex);
        ++LookupsStarted;
        LookupChanged.notify_all();
        LookupChanged.wait_for(Lock, 10s, [] { return LookupsReleased; });
        ++LookupsDone;
        // The test broker's own address: "localhost" may name ::1 first,
        // where it does not listen.
        Node = "127.0.0.1";
    }
    return Next(Node, Service, Hints, Result);
}

namespace {

std::ptrdiff_t Threads() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
}

// While the lookup hangs the loop serves its calls (here a SIGHUP's reload
// with a new password); the connect after it takes the new password, and
// the lookup's thread is gone again.
TEST(MqttSlowLookup, TheLoopKeepsTurningAndANewPasswordWaitsForTheLookup) {
    TBroker Broker({{{"relais", "neu"}}, false});
    TMqttTempDir Dir;
    TFakeHub Hub({TFakeHub::Card("com1")});
    TMqttOptions Options;
    Options.Host = SlowHost;
    Options.Port = Broker.Port();
    Options.User = "relais";
    Options.PasswordFile = Dir.Write("password", "alt");
    std::thread([] {}).join();
    const auto Before = Threads();

    std::unique_ptr<TMqttSide> Side;
    TSlowLookups Lookups;  // released before the side goes
    Side = StartMqttOnLoop(Hub, Options);
    ASSERT_TRUE(Lookups.WaitForStarted(1));
    // Reload runs on the loop's thread and returns only once it has.
    Dir.Write("password", "neu");
    Side->Reload();
    Side->Reload();
    EXPECT_EQ(Lookups.Done(), 0);  // the loop did not wait for it
    EXPECT_FALSE(Side->Connected());
    EXPECT_EQ(Lookups.Started(), 1);  // never two at once

    Lookups.Release();
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); }, 10s)) << Broker.Log();
    EXPECT_EQ(Lookups.Started(), 2);  // the try with the old password was dropped
    EXPECT_EQ(Threads(), Before + 1);  // the test's loop thread alone
}

// A side stopped while its lookup hangs waits for it and is gone then.
TEST(MqttSlowLookup, AStopDuringTheLookupWaitsForIt) {
    TBroker Broker;
    TFakeHub Hub({TFakeHub::Card("com1")});
    TMqttOptions Options;
    Options.Host = SlowHost;
    Options.Port = Broker.Port();
    TSlowLookups Lookups;
    auto Side = StartMqttOnLoop(Hub, Options);
    ASSERT_TRUE(Lookups.WaitForStarted(1));
    std::thread Releaser([&] {
        std::this_thread::sleep_for(200ms);
        Lookups.Release();
    });
    Side.reset();
    Releaser.join();
    EXPECT_EQ(Hub.Listeners(), 0u);
}

}  // namespace
