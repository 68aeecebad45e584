// The HTTP transport in process on a free loopback port, with the cards in
// memory: what a hostile or careless client sends is bounded while it is
// read, slow clients and open streams leave room for others, a stream
// whose client does not read is ended, HTTPS with a certificate made here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <thread>

#include "BridgeProcess.h"
#include "HttpServer.h"
#include "RecordingHub.h"

namespace {

// Runs a real THttpServer over TRecordingHub on loopback. Each test calls Serve first, since Port
// stays 0 until then.
class HttpTransport : public ::testing::Test {
protected:
    void Serve(THttpOptions Options = {}) {
        // Port 0 lets the system choose a free port. Bind returns the one chosen, and Start
        // follows it, so Port is known before any client connects.
        Options.Port = 0;
        Server = std::make_unique<THttpServer>(Hub, Options);
        Port = Server->Bind();
        Server->Start();
    }
    void TearDown() override {
        // Only tests that called Serve have a server to stop.
        if (Server) Server->Stop();
    }
    // Sends Bytes (as far as the bridge takes them) and gives what came back
    // before the bridge closed the connection.
    std::string Exchange(const std::string& Bytes, bool* Closed) {
        // A fresh connection for each call, so no case sees another's state.
        const int Fd = ConnectLoopback(Port);
        EXPECT_GE(Fd, 0);
        SendAll(Fd, Bytes);
        // Waits up to 15 s; Closed tells whether the bridge closed the connection within that
        // time.
        const std::string Reply = ReadUntilClosed(Fd, 15s, Closed);
        ::close(Fd);
        return Reply;
    }

