// The bridge's HTTP transport over Boost.Beast: connections, limits and
// deadlines, under the API layer (Api.h, with Access.h deciding who may ask)
// and the events stream (EventStream.h). One thread serves every request
// connection, one every plain events stream.
// Each request is bounded while it is read (head and body in bytes, the whole
// request in time), connections and streams are counted, and an events
// stream whose client does not read is ended.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CardHub.h"

struct THttpOptions {
    std::string Host = "127.0.0.1";
    int Port = 8080;        // 0: any free port
    std::string Token;      // may read and change; empty (and no ReadToken): none asked for
    std::string ReadToken;  // may only read
    std::vector<std::string> AllowOrigins;
    std::string TlsCert, TlsKey;  // PEM files: HTTPS when given
    size_t MaxHead = 16 * 1024;
    size_t MaxBody = 4096;
    size_t MaxConnections = 128;
    // Events streams take at most this many connections, so that plain
    // requests always find room.
    size_t MaxStreams = 96;
    // A request must have arrived whole this long after its first byte;
    // an idle kept-alive connection is closed after KeepAlive; an answer must
    // be taken by the client within WriteTimeout.
    std::chrono::milliseconds RequestTimeout{10000};
    std::chrono::milliseconds KeepAlive{5000};
    std::chrono::milliseconds WriteTimeout{10000};
    // An open events stream with nothing to say sends a comment this often,
    // so that a vanished client is noticed.
    std::chrono::milliseconds StreamKeepAlive{30000};
    // A stream whose client has taken nothing for StreamStall, or has more
    // than MostUnsent bytes waiting, is ended.
    std::chrono::milliseconds StreamStall{20000};
    size_t MostUnsent = 256 * 1024;
};

class THttpServer {
public:
    THttpServer(TCardHub& Hub, THttpOptions Options);
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Binds the address (and reads the TLS files); throws std::runtime_error
    // saying why it cannot. Gives the port (the chosen one for port 0).
    int Bind();
    // Serves on a thread of its own until Stop.
    void Start();
    // Ends every connection, events streams included, and waits for them;
    // an answer being written is finished first (for a moment).
    void Stop();
    // New tokens (the files read again); any thread.
    void SetTokens(std::string Token, std::string ReadToken);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
