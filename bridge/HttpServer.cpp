/*
 * Serves the card API over HTTP/1.1, plain or TLS, with Boost.Beast on two io_context threads.
 * TServerCore binds and accepts on the Main loop and makes a TSession per connection. Each session
 * reads a bounded head and body, asks TApi to admit and handle the request, and writes the answer,
 * keeping the connection when allowed. An events-stream answer on a plain socket is moved to the
 * Events loop, where hub events go out as chunked server-sent events. The open and stream counters
 * are atomics shared by the threads, each loop's sets are touched only on its own thread, and Stop
 * winds down, waits briefly, closes the rest and joins both threads.
 */
#include "HttpServer.h"

// Boost 1.74's awaitable.hpp uses std::exchange without <utility>.
#include <utility>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "Log.h"
#include "http/Api.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class TServerCore;

// One connection, plain or TLS: reads a request within its bounds, hands
// it to the API, writes the answer; or, for the events stream, writes
// events until one side goes.
class TConnection : public std::enable_shared_from_this<TConnection> {
public:
    virtual ~TConnection() = default;
    virtual void Begin() = 0;
    // The bridge stops: what waits for a request ends now, an answer being
    // written is finished.
    virtual void Wind() = 0;
    virtual void Close() = 0;
    // An events stream's next event (shared: built once for every stream).
    virtual void Push(std::shared_ptr<const std::string> Text) = 0;
};

// An io_context on a thread of its own, with the connections it serves.
struct TLoop {
    // Concurrency hint 1: each io_context is run by exactly one thread.
    std::shared_ptr<asio::io_context> Io = std::make_shared<asio::io_context>(1);
    // Open holds every live connection of this loop, which keeps it alive and lets Stop reach it;
    // Streams holds the subset writing events.
    std::set<std::shared_ptr<TConnection>> Open, Streams;  // this loop's thread only
    std::thread Thread;
};

class TServerCore {
public:
    TServerCore(TCardHub& Hub, THttpOptions Options)
        : Hub(Hub), Options(std::move(Options)), Api(Hub, ApiOptions(this->Options)) {
        // Weak: a dispatch arriving after the io_context is gone is dropped instead of touching
        // it.
        std::weak_ptr<asio::io_context> WeakIo = Io;
        Api.Dispatch = [WeakIo](std::function<void()> Fn) {
            if (auto Live = WeakIo.lock()) asio::post(*Live, std::move(Fn));
        };
    }

    static TApiOptions ApiOptions(const THttpOptions& O) {
        TApiOptions A;
        A.Host = O.Host;
        A.Token = O.Token;
        A.ReadToken = O.ReadToken;
        A.AllowOrigins = O.AllowOrigins;
        // TLS is on exactly when a certificate file is given.
        A.Tls = !O.TlsCert.empty();
        return A;
    }

    int Bind();
    void Start();
    void Stop();

    // Any thread: a place for one more events stream.
    bool ReserveStream() {
        // Reserves first and undoes on overflow, so concurrent callers never exceed the limit.
        // With MaxStreams 2 and a count of 2, fetch_add returns 2, which is not below 2, so the
        // count goes back to 2 and the stream is refused.
        if (StreamCount.fetch_add(1) < Options.MaxStreams) return true;
        --StreamCount;
        return false;
    }
    // Loop's own thread, from here on.
    void Accept();
    // The counters drop only if the connection was in the set, so a second Forget for the same
    // session changes nothing.
    void Forget(const std::shared_ptr<TConnection>& C, TLoop& Loop) {
        if (Loop.Open.erase(C)) --OpenCount;
        if (Loop.Streams.erase(C)) --StreamCount;
    }
    void Fanout(const TCardEvent& Event, TLoop& Loop) {
        if (Loop.Streams.empty()) return;
        auto Text = std::make_shared<const std::string>(TApi::EventText(Event));
        // Iterates a copy: Push may Close a stream, and Close erases it from Loop.Streams.
        for (const auto& Stream : std::vector(Loop.Streams.begin(), Loop.Streams.end())) Stream->Push(Text);
    }
    void RunLoop(TLoop& Loop);
    void CloseAll(TLoop& Loop, bool Wind);

