// The bridge's versioned JSON API and its page, as a function from request
// to answer: which route, whether its sender may use it (Access.h), which
// command for the card, and the JSON that comes back. No sockets: the
// transport (HttpServer.h) only moves bytes and keeps the limits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Access.h"
#include "CardHub.h"
#include "Message.h"

using TApiOptions = TAccessOptions;

// The status an HTTP client gets for a command's outcome (card/RelayCard.h).
int HttpStatusOf(TCommandOutcome Outcome);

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

    // Decided on the head alone, before a body is read: the refusal (a
    // malformed address, an unknown host name, resource or method, what
    // Access.h refuses), a preflight's answer, or nothing when the request
    // may go on.
    std::optional<THttpAnswer> RefusalOfHead(const THttpRequest& Head) const;

    // The whole request, once admitted. Reply is called exactly once, on
    // this thread or, for a command, on the card's; it must not block.
    void Handle(const THttpRequest& Request, std::function<void(THttpAnswer)> Reply) const;

    // The CORS fields for a request's origin (none unless allowed).
    THttpFields CorsFields(const THttpRequest& Request) const;

    // The events stream's first event: every card (EventStream.h).
    std::string CardsEvent() const;

    // Where a command's answer is built once the card is done: the
    // transport's own thread, so the card's loop only hands over. Inline
    // when not set.
    std::function<void(std::function<void()>)> Dispatch;

private:
    void Route(const THttpRequest& Request, std::function<void(THttpAnswer)>& Reply) const;
    // Where: the request's method and path, for the log of a 500.
    void Command(const std::string& Where, const std::string& CardId, const TCardCommand& Command,
                 std::function<void(THttpAnswer)> Reply) const;

    TCardHub& FHub;
    THttpAccess FAccess;
};
