// One HTTP connection, plain or TLS, from its first byte to its close:
// the request read within its bounds in bytes and time, handed to the API,
// the answer written within its deadline, a refused body drained for a
// moment; or the events stream written until one side goes.
#pragma once

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <type_traits>

#include "HttpServerCore.h"
#include "Log.h"

namespace HttpTransport {

namespace beast = boost::beast;
namespace http = beast::http;

// Serves one connection, plain or TLS, as a state machine on its loop's thread: Begin, after a TLS
// handshake when there is one, waits for a request; the head is parsed and checked by the API, the
// body is read, and the API's reply is sent, after which the session waits for the next request,
// lingers or closes. An events answer turns the session into a stream; a plain socket is handed to
// a new session on the events loop. One timer with a generation count bounds each state, and every
// handler holds the session through Me, so it lives until its last handler has run.
template <class TStream>
class TSession final : public TConnection {
public:
    // The stream is made in place from Args: a TLS stream is not moved
    // once made.
    template <class... TArgs>
    TSession(TServerCore& Server, TLoop& Loop, TArgs&&... Args)
        : FServer(Server),
          FLoop(Loop),
          FStream(std::forward<TArgs>(Args)...),
          FBuffer(Server.Options.MaxHead + Server.Options.MaxBody + 4096),
          FTimer(*Loop.Io) {}

    void Begin() override {
        // A plain socket has no handshake; under TLS the handshake counts against RequestTimeout.
        if constexpr (std::is_same_v<TStream, tcp::socket>) {
            WaitForRequest();
        } else {
            Arm(FServer.Options.RequestTimeout);
            FState = TState::Reading;
            FStream.async_handshake(asio::ssl::stream_base::server, [Self = Me()](beast::error_code Error) {
                if (Error) return Self->Close();
                Self->WaitForRequest();
            });
        }
    }

    void CloseUnlessAnswering() override {
        // Waiting means the API has the request and its reply is still to come, so that session is
        // left open as well.
        if (FState == TState::Writing || FState == TState::Waiting) return;
        Close();
    }

    void Close() override {
        // Closing twice does nothing, so timers, handlers and Stop may each call it.
        if (FState == TState::Closed) return;
        FState = TState::Closed;
        FTimer.cancel();
        beast::error_code Ignored;
        Socket().shutdown(tcp::socket::shutdown_both, Ignored);
        Socket().close(Ignored);
        // Forget drops the loop's reference, and handlers still pending keep the session alive
        // until they have run.
        FServer.Forget(shared_from_this(), FLoop);
    }

    void Push(std::shared_ptr<const std::string> Text) override {
        // Pushes reach only a session that is streaming, so a stream being set up or closed drops
        // them.
        if (FState != TState::Streaming) return;
        // A client over the MostUnsent bound loses its stream instead of the queue growing.
        if (!FEvents.Add(std::move(Text))) return Close();
        WriteNext();
    }

private:
    enum class TState { Idle, Reading, Waiting, Writing, Streaming, Lingering, Closed };

    std::shared_ptr<TSession> Me() { return std::static_pointer_cast<TSession>(shared_from_this()); }
    tcp::socket& Socket() {
        if constexpr (std::is_same_v<TStream, tcp::socket>)
            return FStream;
        else
            return FStream.next_layer();
    }

    // One timer per connection; a newer deadline replaces the older.
    void Arm(std::chrono::milliseconds After) {
        FTimer.expires_after(After);
        // Each Arm takes a new generation, and a wait that fires for an older one does nothing.
        // For example, when Arm(KeepAlive) is followed by Arm(RequestTimeout), the first wait sees
        // generation 1 against 2 and returns.
        FTimer.async_wait([Self = Me(), Generation = ++FGeneration](beast::error_code Error) {
            if (Error || Generation != Self->FGeneration || Self->FState == TState::Closed) return;
            Self->TimedOut();
        });
    }
    void Disarm() {
        // Raising the generation makes a wait that has already fired do nothing, which cancel
        // alone cannot ensure.
        ++FGeneration;
        FTimer.cancel();
    }

    void TimedOut() {
        // While streaming, an idle timer is the StreamKeepAlive one, so it sends a comment. During
        // a write it is the StreamStall timer, so the stream closes.
        if (FState == TState::Streaming && !FWriting) {
            Push(std::make_shared<const std::string>(StreamKeepAliveText));
            return;
        }
        Close();  // idle too long, a request too slow, an answer not taken
    }

