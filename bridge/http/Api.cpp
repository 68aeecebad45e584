/*
 * Serves the bridge's HTTP API over the card hub. ParseTarget decodes the target into segments and
 * query pairs, and Match maps the segments to a resource kind with its allowed methods.
 * RefusalOfHead runs these on the head alone, before the body, and then applies THttpAccess.
 * Handle routes the full request: reads are answered from the hub's current state, while commands
 * go to the hub's Submit and are answered from its completion, through Dispatch when one is set.
 * Reply is taken out of Route's parameter when it is answered or handed on, so Handle answers an
 * exception only if no answer went out.
 */
#include "Api.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "CardJson.h"
#include "EventStream.h"
#include "JsonText.h"
#include "Log.h"
#include "PageHtml.h"
#include "RelayCard.h"

using nlohmann::json;

namespace {

// Only the body is set; status and content type keep THttpAnswer's defaults.
THttpAnswer JsonAnswer(const json& Value) {
    THttpAnswer A;
    A.Body = DumpJson(Value);
    return A;
}

// "%XX" only: "%u0033" and a lone "%" are malformed, not decoded in some
// other way than the client meant.
std::optional<std::string> Unescape(std::string_view Text) {
    auto Hex = [](char C) -> int {
        if (C >= '0' && C <= '9') return C - '0';
        if (C >= 'a' && C <= 'f') return C - 'a' + 10;
        if (C >= 'A' && C <= 'F') return C - 'A' + 10;
        return -1;
    };
    std::string Out;
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] != '%') {
            Out += Text[I];
            continue;
        }
        // A '%' needs two following characters: "%4" at the end fails, while "%41" gives 'A'. A
        // '+' stays '+'.
        if (I + 2 >= Text.size()) return std::nullopt;
        const int High = Hex(Text[I + 1]), Low = Hex(Text[I + 2]);
        if (High < 0 || Low < 0) return std::nullopt;
        const char C = char(High * 16 + Low);
        // A decoded '/' or NUL is refused, so a decoded segment can never hold a separator.
        if (C == '\0' || C == '/') return std::nullopt;
        Out += C;
        I += 2;
    }
    return Out;
}

struct TTarget {
    std::string Path;  // as sent, for messages
    std::vector<std::string> Segments;
    std::vector<std::pair<std::string, std::string>> Query;
    std::optional<std::string> Param(const std::string& Name) const {
        for (const auto& [K, V] : Query)
            if (K == Name) return V;
        return std::nullopt;
    }
};

std::optional<TTarget> ParseTarget(const std::string& Text) {
    if (Text.empty() || Text[0] != '/') return std::nullopt;
    TTarget T;
    const size_t Mark = Text.find('?');
    T.Path = Text.substr(0, Mark);
    // Segments are split on the raw '/' before decoding. "/api/v1/cards/k%20a" gives "api", "v1",
    // "cards" and "k a", and a trailing '/' adds an empty segment.
    for (size_t Begin = 1; Begin <= T.Path.size();) {
        const size_t End = std::min(T.Path.find('/', Begin), T.Path.size());
        const auto Segment = Unescape(std::string_view(T.Path).substr(Begin, End - Begin));
        if (!Segment) return std::nullopt;
        T.Segments.push_back(*Segment);
        Begin = End + 1;
    }
    // "/" yields one empty segment in the loop; it is dropped so that the page matches an empty
    // list.
    if (T.Path == "/") T.Segments.clear();
    if (Mark != std::string::npos) {
        const std::string Query = Text.substr(Mark + 1);
        for (size_t Begin = 0; Begin < Query.size();) {
            const size_t End = std::min(Query.find('&', Begin), Query.size());
            const std::string Pair = Query.substr(Begin, End - Begin);
            const size_t Eq = Pair.find('=');
            const auto Key = Unescape(Pair.substr(0, Eq));
            // A key without '=' gets an empty value, so "?x" gives x = "". Pairs with an empty
            // key, as from "&&", are dropped.
            const auto Value = Unescape(Eq == std::string::npos ? "" : Pair.substr(Eq + 1));
            if (!Key || !Value) return std::nullopt;
            if (!Key->empty()) T.Query.emplace_back(*Key, *Value);
            Begin = End + 1;
        }
    }
    return T;
}

