// The events stream without a socket: the chunks a client gets, the head in
// front of the first, and the bound that ends a stream whose client does
// not read.
#include <gtest/gtest.h>

#include "EventStream.h"

namespace {

// Drains the queue as a socket writer would: each Next is paired with a Sent, and Before, Text and
// After are joined, so the result is the bytes a client would receive in order.
std::string Written(TEventQueue& Queue) {
    std::string Out;
    while (!Queue.Empty()) {
        const auto Chunk = Queue.Next();
        Out += Chunk.Before + Chunk.Text + Chunk.After;
        Queue.Sent();
    }
    return Out;
}

TEST(EventStream, EventsGoOutAsChunksWithTheHeadInFrontOfTheFirst) {
    TEventQueue Queue(1024);
    Queue.SetHead(StreamHead({{"Access-Control-Allow-Origin", "https://dash.example"}}));
    TCardEvent Event;
    Event.Kind = TCardEvent::TKind::Received;
    Event.CardId = "com1";
    Event.Line = {7, "OK"};
    const std::string Text = EventText(Event);
    // The event name comes from Kind, the data line carries CardId and both parts of Line, and a
    // blank line closes the event.
    EXPECT_EQ(Text, "event: received\ndata: {\"card\":\"com1\",\"seq\":7,\"text\":\"OK\"}\n\n");
    ASSERT_TRUE(Queue.Add(std::make_shared<const std::string>(Text)));
    ASSERT_TRUE(Queue.Add(std::make_shared<const std::string>(StreamKeepAliveText)));
    const std::string Out = Written(Queue);
    const std::string Head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nX-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n"
        "Access-Control-Allow-Origin: https://dash.example\r\n\r\n";
    // 59 bytes: 0x3b.
    ASSERT_EQ(Text.size(), 59u);
    // Each chunk is its length in hex, CRLF, the text, then CRLF. 59 bytes gives "3b", and ":
    // keep-alive\n\n" is 14 bytes, giving "e". The head set before the first Add comes only before
    // the first chunk.
    EXPECT_EQ(Out, Head + "3b\r\n" + Text + "\r\ne\r\n: keep-alive\n\n\r\n");
    // The head only once.
    ASSERT_TRUE(Queue.Add(std::make_shared<const std::string>("x")));
    // The head was already written, so the one-byte "x" comes out as the bare chunk "1\r\nx\r\n".
    EXPECT_EQ(Written(Queue), "1\r\nx\r\n");
}

TEST(EventStream, AClientOverTheBoundOfUnsentBytesEndsItsStream) {
    TEventQueue Queue(100);
    const auto Forty = std::make_shared<const std::string>(40, 'e');
    EXPECT_TRUE(Queue.Add(Forty));
    EXPECT_TRUE(Queue.Add(Forty));
    // What was written no longer counts.
    Queue.Next();
    Queue.Sent();
    // With the first 40 bytes marked sent, two 40-byte texts are unsent, 80 of the 100. The next
    // Add would bring that to 120, so it returns false.
    EXPECT_TRUE(Queue.Add(Forty));
    EXPECT_FALSE(Queue.Add(Forty));
}

TEST(EventStream, TheFirstEventListsEveryCard) {
    TCardState Card;
    Card.Id = "com1";
    Card.Port = "COM1";
    Card.Device = "/nonexistent/relaycard";
    Card.Available = true;
    Card.Relays = {{1, "Licht", true}};
    // Object keys come out in alphabetical order, both for the card and for each relay.
    EXPECT_EQ(CardsEventText({Card}),
              "event: cards\ndata: [{\"available\":true,\"device\":\"/nonexistent/relaycard\",\"id\":\"com1\",\"port\":\"COM1\","
              "\"relays\":[{\"caption\":\"Licht\",\"n\":1,\"on\":true}]}]\n\n");
}

}  // namespace
