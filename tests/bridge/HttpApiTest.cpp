// The API layer in process, no sockets: each row a request as a client
// sends it, the status, what the answer says and what reached the card.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Api.h"
#include "RecordingHub.h"
#include "ScopedEnvironment.h"
#include "StderrCapture.h"

using nlohmann::json;

namespace {

// What one request gave: the answer, whether from RefusalOfHead or from Handle, and the commands
// the hub got while it ran.
struct TRun {
    THttpAnswer Answer;
    std::vector<std::string> Commands;
};

// As the transport does it: the head first, then the whole request.
TRun Ask(TApi& Api, TRecordingHub& Hub, const std::string& Method, const std::string& Target, THttpFields Fields,
         const std::string& Body) {
    THttpRequest R;
    R.Method = Method;
    R.Target = Target;
    R.Fields = std::move(Fields);
    if (!HasField(R.Fields, "Host")) R.Fields.emplace_back("Host", "127.0.0.1:8080");
    R.Body = Body;
    // An empty Body counts as no body, so a script's bare POST needs no Content-Type.
    R.HasBody = !Body.empty();
    TRun Run;
    // The head is judged before the body, as the transport does once the head is read. A refusal
    // here means Handle never runs and nothing reaches the card.
    if (auto Refused = Api.RefusalOfHead(R)) {
        Run.Answer = *Refused;
    } else {
        bool Answered = false;
        Api.Handle(R, [&](THttpAnswer A) {
            Run.Answer = std::move(A);
            Answered = true;
        });
        // Handle answers through the callback, and here it must have done so before returning, or
        // the row fails.
        EXPECT_TRUE(Answered);
    }
    // Rows compare commands one request at a time, so this relies on TakeCommands handing over
    // only what came since its last call.
    Run.Commands = Hub.TakeCommands();
    return Run;
}

// Fields for rows whose body is JSON.
const THttpFields Json = {{"Content-Type", "application/json"}};

TEST(HttpApi, RequestsAreRoutedCheckedAndAnsweredAsTheTableSays) {
    struct TCase {
        std::string Method, Target;
        THttpFields Fields;
        std::string Body;
        int Status;
        std::string Says;     // in the body
        std::string Command;  // what reached the card; empty: nothing
    };
    // Card names match in any case (COM1, CoM1, Card2). A body type is accepted with parameters
    // and in any case, and merge-patch+json counts as JSON. A pulse must be a whole number of
    // milliseconds from 10 to 3600000, so 200.0 passes as 200 while 200.5, 1e300 and 3600001.0 do
    // not.
    const std::vector<TCase> Cases = {
        {"GET", "/api/v1/cards", {}, "", 200, "\"id\":\"card2\"", ""},
        {"GET", "/api/v1/cards/com1", {}, "", 200, "\"id\":\"com1\"", ""},
        {"GET", "/api/v1/cards/COM1", {}, "", 200, "\"id\":\"com1\"", ""},
        {"GET", "/api/v1/cards/Card2/relays/4", {}, "", 200, "\"caption\":\"Relais 4\"", ""},
        {"GET", "/api/v1/cards/com1/relays/6", {}, "", 400, "relays 1 to 5", ""},
        {"GET", "/api/v1/cards/com9", {}, "", 404, "GET /api/v1/cards lists the cards", ""},
        // A script: no body, no type; or any JSON type.
        {"POST", "/api/v1/cards/com1/relays/3/toggle", {}, "", 200, "\"on\":true", "com1 toggle 3"},
        {"POST", "/api/v1/cards/CoM1/all-off", {}, "", 200, "\"id\":\"com1\"", "com1 all-off"},
        {"PUT",
         "/api/v1/cards/com1/relays/2",
         {{"Content-Type", "application/merge-patch+json"}},
         R"({"on": true})",
         200,
         "\"on\":true",
         "com1 set 2 on"},
        {"PUT",
         "/api/v1/cards/com1/relays/2",
         {{"Content-Type", "Application/JSON; charset=utf-8"}},
         R"({"on": false})",
         200,
         "",
         "com1 set 2 off"},
        {"POST", "/api/v1/cards/com1/relays/1/pulse", {}, R"({"ms": 200.0})", 200, "", "com1 pulse 1 200"},
        {"POST", "/api/v1/cards/com1/relays/1/pulse", Json, R"({"ms": 200.5})", 400, "whole milliseconds", ""},
        {"POST", "/api/v1/cards/com1/relays/1/pulse", Json, R"({"ms": 1e300})", 400, "whole milliseconds", ""},
        {"POST", "/api/v1/cards/com1/relays/1/pulse", Json, R"({"ms": 3600001.0})", 400, "10 ms to 1 h", ""},
        // Wrong methods on known paths say which to use.
        {"POST", "/api/v1/cards/com1/relays/3", Json, "{}", 405, "use GET, PUT", ""},
        {"DELETE", "/api/v1/cards", {}, "", 405, "use GET", ""},
        {"PUT", "/api/v1/cards/com1/relays/3/toggle", Json, "{}", 405, "use POST", ""},
        {"GET", "/api/v1/nothing", {}, "", 404, "the API is under /api/v1/", ""},
        // Only %XX is an escape.
        {"POST", "/api/v1/cards/com1/relays/%33/toggle", {}, "", 200, "", "com1 toggle 3"},
        {"POST", "/api/v1/cards/com1/relays/%u0033/toggle", {}, "", 400, "%XX", ""},
        {"POST", "/api/v1/cards/com1/relays/3%/toggle", {}, "", 400, "%XX", ""},
        {"POST", "/api/v1/cards/com1%2frelays/3/toggle", {}, "", 400, "%XX", ""},
        // Pages of other sites: refused whatever they send, nothing done.
        {"POST",
         "/api/v1/cards/com1/relays/3/toggle",
         {{"Origin", "http://evil.example"}},
         "",
         403,
         "--allow-origin http://evil.example",
         ""},
        {"POST", "/api/v1/cards/com1/relays/3/toggle", {{"Origin", "null"}}, "", 403, "refused", ""},
        {"POST", "/api/v1/cards/com1/relays/3/toggle", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "refused", ""},
        {"GET", "/api/v1/cards", {{"Origin", "http://evil.example"}}, "", 403, "refused", ""},
        // The bridge's own page, and a form or text body from a browser.
        {"POST",
         "/api/v1/cards/com1/relays/3/toggle",
         {{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}},
         "",
         200,
         "",
         "com1 toggle 3"},
        {"POST",
         "/api/v1/cards/com1/relays/3/toggle",
         {{"Origin", "http://127.0.0.1:8080"}, {"Content-Type", "text/plain;charset=UTF-8"}},
         "{}",
         415,
         "Content-Type: application/json",
         ""},
        {"POST",
         "/api/v1/cards/com1/all-off",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         "a=b",
         415,
         "application/json",
         ""},
        // Received lines: paged.
        {"GET", "/api/v1/cards/com1/received?limit=0", {}, "", 400, "limit must be 1 to 1000", ""},
        {"GET", "/api/v1/cards/com1/received?limit=1001", {}, "", 400, "limit must be 1 to 1000", ""},
        {"GET", "/api/v1/cards/com1/received?after=x", {}, "", 400, "?after=0", ""},
    };
    TRecordingHub Hub;
    // Default options set no token, so no row needs Authorization.
    TApi Api(Hub, {});
    // In the escape rows, %33 decodes to the digit 3 before routing, while %u0033, a trailing %
    // and the escaped slash %2f are each answered 400.
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Method + " " + C.Target + " " + C.Body);
        const TRun Run = Ask(Api, Hub, C.Method, C.Target, C.Fields, C.Body);
        EXPECT_EQ(Run.Answer.Status, C.Status) << Run.Answer.Body;
        // An empty Says checks nothing, because find of an empty string returns 0.
        EXPECT_NE(Run.Answer.Body.find(C.Says), std::string::npos) << Run.Answer.Body;
        if (C.Status >= 400) {
            // Every error body is JSON whose "code" repeats the status, the 403 refusals of the
            // head and the 415s included.
            const json Error = json::parse(Run.Answer.Body);
            EXPECT_EQ(Error["code"], C.Status);
        }
        // For example, "com1 toggle 3" means exactly that one command reached the hub, and an
        // empty Command means none did.
        EXPECT_EQ(Run.Commands, C.Command.empty() ? std::vector<std::string>{} : std::vector{C.Command});
        if (C.Status == 405) {
            // Each 405 row's Says begins with "use ", so dropping four characters leaves the Allow
            // value: "use GET, PUT" gives "GET, PUT".
            EXPECT_EQ(FieldOf(Run.Answer.Fields, "Allow"), C.Says.substr(4));
        }
    }
}