    TCardHub& Hub;
    THttpOptions Options;
    TApi Api;
    // Requests on Main; plain events streams move to Events, so that a
    // command's answer never waits behind a hundred stream writes (a TLS
    // stream stays where its session state is).
    TLoop Main, Events;
    // The acceptor, its retry timer and every API dispatch run on Main's io_context.
    std::shared_ptr<asio::io_context> Io = Main.Io;
    tcp::acceptor Acceptor{*Io};
    asio::steady_timer AcceptRetry{*Io};
    std::unique_ptr<asio::ssl::context> Tls;
    std::atomic<bool> Stopping{false};
    std::atomic<size_t> OpenCount{0}, StreamCount{0};
    // Set by Start; Stop unsubscribes it.
    int Subscription = -1;
};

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

    // TLS: the handshake must end within RequestTimeout. The Reading state lets Wind close a
    // connection still in its handshake.
    void Begin() override {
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

    void Wind() override {
        // An answer being written is left to finish. A request the card is still working on is
        // left to get its answer, which then closes the connection because Stopping is set. Idle,
        // reading and streaming connections close now.
        if (FState == TState::Writing || FState == TState::Waiting) return;
        Close();
    }

    void Close() override {
        // Close can be reached from the timer, a failed read and a failed write of one connection;
        // only the first call acts.
        if (FState == TState::Closed) return;
        FState = TState::Closed;
        FTimer.cancel();
        beast::error_code Ignored;
        Socket().shutdown(tcp::socket::shutdown_both, Ignored);
        Socket().close(Ignored);
        // Drops the loop's reference; the session itself lives on until its pending handlers,
        // which hold Me(), have run.
        FServer.Forget(shared_from_this(), FLoop);
    }

    void Push(std::shared_ptr<const std::string> Text) override {
        if (FState != TState::Streaming) return;
        // FUnsent is the size of the queued but unwritten events, reduced as each write completes.
        FUnsent += Text->size();
        // A client that does not read is not given memory to grow into.
        if (FUnsent > FServer.Options.MostUnsent) return Close();
        FQueue.push_back(std::move(Text));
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
        // The generation makes a stale expiry harmless: a wait already queued when a newer Arm or
        // Disarm came sees a different FGeneration and returns.
        FTimer.async_wait([Self = Me(), Generation = ++FGeneration](beast::error_code Error) {
            if (Error || Generation != Self->FGeneration || Self->FState == TState::Closed) return;
            Self->TimedOut();
        });
    }
    void Disarm() {
        // Cancelling alone is not enough, since an expiry already queued would still run; the new
        // generation makes it return.
        ++FGeneration;
        FTimer.cancel();
    }

    void TimedOut() {
        // A streaming session with nothing in flight was waiting on StreamKeepAlive, so it sends
        // an SSE comment line. While a write is in flight the timer is StreamStall, and expiry
        // means the client stopped taking data.
        if (FState == TState::Streaming && !FWriting) {
            Push(std::make_shared<const std::string>(": keep-alive\n\n"));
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
        // No new request is started once the bridge stops.
        if (FServer.Stopping) return Close();
        // Bytes left over from the last request or the TLS handshake are parsed at once, without
        // waiting on the socket.
        if (FBuffer.size() > 0) return ReadHead();
        FState = TState::Idle;
        Arm(FServer.Options.KeepAlive);
        FStream.async_read_some(FBuffer.prepare(4096), [Self = Me()](beast::error_code Error, size_t N) {
            // A state other than Idle means Wind or the timer already closed the session.
            if (Error || Self->FState != TState::Idle) return Self->Close();
            Self->FBuffer.commit(N);
            Self->ReadHead();
        });
    }

    void ReadHead() {
        FState = TState::Reading;
        // A Beast parser reads one message, so each request gets a fresh one with the limits set
        // before reading.
        FParser.emplace();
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
        // buffer_overflow is the flat_buffer, sized MaxHead + MaxBody + 4096, running full.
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
        // Any other parser error is a malformed request. end_of_stream and partial_message mean
        // the client left, so the connection is just closed.
        if (Error.category() == http::make_error_code(http::error::bad_method).category() &&
            Error != http::error::end_of_stream && Error != http::error::partial_message) {
            Send(ErrorAnswer(400, "malformed request (" + Error.message() + "); send HTTP/1.1 as RFC 9112 says"), true);
            return true;
        }
        return false;
    }

    void HeadRead(beast::error_code Error) {
        // A handler arriving after the timer or Wind closed the session does nothing.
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
        // A parser not done after the head means a body follows.
        FRequest.HasBody = !FParser->is_done();
        FKeepAlive = Head.keep_alive();
        // A refusal with a body still unread closes after the answer, because that body cannot be
        // told from a next request.
        if (auto Refusal = FServer.Api.Admit(FRequest)) return Send(std::move(*Refusal), FRequest.HasBody);
        if (!FRequest.HasBody) return Handle();
        // A client that sent Expect: 100-continue may hold its body back until told to go on. The
        // reply is static because the buffer must outlive the asynchronous write.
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
            Self->FRequest.Body = std::move(Self->FParser->get().body());
            Self->Handle();
        });
    }

    void Handle() {
        // The card may take its time (a pulse): no deadline while it works.
        FState = TState::Waiting;
        Disarm();
        // The answer may come from another thread, so it is dispatched onto the server's loop
        // before touching the session. If the io_context is gone it is dropped.
        std::weak_ptr<asio::io_context> WeakIo = FServer.Io;
        FServer.Api.Handle(FRequest, [Self = Me(), WeakIo](THttpAnswer Answer) {
            auto Io = WeakIo.lock();
            if (!Io) return;
            asio::dispatch(*Io, [Self, Answer = std::move(Answer)]() mutable { Self->Deliver(std::move(Answer)); });
        });
    }

    void Deliver(THttpAnswer Answer) {
        // The session closed while the card worked; the answer has nowhere to go.
        if (FState != TState::Waiting) return;
        // An ordinary answer keeps the connection if the request allows.
        if (!Answer.EventStream) return Send(std::move(Answer), false);
        if (FServer.Stopping) return Send(ErrorAnswer(503, "the bridge is stopping; try again once it is back"), true);
        if (!FServer.ReserveStream())
            return Send(
                ErrorAnswer(503, "too many events streams (at most " + std::to_string(FServer.Options.MaxStreams) +
                                     "); close one or try again later"),
                true);
        // A plain socket is handed to the Events loop. The descriptor is released from this
        // session, which closes without closing it, and a new session on Events adopts it. If the
        // release fails, the reserved stream slot is given back.
        if constexpr (std::is_same_v<TStream, tcp::socket>) {
            // To the events loop, as a session of its own on the same socket.
            beast::error_code Error;
            const auto Protocol = FStream.local_endpoint(Error).protocol();
            const int Fd = Error ? -1 : FStream.release(Error);
            FState = TState::Closed;
            Disarm();
            FServer.Forget(shared_from_this(), FLoop);
            if (Fd < 0) {
                --FServer.StreamCount;
                return;
            }
            auto Moved = std::make_shared<TSession>(FServer, FServer.Events, *FServer.Events.Io, Protocol, Fd);
            Moved->FRequest = std::move(FRequest);
            asio::post(*FServer.Events.Io, [Moved] { Moved->StartStream(); });
        } else {
            StartStream();
        }
    }

    void StartStream() {
        // A TLS session is already in Main.Open, so insert fails and OpenCount is not counted
        // twice; a moved session is new to Events.Open and counted here.
        if (FLoop.Open.insert(shared_from_this()).second) ++FServer.OpenCount;
        FLoop.Streams.insert(shared_from_this());
        // Stop may have begun between the post and this call; Close then undoes both counts
        // through Forget.
        if (FServer.Stopping) return Close();
        FState = TState::Streaming;
        std::string Head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nX-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n";
        for (const auto& [Name, Value] : FServer.Api.CorsFields(FRequest)) Head += Name + ": " + Value + "\r\n";
        // The response head waits in FHeadPending and goes out in front of the first chunk, in one
        // write.
        FHeadPending = Head + "\r\n";
        Push(std::make_shared<const std::string>(FServer.Api.CardsEvent()));
        WatchStreamClient();
    }

    // A stream's client sends nothing; a read that ends tells it went.
    void WatchStreamClient() {
        // FSink only catches what a client sends; a read error means it closed, which ends the
        // stream.
        FStream.async_read_some(asio::buffer(FSink), [Self = Me()](beast::error_code Error, size_t) {
            if (Error) return Self->Close();
            Self->WatchStreamClient();
        });
    }

    void WriteNext() {
        if (FWriting || FQueue.empty() || FState != TState::Streaming) return;
        FWriting = true;
        const std::string& Text = *FQueue.front();
        char Size[24];
        // Chunked size line in hex: a 300-byte event gives "12c\r\n".
        std::snprintf(Size, sizeof Size, "%zx\r\n", Text.size());
        FChunkHead = FHeadPending + Size;
        FHeadPending.clear();
        static const std::string End = "\r\n";
        const std::array<asio::const_buffer, 3> Buffers = {asio::buffer(FChunkHead), asio::buffer(Text),
                                                           asio::buffer(End)};
        Arm(FServer.Options.StreamStall);
        asio::async_write(FStream, Buffers, [Self = Me()](beast::error_code Error, size_t) {
            Self->FWriting = false;
            if (Error || Self->FState != TState::Streaming) return Self->Close();
            // The front is still the event just written: Push only appends at the back and nothing
            // else pops.
            Self->FUnsent -= Self->FQueue.front()->size();
            Self->FQueue.pop_front();
            if (Self->FQueue.empty())
                Self->Arm(Self->FServer.Options.StreamKeepAlive);
            else
                Self->WriteNext();
        });
    }

    void Send(THttpAnswer Answer, bool CloseAfter) {
        if (LogWanted(TLogLevel::Debug))  // the path only: a query may hold what is not for the log
            LogDebug("HTTP: " + FRequest.Method + " " + FRequest.Target.substr(0, FRequest.Target.find('?')) + ": " +
                     std::to_string(Answer.Status));
        // Unread: the request was refused before its body was read.
        const bool Unread = FParser && !FParser->is_done();
        // The connection closes if asked, if a body is unread, if the client asked for close, or
        // if the bridge is stopping.
        CloseAfter = CloseAfter || Unread || !FKeepAlive || FServer.Stopping;
        // 11 is HTTP/1.1 in Beast's version numbering.
        auto Response = std::make_shared<http::response<http::string_body>>(http::status(Answer.Status), 11);
        if (!Answer.ContentType.empty()) Response->set(http::field::content_type, Answer.ContentType);
        Response->set(http::field::cache_control, "no-store");
        Response->set("X-Content-Type-Options", "nosniff");
        for (const auto& [Name, Value] : Answer.Fields) Response->set(Name, Value);
        // The API's CORS fields are added unless the answer already sets
        // Access-Control-Allow-Origin itself.
        if (Answer.Fields.empty() || FieldOf(Answer.Fields, "Access-Control-Allow-Origin").empty())
            for (const auto& [Name, Value] : FServer.Api.CorsFields(FRequest)) Response->set(Name, Value);
        Response->body() = std::move(Answer.Body);
        Response->keep_alive(!CloseAfter);
        Response->prepare_payload();
        FState = TState::Writing;
        Arm(FServer.Options.WriteTimeout);
        // Response is captured so it lives until the asynchronous write ends.
        http::async_write(FStream, *Response,
                          [Self = Me(), Response, CloseAfter, Unread](beast::error_code Error, size_t) {
                              if (Error || Self->FState != TState::Writing) return Self->Close();
                              if (!CloseAfter) return Self->WaitForRequest();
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
        // Half-close: the client sees the end of the answer, while this side keeps reading what it
        // still sends.
        Socket().shutdown(tcp::socket::shutdown_send, Ignored);
        Arm(std::chrono::milliseconds(2000));
        Drain();
    }
    void Drain() {
        Socket().async_read_some(asio::buffer(FSink), [Self = Me()](beast::error_code Error, size_t N) {
            Self->FDrained += N;
            // Draining ends on a read error, on the 2 s timer (Close changes the state), or after
            // more than 2 MiB.
            if (Error || Self->FState != TState::Lingering || Self->FDrained > LongestDrain) return Self->Close();
            Self->Drain();
        });
    }
    static constexpr size_t LongestDrain = 2 * 1024 * 1024;

    TServerCore& FServer;
    TLoop& FLoop;
    TStream FStream;
    beast::flat_buffer FBuffer;
    asio::steady_timer FTimer;
    unsigned FGeneration = 0;
    TState FState = TState::Idle;
    std::optional<http::request_parser<http::string_body>> FParser;
    THttpRequest FRequest;
    bool FKeepAlive = true;
    // The events stream.
    std::deque<std::shared_ptr<const std::string>> FQueue;
    size_t FUnsent = 0;
    bool FWriting = false;
    std::string FHeadPending, FChunkHead;
    std::array<char, 4096> FSink{};
    size_t FDrained = 0;
};

int TServerCore::Bind() {
    const std::string Where = Options.Host + ":" + std::to_string(Options.Port);
    if (!Options.TlsCert.empty()) {
        try {
            Tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            // The options exclude SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
            Tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            Tls->use_certificate_chain_file(Options.TlsCert);
            Tls->use_private_key_file(Options.TlsKey, asio::ssl::context::pem);
        } catch (const std::exception& E) {
            throw std::runtime_error("--tls-cert " + Options.TlsCert + " / --tls-key " + Options.TlsKey + ": " +
                                     E.what() + " (PEM files of a certificate and its key are needed)");
        }
    }
    beast::error_code Error;
    tcp::resolver Resolver(*Io);
    // Passive resolution of the host; only the first address found is used.
    const auto Found = Resolver.resolve(Options.Host, std::to_string(Options.Port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, Error);
    if (Error || Found.empty())
        throw std::runtime_error("cannot listen on " + Where + ": not an address of this machine");
    const tcp::endpoint At = *Found.begin();
    // SO_REUSEADDR only, no SO_REUSEPORT: a second bridge on this port
    // fails here instead of taking half of the requests.
    Acceptor.open(At.protocol(), Error);
    if (!Error) Acceptor.set_option(asio::socket_base::reuse_address(true), Error);
    if (!Error) Acceptor.bind(At, Error);
    if (!Error) Acceptor.listen(1024, Error);
    if (Error)
        throw std::runtime_error("cannot listen on " + Where + ": " + Error.message() +
                                 (Error == asio::error::address_in_use ? " (another program listens there)" : ""));
    // The port actually bound: with Port 0 the system picks one.
    return Acceptor.local_endpoint().port();
}

void TServerCore::Accept() {
    Acceptor.async_accept([this](beast::error_code Error, tcp::socket Socket) {
        if (Stopping) return;
        if (Error) {
            // Out of descriptors, say: try again in a moment.
            AcceptRetry.expires_after(std::chrono::milliseconds(100));
            AcceptRetry.async_wait([this](beast::error_code E) {
                if (!E && !Stopping) Accept();
            });
            return;
        }
        beast::error_code Ignored;
        Socket.set_option(tcp::no_delay(true), Ignored);
        // Over MaxConnections no session is made. A plain socket gets a fixed 503 in one
        // non-blocking send; a TLS socket is just closed, since plain text cannot be sent before a
        // handshake.
        if (OpenCount >= Options.MaxConnections) {
            // Told at once on this thread: a burst costs nothing.
            if (!Tls) {
                static const std::string Busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    "Content-Length: 69\r\n\r\n{\"error\":\"too many connections; try again in a "
                    "moment\",\"code\":503}\n";
                Socket.non_blocking(true, Ignored);
                Socket.send(asio::buffer(Busy), 0, Ignored);
            }
            Socket.shutdown(tcp::socket::shutdown_both, Ignored);
            Socket.close(Ignored);
        } else {
            std::shared_ptr<TConnection> C;
            if (Tls)
                C = std::make_shared<TSession<asio::ssl::stream<tcp::socket>>>(*this, Main, std::move(Socket), *Tls);
            else
                C = std::make_shared<TSession<tcp::socket>>(*this, Main, std::move(Socket));
            // Open keeps the session alive and OpenCount counts it against MaxConnections.
            Main.Open.insert(C);
            ++OpenCount;
            C->Begin();
        }
        // Re-armed after each connection, so one accept is always pending until Stop.
        Accept();
    });
}

void TServerCore::RunLoop(TLoop& Loop) {
    // The work guard keeps run() from returning when idle. An exception from a handler is logged
    // and the loop runs on, so run() returns only after stop().
    Loop.Thread = std::thread([Io = Loop.Io] {
        auto Work = asio::make_work_guard(*Io);
        for (;;) {
            try {
                Io->run();
                return;
            } catch (const std::exception& E) {
                LogError(std::string("HTTP: ") + E.what());
            }
        }
    });
}

void TServerCore::Start() {
    // The card's loop only hands each event over; its text is built once
    // per loop, on that loop, for every stream there.
    Subscription = Hub.Subscribe([this](const TCardEvent& Event) {
        if (StreamCount == 0) return;
        asio::post(*Events.Io, [this, Event] { Fanout(Event, Events); });
        if (Tls) asio::post(*Main.Io, [this, Event] { Fanout(Event, Main); });
    });
    // Posted so that Accept runs on Main's thread, like every later use of the acceptor.
    asio::post(*Io, [this] { Accept(); });
    RunLoop(Main);
    RunLoop(Events);
}

void TServerCore::CloseAll(TLoop& Loop, bool Wind) {
    std::promise<void> Done;
    // Captures by reference: the calling thread waits on Done until this has run.
    asio::post(*Loop.Io, [&] {
        for (const auto& C : std::vector(Loop.Open.begin(), Loop.Open.end())) Wind ? C->Wind() : C->Close();
        Done.set_value();
    });
    Done.get_future().wait();
}

void TServerCore::Stop() {
    // Returns if the threads were never started or were already joined, so the destructor can call
    // Stop again.
    if (!Main.Thread.joinable()) return;
    // Unsubscribed first, so no new events are posted to loops that are about to stop.
    Hub.Unsubscribe(Subscription);
    std::promise<void> Closed;
    // The flag is set and the acceptor closed on Main's thread, so no accept handler runs half
    // before and half after.
    asio::post(*Io, [&] {
        Stopping = true;
        beast::error_code Ignored;
        Acceptor.close(Ignored);
        AcceptRetry.cancel();
        Closed.set_value();
    });
    Closed.get_future().wait();
    CloseAll(Main, true);
    CloseAll(Events, true);
    // Answers being written get a moment to go out.
    const auto Until = Clock::now() + std::chrono::seconds(2);
    while (OpenCount > 0 && Clock::now() < Until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // What is still open after the grace period is closed regardless of its state.
    CloseAll(Main, false);
    CloseAll(Events, false);
    for (TLoop* Loop : {&Main, &Events}) {
        Loop->Io->stop();
        Loop->Thread.join();
    }
}

}  // namespace

// Private exposes TServerCore to THttpServer without naming it in the header.
struct THttpServer::Private : TServerCore {
    using TServerCore::TServerCore;
};

THttpServer::THttpServer(TCardHub& Hub, THttpOptions Options) : d(std::make_unique<Private>(Hub, std::move(Options))) {}

// Stop returns at once when the server was never started.
THttpServer::~THttpServer() { Stop(); }

int THttpServer::Bind() { return d->Bind(); }

void THttpServer::Start() { d->Start(); }

void THttpServer::Stop() { d->Stop(); }

void THttpServer::SetTokens(std::string Token, std::string ReadToken) {
    d->Api.SetTokens(std::move(Token), std::move(ReadToken));
}