enum class TKind { Page, Cards, Card, Relay, Toggle, Pulse, AllOff, Received, Events };

struct TMatch {
    TKind Kind;
    std::string Allow;  // the methods this resource takes
    std::string Card;
    std::string Relay;
};

// Allow lists are written as "A, B", and Allows relies on that comma-space form.
std::optional<TMatch> Match(const std::vector<std::string>& S) {
    if (S.empty()) return TMatch{TKind::Page, "GET", {}, {}};
    // Everything but the page lives under /api/v1/ with at least three segments.
    if (S.size() < 3 || S[0] != "api" || S[1] != "v1") return std::nullopt;
    if (S.size() == 3 && S[2] == "events") return TMatch{TKind::Events, "GET", {}, {}};
    if (S[2] != "cards") return std::nullopt;
    if (S.size() == 3) return TMatch{TKind::Cards, "GET", {}, {}};
    const std::string& Card = S[3];
    if (S.size() == 4) return TMatch{TKind::Card, "GET", Card, {}};
    if (S.size() == 5 && S[4] == "all-off") return TMatch{TKind::AllOff, "POST", Card, {}};
    if (S.size() == 5 && S[4] == "received") return TMatch{TKind::Received, "GET", Card, {}};
    if (S[4] != "relays" || S.size() < 6) return std::nullopt;
    if (S.size() == 6) return TMatch{TKind::Relay, "GET, PUT", Card, S[5]};
    if (S.size() == 7 && S[6] == "toggle") return TMatch{TKind::Toggle, "POST", Card, S[5]};
    if (S.size() == 7 && S[6] == "pulse") return TMatch{TKind::Pulse, "POST", Card, S[5]};
    return std::nullopt;
}

bool Allows(const std::string& Allow, const std::string& Method) {
    for (size_t Begin = 0; Begin < Allow.size();) {
        size_t End = Allow.find(',', Begin);
        if (End == std::string::npos) End = Allow.size();
        // For "GET, PUT" and PUT, the first piece is "GET" at 0..3, and the next starts at 5 and
        // is "PUT". compare needs the whole piece to match, so "GE" matches nothing.
        if (Allow.compare(Begin, End - Begin, Method) == 0) return true;
        Begin = End + 2;
    }
    return false;
}

std::optional<json> BodyObject(const THttpRequest& Request, bool Needed, THttpAnswer& Error) {
    // An empty body stands for {} only where the body is optional. Where it is needed, parsing ""
    // throws and gives the 400.
    if (Request.Body.empty() && !Needed) return json::object();
    try {
        json Value = json::parse(Request.Body);
        if (Value.is_object()) return Value;
        Error = ErrorAnswer(400, "the body must be a JSON object, such as {\"on\": true}");
    } catch (const json::parse_error& E) {
        Error = ErrorAnswer(400, std::string("malformed JSON: ") + E.what() + "; send a JSON object");
    }
    return std::nullopt;
}

// Whole milliseconds: 500 and 500.0 (what some languages write) alike.
std::optional<int64_t> WholeNumber(const json& Value) {
    if (Value.is_number_integer()) return Value.get<int64_t>();
    if (!Value.is_number_float()) return std::nullopt;
    const double D = Value.get<double>();
    // The 1e15 bound keeps the conversion within int64_t. 500.0 gives 500, while 500.5 gives
    // nothing.
    if (!std::isfinite(D) || std::trunc(D) != D || std::fabs(D) > 1e15) return std::nullopt;
    return int64_t(D);
}

// The hint is appended to the command's error text; other outcomes add none.
const char* HintFor(TCommandOutcome Outcome) {
    switch (Outcome) {
        case TCommandOutcome::UnknownCard:
            return "; GET /api/v1/cards lists the cards";
        case TCommandOutcome::Unavailable:
            return "; try again once \"available\" is true (GET /api/v1/cards)";
        case TCommandOutcome::Stopping:
            return "; try again once the bridge is back";
        default:
            return "";
    }
}

// Every 500 is logged, with its route and cause, where it is made.
THttpAnswer InternalError(const std::string& Route, const char* Cause) {
    // The route and cause are logged here, and the answer carries only the cause.
    LogError("internal error on " + Route + ": " + Cause);
    return ErrorAnswer(
        500, std::string("internal error: ") + Cause + "; the bridge's log has the details, please report it");
}

