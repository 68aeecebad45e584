// Who may ask the bridge's HTTP API what: the host names it answers to
// without a token, the tokens that may read or change, the origins of pages
// that may call it (CORS) and the requests a page of another site could
// send without asking first. Decided on a request's head alone, before its
// body is read; no sockets, no routes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Message.h"

struct TAccessOptions {
    std::string Host = "127.0.0.1";         // the listening address, a name this bridge answers to
    std::string Token;                      // may read and change; empty: none asked for
    std::string ReadToken;                  // may only read
    std::vector<std::string> AllowOrigins;  // "https://dash.example:8123": CORS for these
    bool Tls = false;
};

class THttpAccess {
public:
    explicit THttpAccess(TAccessOptions Options);

    // Replaces the tokens (a re-read of the files); any thread.
    void SetTokens(std::string Token, std::string ReadToken);

    // Whether the Host field names this bridge. Without a token a page of
    // another site, through a name that leads to this machine, could reach
    // the API: then only the names of the listening address are taken.
    bool HostAllowed(const THttpRequest& Head) const;

    // The refusal of a request to the API (401, 403, 415), or nothing when
    // its sender may do what it asks.
    std::optional<THttpAnswer> RefusalOf(const THttpRequest& Head) const;

    // The CORS fields for a request's origin (none unless allowed).
    THttpFields CorsFields(const THttpRequest& Request) const;

private:
    enum class TLevel { None, Read, Change };
    TLevel LevelOf(const THttpRequest& Head) const;
    bool OriginAllowed(const std::string& Origin, const THttpRequest& Head) const;

    TAccessOptions FOptions;  // the tokens under FTokenMutex
    mutable std::mutex FTokenMutex;
};
