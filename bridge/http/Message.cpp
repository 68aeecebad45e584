/*
 * Case-insensitive field lookup and JSON error bodies for THttpRequest and THttpAnswer; only ASCII
 * letters fold.
 */
#include "Message.h"

#include <algorithm>

#include "JsonText.h"

namespace {
// Only A–Z folds, so bytes of UTF-8 letters compare exactly.
char LowerChar(char C) { return C >= 'A' && C <= 'Z' ? char(C - 'A' + 'a') : C; }
}  // namespace

bool SameLetters(std::string_view A, std::string_view B) {
    // The size check comes first because std::equal reads B only up to A's length.
    return A.size() == B.size() &&
           std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return LowerChar(X) == LowerChar(Y); });
}

std::string Lower(std::string_view Text) {
    std::string Out(Text);
    for (char& C : Out) C = LowerChar(C);
    return Out;
}

std::string FieldOf(const THttpFields& Fields, std::string_view Name) {
    // The first match wins, so a duplicate field later in the list is never returned.
    for (const auto& [Key, Value] : Fields)
        if (SameLetters(Key, Name)) return Value;
    return {};
}

bool HasField(const THttpFields& Fields, std::string_view Name) {
    return std::any_of(Fields.begin(), Fields.end(), [&](const auto& F) { return SameLetters(F.first, Name); });
}

THttpAnswer ErrorAnswer(int Status, const std::string& Message) {
    THttpAnswer A;
    A.Status = Status;
    // Status appears twice, as the HTTP status and as "code": 404 gives {"code":404,"error":...}.
    A.Body = DumpJson({{"error", Message}, {"code", Status}});
    return A;
}