    // Idle until the first byte (KeepAlive), then the whole request within
    // RequestTimeout: a client sending a byte now and then cannot hold a
    // connection. The first bytes are read, not waited for on the socket:
    // under TLS they may already sit in the session, taken in with the
    // handshake.
    void WaitForRequest() {
        if (FServer.Stopping) return Close();
        // Bytes left after the last request, or taken in with the handshake, start the next head
        // without waiting on the socket.
        if (FBuffer.size() > 0) return ReadHead();
        FState = TState::Idle;
        Arm(FServer.Options.KeepAlive);
        FStream.async_read_some(FBuffer.prepare(4096), [Self = Me()](beast::error_code Error, size_t N) {
            // A read that ends after the state has changed, for instance through Stop, closes the
            // session rather than going on.
            if (Error || Self->FState != TState::Idle) return Self->Close();
            Self->FBuffer.commit(N);
            Self->ReadHead();
        });
    }

    void ReadHead() {
        FState = TState::Reading;
        // A fresh parser for each request, since a parser serves one message only.
        FParser.emplace();
        // A head longer than MaxHead fails with header_limit, which is answered with a 431.
        FParser->header_limit(std::uint32_t(FServer.Options.MaxHead));
        FParser->body_limit(std::uint64_t(FServer.Options.MaxBody));
        FRequest = {};
        Arm(FServer.Options.RequestTimeout);
        http::async_read_header(FStream, FBuffer, *FParser,
                                [Self = Me()](beast::error_code Error, size_t) { Self->HeadRead(Error); });
    }

    // A request that cannot be read further is answered and the connection
    // ends: what follows it cannot be told from a next request.
    bool RefuseUnreadable(beast::error_code Error) {
        // buffer_overflow comes when FBuffer, sized in the constructor, fills before the head
        // ends.
        if (Error == http::error::header_limit || Error == http::error::buffer_overflow) {
            Send(ErrorAnswer(431, "the request's head is too large (at most " +
                                      std::to_string(FServer.Options.MaxHead / 1024) +
                                      " KiB); send fewer or shorter header fields"),
                 true);
            return true;
        }
        if (Error == http::error::body_limit) {
            Send(ErrorAnswer(413, "the body is too large (at most " + std::to_string(FServer.Options.MaxBody / 1024) +
                                      " KiB); send a small JSON object"),
                 true);
            return true;
        }
        // Any other parser error is a malformed request and gets a 400. end_of_stream and
        // partial_message mean the client closed, so the connection just ends.
        if (Error.category() == http::make_error_code(http::error::bad_method).category() &&
            Error != http::error::end_of_stream && Error != http::error::partial_message) {
            Send(ErrorAnswer(400, "malformed request (" + Error.message() + "); send HTTP/1.1 as RFC 9112 says"), true);
            return true;
        }
        return false;
    }