// The card of that id (in any case), as the hub has it now.
std::optional<TCardState> FindCard(const TCardHub& Hub, const std::string& Id) {
    // The first case-insensitive match wins. The result is the hub's state at this call and does
    // not follow later changes.
    for (TCardState& Card : Hub.Cards())
        if (SameLetters(Card.Id, Id)) return std::move(Card);
    return std::nullopt;
}

THttpAnswer NoCardAnswer(const std::string& Id) {
    return ErrorAnswer(404, "no card \"" + Id + "\"; GET /api/v1/cards lists the cards");
}

}  // namespace

int HttpStatusOf(TCommandOutcome Outcome) {
    switch (Outcome) {
        case TCommandOutcome::Done:
            return 200;
        case TCommandOutcome::Invalid:
            return 400;
        case TCommandOutcome::UnknownCard:
            return 404;
        case TCommandOutcome::Busy:
        case TCommandOutcome::EndedEarly:
            return 409;
        case TCommandOutcome::Unavailable:
        case TCommandOutcome::Stopping:
            return 503;
    }
    // A value outside the enum gives 500.
    return 500;
}

TApi::TApi(TCardHub& Hub, TApiOptions Options) : FHub(Hub), FAccess(std::move(Options)) {}

// Passes new tokens to FAccess; requests judged after this use them.
void TApi::SetTokens(std::string Token, std::string ReadToken) {
    FAccess.SetTokens(std::move(Token), std::move(ReadToken));
}

THttpFields TApi::CorsFields(const THttpRequest& Request) const { return FAccess.CorsFields(Request); }

std::optional<THttpAnswer> TApi::RefusalOfHead(const THttpRequest& Head) const {
    const auto Target = ParseTarget(Head.Target);
    if (!Target)
        return ErrorAnswer(400,
                           "malformed address \"" + Head.Target + "\": write other characters as %XX (two hex digits)");
    // The host is checked before routing, so a rejected Host gets 400 whatever its target.
    if (!FAccess.HostAllowed(Head))
        return ErrorAnswer(400, "unknown host name \"" + Head.Field("Host") +
                                    "\": use 127.0.0.1 or localhost, or give "
                                    "the bridge --token-file to answer other names");
    const auto Route = Match(Target->Segments);
    if (!Route)
        return ErrorAnswer(404, "no such resource: " + Head.Method + " " + Target->Path +
                                    "; the API is under /api/v1/ (GET /api/v1/cards lists the cards)");
    const std::string Origin = Head.Field("Origin");
    const bool Api = !Target->Segments.empty();
    // A preflight carries no Authorization, so an allowed origin's OPTIONS is answered before the
    // token check. A preflight from any other origin meets 405, since OPTIONS is in no Allow list.
    if (Head.Method == "OPTIONS" && Api && !Origin.empty() && !CorsFields(Head).empty()) {
        // A preflight of an allowed origin: what it may send.
        THttpAnswer A;
        A.Status = 204;
        A.ContentType.clear();
        A.Fields = CorsFields(Head);
        A.Fields.emplace_back("Access-Control-Allow-Methods", Route->Allow);
        A.Fields.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
        // Browsers may reuse this preflight answer for 600 seconds.
        A.Fields.emplace_back("Access-Control-Max-Age", "600");
        return A;
    }
    if (!Allows(Route->Allow, Head.Method)) {
        THttpAnswer A = ErrorAnswer(405, Head.Method + " is not used on " + Target->Path + "; use " + Route->Allow);
        A.Fields.emplace_back("Allow", Route->Allow);
        return A;
    }
    // The page itself needs no token; only API routes go through RefusalOf.
    if (!Api) return std::nullopt;
    return FAccess.RefusalOf(Head);
}

void TApi::Handle(const THttpRequest& Request, std::function<void(THttpAnswer)> Reply) const {
    try {
        Route(Request, Reply);
    } catch (const std::exception& E) {
        THttpAnswer Answer = InternalError(Request.Route(), E.what());
        if (Reply) Reply(std::move(Answer));
    }
}