TEST(HttpApi, TokensDecideWhoMayReadAndWhoMayChange) {
    struct TCase {
        std::string Method, Target, Authorization;
        int Status;
        std::string Says;
    };
    // The scheme matches in any case and spaces around the token are dropped, so "BEARER
    // change-me  " passes. Basic is refused even with the right token. The read token opens GETs,
    // the events stream included, but gets 403 on a change.
    const std::vector<TCase> Cases = {
        {"GET", "/api/v1/cards", "", 401, "a token is needed"},
        {"GET", "/api/v1/cards", "Bearer nope", 401, "wrong token"},
        {"GET", "/api/v1/cards", "Basic change-me", 401, "wrong token"},
        {"GET", "/api/v1/cards", "Bearer read-only", 200, ""},
        {"GET", "/api/v1/events", "Bearer read-only", 200, ""},
        {"GET", "/api/v1/cards", "bearer change-me", 200, ""},
        {"GET", "/api/v1/cards", "BEARER   change-me  ", 200, ""},
        {"POST", "/api/v1/cards/com1/relays/1/toggle", "Bearer read-only", 403, "may only read"},
        {"POST", "/api/v1/cards/com1/relays/1/toggle", "Bearer change-me", 200, ""},
        {"GET", "/", "", 200, ""},  // the page holds no secret
    };
    TRecordingHub Hub;
    TApiOptions Options;
    // Token may read and change; ReadToken may only read.
    Options.Token = "change-me";
    Options.ReadToken = "read-only";
    TApi Api(Hub, Options);
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Method + " " + C.Target + " " + C.Authorization);
        THttpFields Fields;
        // Rows with no Authorization send no field at all, which gives 401 "a token is needed"
        // rather than "wrong token".
        if (!C.Authorization.empty()) Fields.emplace_back("Authorization", C.Authorization);
        const TRun Run = Ask(Api, Hub, C.Method, C.Target, Fields, "");
        EXPECT_EQ(Run.Answer.Status, C.Status) << Run.Answer.Body;
        EXPECT_NE(Run.Answer.Body.find(C.Says), std::string::npos) << Run.Answer.Body;
        if (C.Status == 401) {
            // Every 401 names the scheme it expects.
            EXPECT_EQ(FieldOf(Run.Answer.Fields, "WWW-Authenticate"), "Bearer");
        }
        // A successful POST reaches the card exactly once; GETs and refused requests reach it not
        // at all.
        EXPECT_EQ(Run.Commands.size(), C.Method == "POST" && C.Status == 200 ? 1u : 0u);
    }
    // A re-read token file takes effect at once.
    Api.SetTokens("new-one", "");
    EXPECT_EQ(Ask(Api, Hub, "GET", "/api/v1/cards", {{"Authorization", "Bearer change-me"}}, "").Answer.Status, 401);
    EXPECT_EQ(Ask(Api, Hub, "GET", "/api/v1/cards", {{"Authorization", "Bearer new-one"}}, "").Answer.Status, 200);
}

