// An HTTP request and answer as the API layer sees them: no sockets, no
// library types, so the API is tested in process and the transport can be
// swapped without touching a route.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using THttpFields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field Name (case-insensitive); empty when absent.
std::string FieldOf(const THttpFields& Fields, std::string_view Name);
bool HasField(const THttpFields& Fields, std::string_view Name);
bool SameLetters(std::string_view A, std::string_view B);  // ASCII case-insensitive
std::string Lower(std::string_view Text);

struct THttpRequest {
    std::string Method;  // "GET", as sent
    std::string Target;  // "/api/v1/cards?x=1", as sent
    THttpFields Fields;
    std::string Body;
    bool HasBody = false;  // Content-Length above 0 or a chunked body
    std::string Field(std::string_view Name) const { return FieldOf(Fields, Name); }
    // The method and the path, as logs name a request: never the query,
    // where a client may have put something private.
    std::string Route() const { return Method + " " + Target.substr(0, Target.find('?')); }
};

struct THttpAnswer {
    int Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    THttpFields Fields;
    // The transport sends the head and then the events, until the client
    // goes or the bridge stops.
    bool EventStream = false;
};

// The answer for an error: {"error": Message, "code": Status}.
THttpAnswer ErrorAnswer(int Status, const std::string& Message);
