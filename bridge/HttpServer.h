// The bridge's HTTP side: the versioned JSON API, the events stream and the
// page, on cpp-httplib. Requests are bounded (body size, time to arrive,
// number of connections), changing requests need a JSON content type, and
// with a token every API request needs it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "CardHub.h"

struct THttpOptions {
    std::string Host = "127.0.0.1";
    int Port = 8080;    // 0: any free port
    std::string Token;  // empty: none asked for
    size_t MaxBody = 4096;
    size_t MaxConnections = 128;
    // A request must have arrived whole this long after its first byte was
    // awaited; an idle kept-alive connection is closed after KeepAlive.
    std::chrono::milliseconds RequestTimeout{10000};
    std::chrono::milliseconds KeepAlive{5000};
    // An open events stream with nothing to say sends a comment this often,
    // so that a vanished client is noticed.
    std::chrono::milliseconds StreamKeepAlive{30000};
};

class THttpServer {
public:
    THttpServer(TCardHub& Hub, THttpOptions Options);
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Binds the address; throws std::runtime_error saying why it cannot.
    // Gives the port (the chosen one for port 0).
    int Bind();
    // Serves on threads of its own until Stop.
    void Start();
    // Ends every connection, events streams included, and waits for them.
    void Stop();
    // Any thread: the token from now on (a re-read token file).
    void SetToken(std::string Token);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The token: the first line of File, without blanks around it. Throws
// std::runtime_error when the file is missing, empty, or may be read or
// written by others than its owner.
std::string ReadTokenFile(const std::string& File);

// Equal, in a time that does not depend on where they differ.
bool SameSecret(const std::string& A, const std::string& B);