TEST(HttpApi, AnAllowedOriginGetsCorsAndItsPreflightAnswered) {
    TRecordingHub Hub;
    TApiOptions Options;
    Options.AllowOrigins = {"https://dash.example:8123"};
    TApi Api(Hub, Options);
    const THttpFields Dash = {{"Origin", "https://dash.example:8123"}};

    THttpFields Preflight = Dash;
    Preflight.emplace_back("Access-Control-Request-Method", "POST");
    // What a browser sends before a cross-origin POST that carries Authorization and a JSON type.
    Preflight.emplace_back("Access-Control-Request-Headers", "authorization, content-type");
    const TRun Pre = Ask(Api, Hub, "OPTIONS", "/api/v1/cards/com1/relays/2/toggle", Preflight, "");
    // The preflight is answered 204 with the origin echoed and just the method asked for, POST,
    // allowed.
    EXPECT_EQ(Pre.Answer.Status, 204);
    EXPECT_EQ(FieldOf(Pre.Answer.Fields, "Access-Control-Allow-Origin"), "https://dash.example:8123");
    EXPECT_EQ(FieldOf(Pre.Answer.Fields, "Access-Control-Allow-Methods"), "POST");
    EXPECT_NE(FieldOf(Pre.Answer.Fields, "Access-Control-Allow-Headers").find("Authorization"), std::string::npos);

    THttpFields Post = Dash;
    Post.emplace_back("Content-Type", "application/json");
    // The real request from the same origin then goes through and toggles relay 2.
    const TRun Toggle = Ask(Api, Hub, "POST", "/api/v1/cards/com1/relays/2/toggle", Post, "{}");
    EXPECT_EQ(Toggle.Answer.Status, 200);
    EXPECT_EQ(Toggle.Commands, std::vector<std::string>{"com1 toggle 2"});
    // CorsFields works from the request's fields alone, here nothing but Origin.
    THttpRequest Events;
    Events.Fields = Dash;
    EXPECT_EQ(FieldOf(Api.CorsFields(Events), "Access-Control-Allow-Origin"), "https://dash.example:8123");

    // Another origin: no preflight answer, refused, no CORS fields.
    const TRun Other = Ask(Api, Hub, "OPTIONS", "/api/v1/cards", {{"Origin", "https://other.example"}}, "");
    // For an origin not in AllowOrigins, OPTIONS is treated as an unsupported method, hence 405.
    EXPECT_EQ(Other.Answer.Status, 405);
    Events.Fields = {{"Origin", "https://other.example"}};
    EXPECT_TRUE(Api.CorsFields(Events).empty());
}

