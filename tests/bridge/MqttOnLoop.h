// The MQTT side as the bridge runs it, on a poll loop, here turning on a
// thread of the test's own (the bridge's is its main thread): the side is
// made, asked and destroyed on that thread, the test waits for each call.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "Mqtt.h"
#include "PollLoop.h"

class TMqttOnLoop final : public TMqttSide {
    // Call on the loop's thread; its result or exception comes back here.
    template <class TCall>
    auto OnLoop(TCall Call) {
        std::packaged_task<decltype(Call())()> Task(std::move(Call));
        auto Result = Task.get_future();
        FLoop.Post([&Task] { Task(); });
        return Result.get();
    }

public:
    // Throws what StartMqtt throws.
    TMqttOnLoop(TCardHub& Hub, const TMqttOptions& Options) : FThread([this] { FLoop.Run(); }) {
        try {
            FSide = OnLoop([&] { return StartMqtt(Hub, FLoop, Options); });
        } catch (...) {
            StopLoop();
            throw;
        }
    }
    ~TMqttOnLoop() override {
        OnLoop([this] { FSide.reset(); });
        StopLoop();
    }

    bool Connected() const override { return FSide->Connected(); }
    void Reload() override {
        OnLoop([this] { FSide->Reload(); });
    }

private:
    void StopLoop() {
        FLoop.Stop();
        FThread.join();
    }

    TPollLoop FLoop;
    std::unique_ptr<TMqttSide> FSide;
    std::thread FThread;  // last: it turns the loop once everything is there
};

// StartMqtt on a loop of its own.
inline std::unique_ptr<TMqttSide> StartMqttOnLoop(TCardHub& Hub, const TMqttOptions& Options) {
    return std::make_unique<TMqttOnLoop>(Hub, Options);
}
