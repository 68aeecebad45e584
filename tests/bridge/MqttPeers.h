// The other side of the bridge's MQTT tests: a real mosquitto broker on a
// free loopback port, started and stopped by the test, and its command-line
// clients as subscriber and publisher.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A temporary folder removed with everything in it.
class TMqttTempDir {
public:
    TMqttTempDir();
    ~TMqttTempDir();
    const std::string& Path() const { return FPath; }
    // Writes a file with the given mode; gives its path.
    std::string Write(const std::string& Name, const std::string& Text, int Mode = 0600) const;

private:
    std::string FPath;
};

struct TBrokerSetup {
    // user -> password; empty: anonymous clients welcome.
    std::vector<std::pair<std::string, std::string>> Users;
    // Listens with TLS, with a certificate for 127.0.0.1 made by a CA of its own.
    bool Tls = false;
};

class TBroker {
public:
    explicit TBroker(TBrokerSetup Setup = {});
    ~TBroker();
    TBroker(const TBroker&) = delete;
    TBroker& operator=(const TBroker&) = delete;

    int Port() const { return FPort; }
    bool Tls() const { return FSetup.Tls; }
    // With Tls: the CA file that verifies the broker.
    std::string CaFile() const { return FDir.Path() + "/ca.crt"; }
    // Kills the broker: its retained messages die with it.
    void Kill();
    // Starts it (again: on the same port, without anything retained).
    void Start();
    // What the broker wrote to its log.
    std::string Log() const;

private:
    TMqttTempDir FDir;
    TBrokerSetup FSetup;
    int FPort = 0;
    pid_t FPid = -1;
};

// The arguments that reach the broker (port, and for TLS the CA file).
std::vector<std::string> ClientArgs(const TBroker& Broker);

// One message as mosquitto_sub printed it.
struct TMqttMessage {
    bool Retained = false;
    std::string Topic;
    std::string Payload;
};

// mosquitto_sub on a topic filter for the life of the object.
class TSubscriber {
public:
    TSubscriber(const TBroker& Broker, const std::string& Filter, std::vector<std::string> Extra = {});
    ~TSubscriber();
    TSubscriber(const TSubscriber&) = delete;
    TSubscriber& operator=(const TSubscriber&) = delete;

    std::vector<TMqttMessage> Messages() const;
    std::vector<TMqttMessage> On(const std::string& Topic) const;
    // The last payload on Topic, or "" when none came.
    std::string Last(const std::string& Topic) const;
    // Waits until the last payload on Topic is Payload.
    bool WaitFor(const std::string& Topic, const std::string& Payload, std::chrono::milliseconds Bound = 10s) const;
    // Waits until Count messages on Topic have come.
    bool WaitForCount(const std::string& Topic, std::size_t Count, std::chrono::milliseconds Bound = 10s) const;

private:
    TMqttTempDir FDir;
    pid_t FPid = -1;
};

// mosquitto_pub: one message; gives its exit status.
int Publish(const TBroker& Broker, const std::string& Topic, const std::string& Payload, bool Retain = false,
            std::vector<std::string> Extra = {});
// Runs a program to its end; gives its exit status.
int RunProgram(const std::vector<std::string>& Args);