void TApi::Route(const THttpRequest& Request, std::function<void(THttpAnswer)>& Reply) const {
    // std::exchange leaves Reply empty, so the catch in Handle can see that an answer went out.
    auto Answer = [&](THttpAnswer A) { std::exchange(Reply, nullptr)(std::move(A)); };
    const auto Target = ParseTarget(Request.Target);
    const auto Found = Target ? Match(Target->Segments) : std::nullopt;
    // Match is run again here, because RefusalOfHead's result is not passed on.
    if (!Found) return Answer(ErrorAnswer(404, "no such resource: " + Request.Method + " " + Request.Target));
    if (Found->Kind == TKind::Page) {
        THttpAnswer A;
        A.ContentType = "text/html; charset=utf-8";
        A.Body = PageHtml;
        // The page may fetch only from its own origin and may not be framed, send forms or send a
        // Referer.
        A.Fields = {{"Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'"},
                    {"Referrer-Policy", "no-referrer"}};
        return Answer(std::move(A));
    }
    if (Found->Kind == TKind::Cards) {
        json Cards = json::array();
        for (const TCardState& Card : FHub.Cards()) Cards.push_back(CardJson(Card));
        return Answer(JsonAnswer(Cards));
    }
    if (Found->Kind == TKind::Events) {
        THttpAnswer A;
        A.EventStream = true;
        A.ContentType = "text/event-stream";
        // EventStream and the content type mark this answer as a stream; it has no body.
        return Answer(std::move(A));
    }
    const auto Card = FindCard(FHub, Found->Card);
    // An unknown card gets 404 before a bad relay gets 400.
    if (!Card) return Answer(NoCardAnswer(Found->Card));
    int Relay = 0;
    if (!Found->Relay.empty()) {
        const auto Parsed = ParseRelay(Found->Relay);
        // ParseRelay decides the relay's range, and a bad relay gets NoRelayText's 400.
        if (!Parsed) return Answer(ErrorAnswer(400, NoRelayText(Found->Relay)));
        Relay = *Parsed;
    }
    THttpAnswer Error;
    switch (Found->Kind) {
        case TKind::Card:
            return Answer(JsonAnswer(CardJson(*Card)));
        case TKind::Relay:
            if (Request.Method == "GET") {
                // Relay is 1-based, so relay 3 reads index 2.
                const TRelayState& R = Card->Relays.at(size_t(Relay - 1));
                return Answer(JsonAnswer({{"card", Card->Id},
                                          {"available", Card->Available},
                                          {"n", R.N},
                                          {"caption", R.Caption},
                                          {"on", R.On}}));
            } else {
                const auto Value = BodyObject(Request, true, Error);
                if (!Value) return Answer(std::move(Error));
                const auto On = Value->find("on");
                // Only a JSON boolean is taken: "on": 1 or "on": "true" gets 400.
                if (On == Value->end() || !On->is_boolean())
                    return Answer(ErrorAnswer(400, "the body must be {\"on\": true} or {\"on\": false}"));
                TCardCommand C{TCardCommand::TKind::Set, Relay};
                C.On = On->get<bool>();
                // Card->Id, not the id from the address, names the card to the hub, so the URL may
                // use any case.
                return Command(Request.Route(), Card->Id, C, std::exchange(Reply, nullptr));
            }
        case TKind::Toggle:
        case TKind::AllOff:
            // The body may be absent, but when it is sent it must be a JSON object.
            if (!BodyObject(Request, false, Error)) return Answer(std::move(Error));
            // AllOff carries Relay 0, as its route names no relay.
            return Command(
                Request.Route(), Card->Id,
                {Found->Kind == TKind::Toggle ? TCardCommand::TKind::Toggle : TCardCommand::TKind::AllOff, Relay},
                std::exchange(Reply, nullptr));
        case TKind::Pulse: {
            const auto Value = BodyObject(Request, true, Error);
            if (!Value) return Answer(std::move(Error));
            const auto Ms = Value->find("ms");
            const auto Length = Ms == Value->end() ? std::nullopt : WholeNumber(*Ms);
            // A missing "ms" and a non-whole one share this message; a whole number out of range
            // gets the next one.
            if (!Length)
                return Answer(ErrorAnswer(400, "the body must be {\"ms\": N}, N whole milliseconds (" +
                                                   std::to_string(MinPulse.count()) + " to " +
                                                   std::to_string(MaxPulse.count()) + ")"));
            if (!IsPulseLength(std::chrono::milliseconds(*Length)))
                return Answer(ErrorAnswer(400, PulseRangeText() + "; give \"ms\" in that range"));
            TCardCommand C{TCardCommand::TKind::Pulse, Relay};
            C.Length = std::chrono::milliseconds(*Length);
            return Command(Request.Route(), Card->Id, C, std::exchange(Reply, nullptr));
        }
        case TKind::Received: {
            uint64_t After = 0;
            size_t Limit = DefaultLines;
            // An after that is given but empty is refused rather than taken as 0.
            if (const auto Text = Target->Param("after")) {
                // Nineteen digits at most always fit in uint64_t, so stoull cannot overflow.
                if (Text->empty() || Text->size() > 19 || Text->find_first_not_of("0123456789") != std::string::npos)
                    return Answer(ErrorAnswer(400, "after must be a sequence number (0 or more), such as ?after=0"));
                After = std::stoull(*Text);
            }
            if (const auto Text = Target->Param("limit")) {
                // Four digits at most keep stoul in range before the 1..MostLines check.
                if (Text->empty() || Text->size() > 4 || Text->find_first_not_of("0123456789") != std::string::npos ||
                    std::stoul(*Text) < 1 || std::stoul(*Text) > MostLines)
                    return Answer(ErrorAnswer(400, "limit must be 1 to " + std::to_string(MostLines) +
                                                       " (lines in one answer; page on with ?after=)"));
                Limit = std::stoul(*Text);
            }
            // Bounded by count and by size: the rest is fetched with ?after=
            // the last seq of this answer.
            json Lines = json::array();
            size_t Bytes = 0;
            for (const TReceivedLine& Line : FHub.Received(Card->Id, After)) {
                // The Bytes > 0 test lets the first line in whatever its size, so paging with
                // ?after= always moves on. Each line counts 32 bytes beyond its text for its JSON
                // wrapping.
                if (Lines.size() >= Limit || (Bytes > 0 && Bytes + Line.Text.size() > MostLineBytes)) break;
                Bytes += Line.Text.size() + 32;
                Lines.push_back({{"seq", Line.Seq}, {"text", Line.Text}});
            }
            return Answer(JsonAnswer(Lines));
        }
        default:
            // The kinds answered above never reach this.
            return Answer(ErrorAnswer(404, "no such resource: " + Request.Method + " " + Request.Target));
    }
}

