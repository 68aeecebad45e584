// The bridge's versioned JSON API and its page, as a function from request
// to answer: who may ask (host names, tokens, origins), which route, which
// command for the card, and the JSON that comes back. The transport only
// moves bytes and keeps the limits.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CardHub.h"
#include "Message.h"

struct TApiOptions {
    std::string Host = "127.0.0.1";         // the listening address, a name this bridge answers to
    std::string Token;                      // may read and change; empty: none asked for
    std::string ReadToken;                  // may only read
    std::vector<std::string> AllowOrigins;  // "https://dash.example:8123": CORS for these
    bool Tls = false;
};

// The status an HTTP client gets for a command's outcome.
int HttpStatusOf(TCommandOutcome Outcome);

// The answer for an error: {"error": Message, "code": Status}.
THttpAnswer ErrorAnswer(int Status, const std::string& Message);

class TApi {
public:
    // The most lines one GET .../received gives, by count and by size; more
    // are fetched with ?after= the last seq.
    static constexpr size_t DefaultLines = 100;
    static constexpr size_t MostLines = 1000;
    static constexpr size_t MostLineBytes = 256 * 1024;

    TApi(TCardHub& Hub, TApiOptions Options);

    // Replaces the tokens (a re-read of the files); any thread.
    void SetTokens(std::string Token, std::string ReadToken);

    // Decided on the head alone, before a body is read: the refusal, or
    // nothing when the request may go on.
    std::optional<THttpAnswer> Admit(const THttpRequest& Head) const;

    // The whole request, once admitted. Reply is called exactly once, on
    // this thread or, for a command, on the card's; it must not block.
    void Handle(const THttpRequest& Request, std::function<void(THttpAnswer)> Reply) const;

    // The CORS fields for a request's origin (none unless allowed).
    THttpFields CorsFields(const THttpRequest& Request) const;

    // The events stream's first event: every card.
    std::string CardsEvent() const;
    // One event as the stream sends it.
    static std::string EventText(const TCardEvent& Event);

    // Where a command's answer is built once the card is done: the
    // transport's own thread, so the card's loop only hands over. Inline
    // when not set.
    std::function<void(std::function<void()>)> Dispatch;

private:
    struct TRoute;
    enum class TAccess { None, Read, Change };

    TAccess AccessOf(const THttpRequest& Head) const;
    bool HostAllowed(const THttpRequest& Head) const;
    bool OriginAllowed(const std::string& Origin, const THttpRequest& Head) const;
    std::optional<TCardState> CardOf(const std::string& Id) const;
    void Route(const THttpRequest& Request, std::function<void(THttpAnswer)>& Reply) const;
    // Where: the request's method and path, for the log of a 500.
    void Command(const std::string& Where, const std::string& CardId, const TCardCommand& Command,
                 std::function<void(THttpAnswer)> Reply) const;

    TCardHub& FHub;
    TApiOptions FOptions;
    mutable std::mutex FTokenMutex;
};