TEST(HttpApi, CommandOutcomesMapToStatusesWithAWayOut) {
    struct TCase {
        TCommandOutcome Outcome;
        int Status;
        std::string Says;
    };
    TRecordingHub Hub;
    TApi Api(Hub, {});
    for (const TCase& C : std::vector<TCase>{{TCommandOutcome::Invalid, 400, "refused"},
                                             {TCommandOutcome::UnknownCard, 404, "GET /api/v1/cards"},
                                             {TCommandOutcome::Busy, 409, "refused"},
                                             {TCommandOutcome::Unavailable, 503, "\\\"available\\\" is true"},
                                             {TCommandOutcome::Stopping, 503, "once the bridge is back"},
                                             {TCommandOutcome::EndedEarly, 409, "refused"}}) {
        SCOPED_TRACE(C.Status);
        // The mapping is checked on its own, then through a request that the hub fails with that
        // outcome.
        EXPECT_EQ(HttpStatusOf(C.Outcome), C.Status);
        // The hub answers the following command with this outcome, so the toggle below gets the
        // mapped status.
        Hub.Fail = C.Outcome;
        const TRun Run = Ask(Api, Hub, "POST", "/api/v1/cards/com1/relays/1/toggle", {}, "");
        EXPECT_EQ(Run.Answer.Status, C.Status);
        EXPECT_NE(Run.Answer.Body.find(C.Says), std::string::npos) << Run.Answer.Body;
    }
    // Done maps to 200.
    EXPECT_EQ(HttpStatusOf(TCommandOutcome::Done), 200);
}