    void HeadRead(beast::error_code Error) {
        // The state has changed, by a timeout or a close, so this read's result comes too late and
        // is ignored.
        if (FState != TState::Reading) return;
        if (Error) {
            if (!RefuseUnreadable(Error)) Close();
            return;
        }
        const auto& Head = FParser->get();
        FRequest.Method = std::string(Head.method_string());
        FRequest.Target = std::string(Head.target());
        for (const auto& Field : Head)
            FRequest.Fields.emplace_back(std::string(Field.name_string()), std::string(Field.value()));
        // The parser is not done after the head only when a body follows.
        FRequest.HasBody = !FParser->is_done();
        FKeepAlive = Head.keep_alive();
        // A refusal sent while a body is still unread closes the connection afterwards, since that
        // body cannot be told from a next request.
        if (auto Refusal = FServer.Api.RefusalOfHead(FRequest)) return Send(std::move(*Refusal), FRequest.HasBody);
        if (!FRequest.HasBody) return Handle();
        // A client that asked for 100-continue waits for it before sending the body.
        if (SameLetters(FRequest.Field("Expect"), "100-continue")) {
            static const std::string Continue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(FStream, asio::buffer(Continue), [Self = Me()](beast::error_code E, size_t) {
                if (E) return Self->Close();
                Self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        http::async_read(FStream, FBuffer, *FParser, [Self = Me()](beast::error_code Error, size_t) {
            if (Self->FState != TState::Reading) return;
            if (Error) {
                if (!Self->RefuseUnreadable(Error)) Self->Close();
                return;
            }
            // The body is moved out of the parser, which is replaced at the next ReadHead.
            Self->FRequest.Body = std::move(Self->FParser->get().body());
            Self->Handle();
        });
    }

    void Handle() {
        // The card may take its time (a pulse): no deadline while it works.
        FState = TState::Waiting;
        // No deadline runs while the API works on the request.
        Disarm();
        std::weak_ptr<asio::io_context> WeakIo = FServer.Io;
        // Reply may come on the card's thread, so the answer is dispatched onto the main loop. If
        // that loop is already gone, the answer is dropped.
        FServer.Api.Handle(FRequest, [Self = Me(), WeakIo](THttpAnswer Answer) {
            auto Io = WeakIo.lock();
            if (!Io) return;
            asio::dispatch(*Io, [Self, Answer = std::move(Answer)]() mutable { Self->Deliver(std::move(Answer)); });
        });
    }

    void Deliver(THttpAnswer Answer) {
        // A session that closed while the card worked ignores its answer.
        if (FState != TState::Waiting) return;
        if (!Answer.EventStream) return Send(std::move(Answer), false);
        if (FServer.Stopping) return Send(ErrorAnswer(503, "the bridge is stopping; try again once it is back"), true);
        // A stream place is reserved before any work, and it is given back through Forget when the
        // stream's session closes.
        if (!FServer.ReserveStream())
            return Send(
                ErrorAnswer(503, "too many events streams (at most " + std::to_string(FServer.Options.MaxStreams) +
                                     "); close one or try again later"),
                true);
        if constexpr (std::is_same_v<TStream, tcp::socket>) {
            // To the events loop, as a session of its own on the same socket.
            beast::error_code Error;
            // The socket's protocol is needed to rebuild the socket on the events loop from its
            // descriptor.
            const auto Protocol = FStream.local_endpoint(Error).protocol();
            const int Fd = Error ? -1 : FStream.release(Error);
            // Marked closed without closing the socket, since the descriptor now belongs to the
            // new session.
            FState = TState::Closed;
            Disarm();
            FServer.Forget(shared_from_this(), FLoop);
            if (Fd < 0) {
                // Without a descriptor no stream session exists to give the place back, so it is
                // returned here.
                --FServer.StreamCount;
                return;
            }
            auto Moved = std::make_shared<TSession>(FServer, FServer.Events, *FServer.Events.Io, Protocol, Fd);
            // The request goes along so the stream's head can take the CORS fields for its origin.
            Moved->FRequest = std::move(FRequest);
            asio::post(*FServer.Events.Io, [Moved] { Moved->StartStream(); });
        } else {
            StartStream();
        }
    }

    void StartStream() {
        // A session moved from the main loop is new to this loop and counted here; a TLS session
        // is already in Open, so it is not counted twice.
        if (FLoop.Open.insert(shared_from_this()).second) ++FServer.OpenCount;
        FLoop.Streams.insert(shared_from_this());
        // A stream that begins while the bridge stops is closed at once, and Close gives its place
        // back.
        if (FServer.Stopping) return Close();
        FState = TState::Streaming;
        FEvents.SetHead(StreamHead(FServer.Api.CorsFields(FRequest)));
        // The stream's first event lists every card, and the head goes out in front of it.
        Push(std::make_shared<const std::string>(FServer.Api.CardsEvent()));
        WatchStreamClient();
    }

    // A stream's client sends nothing; a read that ends tells it went.
    void WatchStreamClient() {
        // Whatever the client sends is read into FSink and dropped; only a read error, meaning the
        // client has gone, matters.
        FStream.async_read_some(asio::buffer(FSink), [Self = Me()](beast::error_code Error, size_t) {
            if (Error) return Self->Close();
            Self->WatchStreamClient();
        });
    }

    void WriteNext() {
        // One write at a time: the queue's framing is valid only until Sent.
        if (FWriting || FEvents.Empty() || FState != TState::Streaming) return;
        FWriting = true;
        const auto Chunk = FEvents.Next();
        const std::array<asio::const_buffer, 3> Buffers = {asio::buffer(Chunk.Before), asio::buffer(Chunk.Text),
                                                           asio::buffer(Chunk.After)};
        // A write still pending after StreamStall ends the stream through TimedOut.
        Arm(FServer.Options.StreamStall);
        asio::async_write(FStream, Buffers, [Self = Me()](beast::error_code Error, size_t) {
            Self->FWriting = false;
            if (Error || Self->FState != TState::Streaming) return Self->Close();
            Self->FEvents.Sent();
            if (Self->FEvents.Empty())
                Self->Arm(Self->FServer.Options.StreamKeepAlive);
            else
                Self->WriteNext();
        });
    }

    void Send(THttpAnswer Answer, bool CloseAfter) {
        if (LogWanted(TLogLevel::Debug)) LogDebug("HTTP: " + FRequest.Route() + ": " + std::to_string(Answer.Status));
        // A parser that is not done means a body was left unread.
        const bool Unread = FParser && !FParser->is_done();
        // Any of these turns the answer into the connection's last.
        CloseAfter = CloseAfter || Unread || !FKeepAlive || FServer.Stopping;
        auto Response = std::make_shared<http::response<http::string_body>>(http::status(Answer.Status), 11);
        if (!Answer.ContentType.empty()) Response->set(http::field::content_type, Answer.ContentType);
        Response->set(http::field::cache_control, "no-store");
        Response->set("X-Content-Type-Options", "nosniff");
        for (const auto& [Name, Value] : Answer.Fields) Response->set(Name, Value);
        // The API's CORS fields are added only when the answer has set no
        // Access-Control-Allow-Origin of its own.
        if (Answer.Fields.empty() || FieldOf(Answer.Fields, "Access-Control-Allow-Origin").empty())
            for (const auto& [Name, Value] : FServer.Api.CorsFields(FRequest)) Response->set(Name, Value);
        Response->body() = std::move(Answer.Body);
        Response->keep_alive(!CloseAfter);
        Response->prepare_payload();
        FState = TState::Writing;
        Arm(FServer.Options.WriteTimeout);
        http::async_write(FStream, *Response,
                          [Self = Me(), Response, CloseAfter, Unread](beast::error_code Error, size_t) {
                              if (Error || Self->FState != TState::Writing) return Self->Close();
                              // A kept-alive connection goes back to waiting, and bytes already
                              // buffered start the next request.
                              if (!CloseAfter) return Self->WaitForRequest();
                              // A refusal with an unread body lingers rather than closing at once.
                              if (Unread) return Self->Linger();
                              Self->Close();
                          });
    }

    // After a refusal with the body unread: the client may still be
    // sending it, and closing now would reset the connection before it read
    // the answer. What comes is read and dropped, for a moment.
    void Linger() {
        FState = TState::Lingering;
        beast::error_code Ignored;
        // Shutting only the sending side lets the client see the end of the answer while its body
        // is still read.
        Socket().shutdown(tcp::socket::shutdown_send, Ignored);
        Arm(std::chrono::milliseconds(2000));
        Drain();
    }
    void Drain() {
        Socket().async_read_some(asio::buffer(FSink), [Self = Me()](beast::error_code Error, size_t N) {
            Self->FDrained += N;
            // Draining ends on an error, on the 2 s timer, or after more than LongestDrain bytes,
            // so a client that keeps sending cannot keep the connection.
            if (Error || Self->FState != TState::Lingering || Self->FDrained > LongestDrain) return Self->Close();
            Self->Drain();
        });
    }
    static constexpr size_t LongestDrain = 2 * 1024 * 1024;

    TServerCore& FServer;
    TLoop& FLoop;
    TStream FStream;
    // Sized for one whole request and a read's worth more: with the defaults, 16 KiB + 4 KiB + 4
    // KiB = 24 KiB.
    beast::flat_buffer FBuffer;
    asio::steady_timer FTimer;
    // It only ever increases, so an old wait can never match a newer deadline.
    unsigned FGeneration = 0;
    TState FState = TState::Idle;
    std::optional<http::request_parser<http::string_body>> FParser;
    THttpRequest FRequest;
    bool FKeepAlive = true;
    // The events stream.
    TEventQueue FEvents{FServer.Options.MostUnsent};
    bool FWriting = false;
    std::array<char, 4096> FSink{};
    size_t FDrained = 0;
};

}  // namespace HttpTransport