    TRecordingHub Hub;
    std::unique_ptr<THttpServer> Server;
    int Port = 0;
};

// Builds a chunked body of at least Bytes bytes in 1000-byte chunks, "3e8" being 1000 in hex.
// 1<<20 bytes needs 1049 chunks, 1049000 bytes, then the zero chunk that ends the body.
std::string Chunked(size_t Bytes) {
    std::string Body;
    const std::string Piece(1000, ' ');
    for (size_t Sent = 0; Sent < Bytes; Sent += Piece.size()) Body += "3e8\r\n" + Piece + "\r\n";
    return Body + "0\r\n\r\n";
}

TEST_F(HttpTransport, EveryRequestIsBoundedInBytesWhileItIsRead) {
    Serve();
    const std::string Put =
        "PUT /api/v1/cards/com1/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\n";
    struct TCase {
        std::string Name, Bytes, Status;
    };
    std::string ManyLines;
    // 20000 lines of six bytes each, 120000 bytes of header.
    for (int I = 0; I < 20000; ++I) ManyLines += "a: b\r\n";
    // 431 is for a head too large, 413 for a body too large and 400 for a malformed length or
    // chunk. The declared megabyte is refused on its Content-Length alone, since its body never
    // comes.
    const std::vector<TCase> Cases = {
        {"many header lines", "GET /api/v1/cards HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ManyLines + "\r\n", "431"},
        {"an endless header line", "GET /api/v1/cards HTTP/1.1\r\nX: " + std::string(1 << 20, 'a'), "431"},
        {"an endless request line", "GET /" + std::string(1 << 20, 'a'), "431"},
        {"a chunked megabyte", Put + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(1 << 20), "413"},
        {"a declared megabyte, not sent", Put + "Content-Length: 1048576\r\n\r\n", "413"},
        {"a Content-Length with letters", Put + "Content-Length: 12abc\r\n\r\n{\"on\": true}", "400"},
        {"two Content-Lengths", Put + "Content-Length: 12\r\nContent-Length: 13\r\n\r\n{\"on\": true}", "400"},
        {"a malformed chunk", Put + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{\"on\": true}\r\n0\r\n\r\n", "400"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        bool Closed = false;
        const auto Begin = std::chrono::steady_clock::now();
        const std::string Reply = Exchange(C.Bytes, &Closed);
        // rfind from position 0 checks that the reply starts with the status line.
        EXPECT_EQ(Reply.rfind("HTTP/1.1 " + C.Status, 0), 0u) << Reply.substr(0, 300);
        EXPECT_NE(Reply.find("\"code\":" + C.Status), std::string::npos) << Reply.substr(0, 300);
        EXPECT_TRUE(Closed);
        // Answered at once, not after the request's 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - Begin, 8s);
        // No refused request reaches the card.
        EXPECT_TRUE(Hub.TakeCommands().empty());
    }
    // A chunked body within the bound is a body like any other.
    bool Closed = false;
    // Chunks of 5 and 7 bytes, "{\"on\"" and ": true}", which together make {"on": true}.
    const std::string Small = "5\r\n{\"on\"\r\n7\r\n: true}\r\n0\r\n\r\n";
    const std::string Reply =
        Exchange(Put + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + Small, &Closed);
    EXPECT_EQ(Reply.rfind("HTTP/1.1 200", 0), 0u) << Reply;
    EXPECT_EQ(Hub.TakeCommands(), std::vector<std::string>{"com1 set 1 on"});
}

TEST_F(HttpTransport, APostWithoutBodyIsAnsweredAtOnceAndKeptAlive) {
    Serve();
    const int Fd = ConnectLoopback(Port);
    const std::string Toggle = "POST /api/v1/cards/com1/relays/2/toggle HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Both requests go in one write with no Content-Length, so each must be taken as complete at
    // its blank line.
    ASSERT_TRUE(SendAll(Fd, Toggle + Toggle));
    std::string Replies;
    // Reads in 100 ms slices, at most 50, until a second status line shows. Searching from 1 skips
    // the first one at position 0. The connection stays open, so each read ends by time.
    for (int I = 0; I < 50 && Replies.find("HTTP/1.1 200", 1) == std::string::npos; ++I)
        Replies += ReadUntilClosed(Fd, 100ms);
    ::close(Fd);
    EXPECT_NE(Replies.find("HTTP/1.1 200", 1), std::string::npos) << Replies;
    // Both toggles reached the card, one per request.
    EXPECT_EQ(Hub.TakeCommands(), (std::vector<std::string>{"com1 toggle 2", "com1 toggle 2"}));
}

// A few routes through the real server, one connection each: the API's
// answers arrive whole with the transport's own fields, and only what the
// API took reaches the card.
TEST_F(HttpTransport, RoutesAnswerThroughTheServerAsTheApiSays) {
    THttpOptions Options;
    Options.Token = "change-token";
    Options.ReadToken = "read-token";
    Serve(Options);
    const std::string Change = "Authorization: Bearer change-token", Read = "Authorization: Bearer read-token",
                      Json = "Content-Type: application/json";
    struct TCase {
        std::string Method, Path, Body;
        std::vector<std::string> Headers;
        int Status;
        std::string Says;     // in the body
        std::string Command;  // what reached the card; empty: nothing
    };
    const std::vector<TCase> Cases = {
        {"GET", "/api/v1/cards", "", {Read}, 200, "\"id\":\"card2\"", ""},
        {"GET", "/api/v1/cards", "", {}, 401, "a token is needed", ""},
        {"PUT", "/api/v1/cards/com1/relays/4", R"({"on": true})", {Change, Json}, 200, "\"on\":true", "com1 set 4 on"},
        {"PUT", "/api/v1/cards/com1/relays/4", R"({"on": true})", {Read, Json}, 403, "may only read", ""},
        {"POST", "/api/v1/cards/com1/relays/6/toggle", "", {Change}, 400, "no relay 6: the card has relays 1 to 5", ""},
        {"POST", "/api/v1/cards/com1/relays/2/pulse", R"({"ms": 9})", {Change, Json}, 400,
         "a pulse lasts 10 ms to 1 h (3600000 ms)", ""},
        {"POST", "/api/v1/cards/com1/relays/2/pulse", R"({"ms": 250})", {Change, Json}, 200, "", "com1 pulse 2 250"},
        {"DELETE", "/api/v1/cards", "", {Change}, 405, "use GET", ""},
        {"GET", "/api/v2/cards", "", {Change}, 404, "no such resource", ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Method + " " + C.Path + " " + C.Body);
        // Http opens one connection per request and gives back status, head and body.
        const THttpReply Reply = Http(Port, C.Method, C.Path, C.Body, C.Headers);
        EXPECT_EQ(Reply.Status, C.Status) << Reply.Head << Reply.Body;
        EXPECT_NE(Reply.Body.find(C.Says), std::string::npos) << Reply.Body;
        // Every answer, errors included, carries the transport's nosniff field.
        EXPECT_NE(Reply.Head.find("X-Content-Type-Options: nosniff"), std::string::npos) << Reply.Head;
        const auto Commands = Hub.TakeCommands();
        EXPECT_EQ(Commands, C.Command.empty() ? std::vector<std::string>{} : std::vector<std::string>{C.Command});
    }
}

TEST_F(HttpTransport, SlowClientsLeaveRoomAndThoseBeyondTheBoundAreToldAtOnce) {
    Serve();
    std::vector<int> Slow;
    // 120 connections that send a request line and Host but never the blank line, so each head
    // stays unfinished.
    for (int I = 0; I < 120; ++I) {
        Slow.push_back(ConnectLoopback(Port));
        SendAll(Slow.back(), "GET /api/v1/cards HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // A complete request still gets 200 while they wait.
    const THttpReply Plain = Http(Port, "GET", "/api/v1/cards", "", {});
    EXPECT_EQ(Plain.Status, 200);
    // Ten more connections; the test expects the last of them to be past the connection bound.
    for (int I = 0; I < 10; ++I) Slow.push_back(ConnectLoopback(Port));
    bool Closed = false;
    // Past the bound, the bridge answers 503 without waiting for a request; 5 s is the most the
    // test waits for it.
    const std::string Busy = ReadUntilClosed(Slow.back(), 5s, &Closed);
    EXPECT_EQ(Busy.rfind("HTTP/1.1 503", 0), 0u) << Busy;
    EXPECT_NE(Busy.find("try again"), std::string::npos);
    for (int Fd : Slow) ::close(Fd);
}

// Opens an events stream and returns without reading anything.
int OpenStream(int Port) {
    const int Fd = ConnectLoopback(Port);
    SendAll(Fd, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return Fd;
}

// What a stream sent until Text came (or a bound passed).
std::string ReadUntil(int Fd, const std::string& Text) {
    std::string Got;
    // Up to 100 reads of 50 ms each, about 5 s at most.
    for (int I = 0; I < 100 && Got.find(Text) == std::string::npos; ++I) Got += ReadUntilClosed(Fd, 50ms);
    return Got;
}

TEST_F(HttpTransport, EventStreamsLeaveRoomForPlainRequests) {
    THttpOptions Options;
    // Eight connections, of which streams may hold six, leaving two for plain requests.
    Options.MaxConnections = 8;
    Options.MaxStreams = 6;
    Serve(Options);
    std::vector<int> Streams;
    for (int I = 0; I < 6; ++I) {
        Streams.push_back(OpenStream(Port));
        EXPECT_NE(ReadUntil(Streams.back(), "event: cards").find("event: cards"), std::string::npos);
    }
    // A seventh stream is refused while connections are still free.
    const THttpReply Refused = Http(Port, "GET", "/api/v1/events", "", {});
    EXPECT_EQ(Refused.Status, 503);
    EXPECT_NE(Refused.Body.find("too many events streams"), std::string::npos) << Refused.Body;
    // Plain requests are still served with all six streams open.
    EXPECT_EQ(Http(Port, "GET", "/api/v1/cards", "", {}).Status, 200);
    // A stream that ends gives its place back.
    ::close(Streams.back());
    Streams.pop_back();
    bool Opened = false;
    // The bridge notices the close in its own time, so opening is retried up to 100 times. Each
    // descriptor is kept, refused ones too, so all are closed at the end.
    for (int I = 0; I < 100 && !Opened; ++I) {
        const int Fd = OpenStream(Port);
        Opened = ReadUntilClosed(Fd, 100ms).find("event: cards") != std::string::npos;
        Streams.push_back(Fd);
    }
    EXPECT_TRUE(Opened);
    for (int Fd : Streams) ::close(Fd);
}

TEST_F(HttpTransport, AStreamWhoseClientDoesNotReadIsEnded) {
    THttpOptions Options;
    // An unsent bound of 64 KiB per stream.
    Options.MostUnsent = 64 * 1024;
    Serve(Options);
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int Small = 4096;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(uint16_t(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    SendAll(Fd, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // the stream is open; nothing is read from here on
    TCardEvent Event;
    Event.Kind = TCardEvent::TKind::Received;
    Event.CardId = "com1";
    Event.Line.Text = std::string(12 * 1024, 'x');
    // 4000 events of 12 KiB each, 49152000 bytes of text in all.
    const size_t Sent = 4000;
    for (size_t I = 0; I < Sent; ++I) {
        Event.Line.Seq = I + 1;
        Hub.Emit(Event);
    }
    bool Closed = false;
    size_t Got = 0;
    // Reads up to 100 times for 200 ms each, until the bridge closes.
    for (int I = 0; I < 100 && !Closed; ++I) Got += ReadUntilClosed(Fd, 200ms, &Closed).size();
    ::close(Fd);
    EXPECT_TRUE(Closed);
    // The client got less than half, 24576000 bytes, so the stream was ended rather than carried
    // through.
    EXPECT_LT(Got, Sent * Event.Line.Text.size() / 2);
    // The bridge still answers other clients.
    EXPECT_EQ(Http(Port, "GET", "/api/v1/cards", "", {}).Status, 200);
}

// Not by what piles up here but by time: a write that the client has not
// taken for StreamStall ends the stream.
TEST_F(HttpTransport, AStreamWhoseClientHasNotReadForAWhileIsEnded) {
    THttpOptions Options;
    // 256 MiB is far above the 2000 events of 12 KiB sent below, 24576000 bytes, so only
    // StreamStall can end the stream.
    Options.MostUnsent = 256 * 1024 * 1024;
    Options.StreamStall = 500ms;
    Options.MaxStreams = 1;  // its place comes free when it is ended
    Serve(Options);
    const int Fd = OpenStream(Port);
    // Waiting for the cards event makes sure the stream is open before events are emitted.
    ReadUntil(Fd, "event: cards");
    TCardEvent Event;
    Event.Kind = TCardEvent::TKind::Received;
    Event.CardId = "com1";
    Event.Line.Text = std::string(12 * 1024, 'x');
    for (uint64_t Seq = 1; Seq <= 2000; ++Seq) {
        Event.Line.Seq = Seq;
        Hub.Emit(Event);
    }
    // The client reads nothing; another stream is refused until the stalled
    // one is ended.
    bool Opened = false;
    // Up to 200 tries, each with up to about 5 s of reading and 100 ms of sleep, until a stream
    // opens once the stalled one frees the only place.
    for (int I = 0; I < 200 && !Opened; ++I) {
        const int Other = OpenStream(Port);
        const std::string Got = ReadUntil(Other, "\r\n\r\n");
        // A match at position 0 means the reply begins with the 200 status line.
        Opened = Got.find("HTTP/1.1 200") == 0;
        ::close(Other);
        if (!Opened) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(Opened);
    bool Closed = false;
    size_t Got = 0;
    for (int I = 0; I < 100 && !Closed; ++I) Got += ReadUntilClosed(Fd, 200ms, &Closed).size();
    ::close(Fd);
    EXPECT_TRUE(Closed);
    // The stalled client never got everything that was emitted.
    EXPECT_LT(Got, 2000 * Event.Line.Text.size());
}

TEST_F(HttpTransport, EachStreamGetsEveryEventInOrder) {
    Serve();
    std::vector<int> Streams;
    for (int I = 0; I < 20; ++I) Streams.push_back(OpenStream(Port));
    // Waiting for each stream's cards event makes sure all 20 are open before the first event.
    for (int Fd : Streams) ReadUntil(Fd, "event: cards");
    TCardEvent Event;
    Event.Kind = TCardEvent::TKind::Received;
    Event.CardId = "com1";
    for (uint64_t Seq = 1; Seq <= 50; ++Seq) {
        Event.Line = {Seq, "line " + std::to_string(Seq)};
        Hub.Emit(Event);
    }
    for (int Fd : Streams) {
        // Reads until the last line has arrived.
        const std::string Text = ReadUntil(Fd, "\"line 50\"");
        size_t At = 0;
        for (int Seq = 1; Seq <= 50; ++Seq) {
            At = Text.find("\"line " + std::to_string(Seq) + "\"", At);
            ASSERT_NE(At, std::string::npos) << Seq;
        }
        ::close(Fd);
    }
}

// A certificate of this test's own, made with openssl.
struct TCertificate {
    TTempDir Dir;
    // Dir / name gives a path inside the temporary directory.
    std::string Cert = Dir / "cert.pem", Key = Dir / "key.pem";
    bool Made = false;
    TCertificate() {
        const std::string Command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -keyout '" +
            Key + "' -out '" + Cert + "' >/dev/null 2>&1";
        // Made is false when the command exits nonzero, openssl missing included, and the test
        // asserts it.
        Made = std::system(Command.c_str()) == 0;
    }
};

TEST_F(HttpTransport, HttpsCarriesTheApiAndPlainHttpIsNotAnswered) {
    TCertificate Certificate;
    ASSERT_TRUE(Certificate.Made) << "openssl could not make a certificate";
    THttpOptions Options;
    Options.TlsCert = Certificate.Cert;
    Options.TlsKey = Certificate.Key;
    Options.Token = "s3cret";
    Serve(Options);

    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    asio::io_context Io;
    asio::ssl::context Context(asio::ssl::context::tls_client);
    // The client context trusts this certificate file and verifies the server against it.
    Context.load_verify_file(Certificate.Cert);
    Context.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> Stream(Io, Context);
    Stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), uint16_t(Port)});
    // One TLS connection carries both requests and then the stream.
    Stream.handshake(asio::ssl::stream_base::client);
    for (const char* Target : {"/api/v1/cards", "/api/v1/cards/com1/relays/5/toggle"}) {
        SCOPED_TRACE(Target);
        const bool Toggle = std::string(Target).find("toggle") != std::string::npos;
        // 11 is HTTP/1.1 in Beast's numbering.
        http::request<http::string_body> Request(Toggle ? http::verb::post : http::verb::get, Target, 11);
        Request.set(http::field::host, "127.0.0.1");
        Request.set(http::field::authorization, "Bearer s3cret");
        // Sets Content-Length: 0 for the empty body, so the POST is complete.
        Request.prepare_payload();
        http::write(Stream, Request);
        boost::beast::flat_buffer Buffer;
        http::response<http::string_body> Response;
        http::read(Stream, Buffer, Response);
        EXPECT_EQ(Response.result_int(), 200) << Response.body();
        // Both answers name com1: one is the card list and the other the toggled card.
        EXPECT_NE(Response.body().find("\"id\":\"com1\""), std::string::npos);
    }
    EXPECT_EQ(Hub.TakeCommands(), std::vector<std::string>{"com1 toggle 5"});
    // The events stream over TLS (it stays on the requests' loop).
    http::request<http::empty_body> Events(http::verb::get, "/api/v1/events", 11);
    Events.set(http::field::host, "127.0.0.1");
    Events.set(http::field::authorization, "Bearer s3cret");
    http::write(Stream, Events);
    std::string Got;
    // The stream does not end, so raw reads of up to 4096 bytes are taken, at most 20, until the
    // cards event shows; the response head is in what they return.
    for (int I = 0; I < 20 && Got.find("event: cards") == std::string::npos; ++I) {
        char Buffer[4096];
        Got.append(Buffer, Stream.read_some(asio::buffer(Buffer)));
    }
    EXPECT_NE(Got.find("text/event-stream"), std::string::npos) << Got;
    EXPECT_NE(Got.find("event: cards"), std::string::npos) << Got;
    // Plain HTTP on the HTTPS port gets no answer a client could take.
    EXPECT_EQ(Http(Port, "GET", "/api/v1/cards", "", {"Authorization: Bearer s3cret"}).Status, 0);
}

}  // namespace