void TApi::Command(const std::string& Where, const std::string& CardId, const TCardCommand& Command,
                   std::function<void(THttpAnswer)> Reply) const {
    TCardHub& Hub = FHub;
    // Dispatch is copied so that the callback holds no pointer to this. Hub is held by reference
    // and must outlive pending commands.
    auto Dispatch = this->Dispatch;
    // Done may run on the card's loop: the answer (the card's state, its
    // JSON) is built where Dispatch says, not there.
    FHub.Submit(CardId, Command, [&Hub, Where, CardId, Dispatch, Reply](const TCommandResult& Result) {
        auto Finish = [&Hub, Where, CardId, Reply, Result] {
            // Out of the request's turn: a failure here must still answer,
            // or the client would wait for ever.
            try {
                if (!Result.Ok())
                    return Reply(ErrorAnswer(HttpStatusOf(Result.Outcome), Result.Error + HintFor(Result.Outcome)));
                // Success is answered with the card's state read after the command, not the state
                // read before it. A card that is gone by then gets 404.
                if (const auto Card = FindCard(Hub, CardId)) return Reply(JsonAnswer(CardJson(*Card)));
                Reply(NoCardAnswer(CardId));
            } catch (const std::exception& E) {
                Reply(InternalError(Where, E.what()));
            }
        };
        // Without Dispatch, the answer is built on whatever thread the hub calls back on.
        if (Dispatch)
            Dispatch(Finish);
        else
            Finish();
    });
}

// Gives the event text for all cards as the hub has them now.
std::string TApi::CardsEvent() const { return CardsEventText(FHub.Cards()); }