// A fault inside the bridge (the card list failing; the real one fails only
// when memory runs out) is answered 500, also when it comes after the card
// carried out the command, and each is logged at error with the route and
// the cause: not the query, not the token.
TEST(HttpApi, EveryInternalErrorIsAnsweredAndLogged) {
    struct TCase {
        std::string Method, Target;
        // How many card listings succeed before the fault. 0 fails a GET at once; 1 lets a POST's
        // command reach the card and fails the listing that follows.
        int ListsBeforeFault;
        bool Journal;  // standard error is the journal's stream
        std::string Command, Logged;
    };
    // Expected both in the answer body and in the logged line.
    const std::string Cause = "cannot list the cards (as the test asked)";
    // The first row carries a query, and the expected log shows the path without it. The token
    // appears in no expected log line, and the log must equal Logged exactly.
    for (const TCase& C : std::vector<TCase>{
             {"GET", "/api/v1/cards?after=s3cret", 0, false, "", "internal error on GET /api/v1/cards: " + Cause + "\n"},
             {"GET", "/api/v1/cards/com1", 0, true, "", "<3>internal error on GET /api/v1/cards/com1: " + Cause + "\n"},
             // The card's turn is over when the answer fails: it is still given.
             {"POST", "/api/v1/cards/com1/relays/2/toggle", 1, false, "com1 toggle 2",
              "internal error on POST /api/v1/cards/com1/relays/2/toggle: " + Cause + "\n"},
             {"POST", "/api/v1/cards/com1/all-off", 1, true, "com1 all-off",
              "<3>internal error on POST /api/v1/cards/com1/all-off: " + Cause + "\n"},
         }) {
        SCOPED_TRACE(C.Method + " " + C.Target);
        TRecordingHub Hub;
        TApiOptions Options;
        Options.Token = "t0ken-of-the-test";
        TApi Api(Hub, Options);
        TStderrCapture Stderr;
        // With JOURNAL_STREAM naming standard error's device and inode, the line gets the "<3>"
        // error priority prefix; without it, the line is plain text.
        const TScopedEnvironment Journal("JOURNAL_STREAM",
                                         C.Journal ? std::optional(Stderr.DeviceAndInode()) : std::nullopt);
        // Set after TApi is built and before the request, so only the request's own listings count
        // toward the fault.
        Hub.ListsBeforeFault = C.ListsBeforeFault;
        const TRun Run = Ask(Api, Hub, C.Method, C.Target, {{"Authorization", "Bearer t0ken-of-the-test"}}, "");
        EXPECT_EQ(Run.Answer.Status, 500);
        EXPECT_NE(Run.Answer.Body.find("internal error: " + Cause), std::string::npos) << Run.Answer.Body;
        EXPECT_EQ(Run.Commands, C.Command.empty() ? std::vector<std::string>{} : std::vector{C.Command});
        // An exact match: one line per fault, and nothing else written to standard error.
        EXPECT_EQ(Stderr.Text(), C.Logged);
    }
}

TEST(HttpApi, ReceivedLinesComeInPagesBoundedByCountAndSize) {
    TRecordingHub Hub;
    TApi Api(Hub, {});
    // 1500 lines of 10 characters, with seq 1 to 1500.
    Hub.AddLines(1500, 10);
    auto Lines = [&](const std::string& Query) {
        return json::parse(Ask(Api, Hub, "GET", "/api/v1/cards/com1/received" + Query, {}, "").Answer.Body);
    };
    // With no query, DefaultLines lines come back.
    EXPECT_EQ(Lines("").size(), TApi::DefaultLines);
    EXPECT_EQ(Lines("?after=0&limit=1000").size(), 1000u);
    // after is exclusive: after=1000 starts at seq 1001, and only 500 lines remain though 1000
    // were asked for.
    const json Last = Lines("?after=1000&limit=1000");
    EXPECT_EQ(Last.size(), 500u);
    EXPECT_EQ(Last[0]["seq"], 1001);
    EXPECT_TRUE(Lines("?after=1500").empty());
    // Long lines: the size bound ends the page first.
    TRecordingHub Long;
    TApi LongApi(Long, {});
    // 1000 lines of 12 KiB, about 12 MiB, far over MostLineBytes.
    Long.AddLines(1000, 12 * 1024);
    const json Page =
        json::parse(Ask(LongApi, Long, "GET", "/api/v1/cards/com1/received?limit=1000", {}, "").Answer.Body);
    // The page stops near MostLineBytes. The 16 KiB of slack is more than one 12 KiB line, and
    // more than ten lines still fit.
    EXPECT_LT(Page.dump().size(), TApi::MostLineBytes + 16 * 1024);
    EXPECT_GT(Page.size(), 10u);
}

}  // namespace
