// The events stream, GET /api/v1/events: the cards' changes as Server-Sent
// Events in a chunked HTTP/1.1 answer that lasts until the client or the
// bridge goes. What is sent and how much may wait for a client, without
// sockets; the transport (HttpSession.h) only writes the chunks.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "CardHub.h"
#include "Message.h"

// The first event of every stream: every card, as GET /api/v1/cards.
std::string CardsEventText(const std::vector<TCardState>& Cards);
// One event as the stream sends it (relays, availability, received).
std::string EventText(const TCardEvent& Event);
// Sent when a stream has had nothing to say for a while, so that a client
// that has gone is noticed.
inline constexpr char StreamKeepAliveText[] = ": keep-alive\n\n";

// The answer's head, with the given fields (CORS) added.
std::string StreamHead(const THttpFields& Fields);

// One stream's events on their way to its client: queued as they come, one
// chunk written at a time. A client that does not read is not given memory
// to grow into: more than MostUnsent bytes waiting end its stream.
class TEventQueue {
public:
    explicit TEventQueue(std::size_t MostUnsent) : FMostUnsent(MostUnsent) {}

    // The answer's head goes out in front of the first chunk.
    void SetHead(std::string Head) { FHeadPending = std::move(Head); }
    // Queues Text (shared: built once for every stream); false when the
    // client is over the bound and the stream is to end.
    bool Add(std::shared_ptr<const std::string> Text);
    bool Empty() const { return FQueue.empty(); }

    // The next chunk: its framing before the text (with the head, the first
    // time), the text, and the line end after it. Valid until Sent.
    struct TChunk {
        const std::string& Before;
        const std::string& Text;
        const std::string& After;
    };
    TChunk Next();
    // The chunk Next gave has been written.
    void Sent();

private:
    const std::size_t FMostUnsent;
    std::deque<std::shared_ptr<const std::string>> FQueue;
    std::size_t FUnsent = 0;
    std::string FHeadPending, FChunkHead;
};
