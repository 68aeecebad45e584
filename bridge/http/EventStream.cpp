/*
 * Turns cards and card events into Server-Sent Events text and queues a stream's texts as HTTP/1.1
 * chunks. Each event's text is built once and shared by every stream's queue through Add; the
 * transport takes a chunk with Next and calls Sent once it is written. SetHead must come before
 * the first Next, so that the answer's head leads the first chunk.
 */
#include "EventStream.h"

#include <cstdio>

#include "CardJson.h"
#include "JsonText.h"

using nlohmann::json;

std::string CardsEventText(const std::vector<TCardState>& Cards) {
    json List = json::array();
    for (const TCardState& Card : Cards) List.push_back(CardJson(Card));
    // A blank line ends an event, so each text closes with two line ends.
    return "event: cards\ndata: " + DumpJson(List) + "\n\n";
}

std::string EventText(const TCardEvent& Event) {
    switch (Event.Kind) {
        case TCardEvent::TKind::Relays:
            return "event: relays\ndata: " + DumpJson(CardJson(Event.State)) + "\n\n";
        case TCardEvent::TKind::Availability:
            return "event: availability\ndata: " + DumpJson(CardJson(Event.State)) + "\n\n";
        case TCardEvent::TKind::Received:
            return "event: received\ndata: " +
                   DumpJson({{"card", Event.CardId}, {"seq", Event.Line.Seq}, {"text", Event.Line.Text}}) + "\n\n";
    }
    // Reached only for a kind outside the three cases; the empty text is returned.
    return {};
}

std::string StreamHead(const THttpFields& Fields) {
    std::string Head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nX-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& [Name, Value] : Fields) Head += Name + ": " + Value + "\r\n";
    return Head + "\r\n";
}

bool TEventQueue::Add(std::shared_ptr<const std::string> Text) {
    // The count rises before the check, so the refused text is counted too. For example, with a
    // 256 KiB bound and 200 KiB waiting, a 60 KiB text makes 260 KiB and gives false.
    FUnsent += Text->size();
    if (FUnsent > FMostUnsent) return false;
    FQueue.push_back(std::move(Text));
    return true;
}

TEventQueue::TChunk TEventQueue::Next() {
    static const std::string End = "\r\n";
    const std::string& Text = *FQueue.front();
    char Size[24];
    // Chunked encoding gives the size in hex, so a 300-byte text gets the line "12c\r\n".
    std::snprintf(Size, sizeof Size, "%zx\r\n", Text.size());
    // The head is cleared after its first use, so only the first chunk carries it. The framing is
    // kept in a member so that the reference in TChunk stays valid until Sent.
    FChunkHead = FHeadPending + Size;
    FHeadPending.clear();
    return {FChunkHead, Text, End};
}

void TEventQueue::Sent() {
    // Only the front text is taken off and uncounted: the one Next framed.
    FUnsent -= FQueue.front()->size();
    FQueue.pop_front();
}
