/*
 * Judges a request's head for the HTTP API. With no token set, Host must name a loopback address
 * or the listening address, and every sender gets the change level. With a token set, the Bearer
 * token decides between reading and changing. RefusalOf then refuses pages of other sites by
 * Origin or Sec-Fetch-Site, changes made with the read-only token, and non-JSON bodies. Only the
 * tokens change after construction, so only they are read under FTokenMutex.
 */
#include "Access.h"

#include "Options.h"
#include "Secrets.h"

namespace {

// Any other method, unknown ones included, counts as a change.
bool Changing(const std::string& Method) { return Method != "GET" && Method != "HEAD" && Method != "OPTIONS"; }

// A declared type that is JSON: application/json or application/...+json,
// parameters after ';' aside.
bool JsonType(const std::string& Type) {
    std::string Media = Lower(Type.substr(0, Type.find(';')));
    while (!Media.empty() && (Media.back() == ' ' || Media.back() == '\t')) Media.pop_back();
    if (Media == "application/json") return true;
    // "application/" is 12 characters and "+json" is 5, so a size above 17 demands a subtype
    // before "+json". "application/ld+json; charset=utf-8" passes, while "application/+json" and
    // "text/json" do not.
    return Media.rfind("application/", 0) == 0 && Media.size() > 17 && Media.compare(Media.size() - 5, 5, "+json") == 0;
}

// The token of "Bearer TOKEN"; the scheme is case-insensitive.
std::optional<std::string> BearerToken(const std::string& Field) {
    const size_t Space = Field.find(' ');
    if (Space == std::string::npos || !SameLetters(Field.substr(0, Space), "bearer")) return std::nullopt;
    const size_t First = Field.find_first_not_of(' ', Space);
    if (First == std::string::npos) return std::nullopt;
    // "Bearer  abc " gives "abc". The scheme must be followed by a space, so "Bearer" alone gives
    // nothing.
    const size_t Last = Field.find_last_not_of(" \t");
    return Field.substr(First, Last - First + 1);
}

}  // namespace

THttpAccess::THttpAccess(TAccessOptions Options) : FOptions(std::move(Options)) {}

void THttpAccess::SetTokens(std::string Token, std::string ReadToken) {
    std::lock_guard Lock(FTokenMutex);
    FOptions.Token = std::move(Token);
    FOptions.ReadToken = std::move(ReadToken);
}

bool THttpAccess::HostAllowed(const THttpRequest& Head) const {
    {
        std::lock_guard Lock(FTokenMutex);
        // With any token set, Host is not checked, and the token is what refuses other senders.
        if (!FOptions.Token.empty() || !FOptions.ReadToken.empty()) return true;
    }
    const auto Split = SplitHostPort(Head.Field("Host"), 80, false);
    if (!Split) return false;
    return IsLoopbackHost(Split->first) || SameLetters(Split->first, FOptions.Host);
}

bool THttpAccess::OriginAllowed(const std::string& Origin, const THttpRequest& Head) const {
    if (SameLetters(Origin, std::string(FOptions.Tls ? "https://" : "http://") + Head.Field("Host"))) return true;
    for (const std::string& Allowed : FOptions.AllowOrigins)
        if (SameLetters(Origin, Allowed)) return true;
    return false;
}

THttpAccess::TLevel THttpAccess::LevelOf(const THttpRequest& Head) const {
    std::lock_guard Lock(FTokenMutex);
    // With no token at all, everyone gets the change level.
    if (FOptions.Token.empty() && FOptions.ReadToken.empty()) return TLevel::Change;
    const auto Given = BearerToken(Head.Field("Authorization"));
    if (!Given) return TLevel::None;
    // Both compared every time: the time taken tells nothing of which.
    const bool Change = !FOptions.Token.empty() && SameSecret(*Given, FOptions.Token);
    const bool Read = !FOptions.ReadToken.empty() && SameSecret(*Given, FOptions.ReadToken);
    // A token equal to both counts as the change token.
    return Change ? TLevel::Change : Read ? TLevel::Read : TLevel::None;
}

THttpFields THttpAccess::CorsFields(const THttpRequest& Request) const {
    const std::string Origin = Request.Field("Origin");
    // Same-origin requests get no CORS fields; only listed origins do, with Vary so that a cache
    // keeps answers for different origins apart.
    for (const std::string& Allowed : FOptions.AllowOrigins)
        if (!Origin.empty() && SameLetters(Origin, Allowed))
            return {{"Access-Control-Allow-Origin", Origin}, {"Vary", "Origin"}};
    return {};
}

std::optional<THttpAnswer> THttpAccess::RefusalOf(const THttpRequest& Head) const {
    const TLevel Level = LevelOf(Head);
    // The token is judged first, so a wrong token gets 401 even from a refused origin.
    if (Level == TLevel::None) {
        const bool Given = HasField(Head.Fields, "Authorization");
        THttpAnswer A = ErrorAnswer(401, Given ? "wrong token: send Authorization: Bearer TOKEN with the token of the "
                                                 "bridge's --token-file"
                                               : "a token is needed: Authorization: Bearer TOKEN");
        A.Fields.emplace_back("WWW-Authenticate", "Bearer");
        return A;
    }
    // A browser says where a request comes from; a page of another site is
    // refused before anything is done, whatever it sends.
    const std::string Origin = Head.Field("Origin");
    if (!Origin.empty() && !OriginAllowed(Origin, Head))
        return ErrorAnswer(403, "requests from pages of " + Origin +
                                    " are refused; start the bridge with --allow-origin " + Origin + " to allow them");
    if (SameLetters(Head.Field("Sec-Fetch-Site"), "cross-site") && Origin.empty())
        return ErrorAnswer(403,
                           "requests from pages of other sites are refused; start the bridge with "
                           "--allow-origin ORIGIN to allow one");
    // Reads stop here, with any valid token.
    if (!Changing(Head.Method)) return std::nullopt;
    // From here on the request changes something. HasField below tells an absent Content-Type from
    // an empty one: a change with none passes, while one with an empty type gets 415.
    if (Level == TLevel::Read)
        return ErrorAnswer(403, "this token may only read; changes need the token of the bridge's --token-file");
    // A form or text body (what a page can send without asking first) is
    // never taken as a command.
    if (HasField(Head.Fields, "Content-Type") && !JsonType(Head.Field("Content-Type")))
        return ErrorAnswer(415, "changing requests take JSON: send Content-Type: application/json, or no body");
    return std::nullopt;
}
