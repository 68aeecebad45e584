#include "HttpServer.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CommandWait.h"
#include "Options.h"
#include "PageHtml.h"
#include "RelayPulse.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

json CardJson(const TCardState& Card) {
    json Relays = json::array();
    for (const TRelayState& R : Card.Relays) Relays.push_back({{"n", R.N}, {"caption", R.Caption}, {"on", R.On}});
    return {{"id", Card.Id},
            {"port", Card.Port},
            {"device", Card.Device},
            {"available", Card.Available},
            {"relays", std::move(Relays)}};
}

// Text from outside (paths, captions of old files) is kept; what is not
// UTF-8 is replaced rather than failing the answer.
std::string Dump(const json& Value) { return Value.dump(-1, ' ', false, json::error_handler_t::replace); }

void SetError(httplib::Response& Res, int Code, const std::string& Message) {
    Res.status = Code;
    Res.set_content(Dump({{"error", Message}, {"code", Code}}), "application/json");
}

int ElapsedMs(Clock::time_point Until) {
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - Clock::now()).count();
    return int(std::clamp<int64_t>(Left, 0, 1 << 30));
}

// A connection's socket as cpp-httplib reads and writes it, with the
// request's deadline on every read (a client sending a byte now and then
// cannot hold a connection) and the bridge's stop on every wait.
class TSocketStream final : public httplib::Stream {
public:
    TSocketStream(int Sock, int StopFd, std::chrono::milliseconds WriteTimeout)
        : FSock(Sock), FStopFd(StopFd), FWriteTimeout(WriteTimeout) {}

    void SetDeadline(Clock::time_point T) { FDeadline = T; }
    bool Buffered() const { return FPos < FLen; }
    // Sock ready for Events within Ms; false at a time-out, and for reading
    // at a stop (an answer being written is finished).
    bool WaitFor(short Events, int Ms) const {
        for (;;) {
            pollfd P[2] = {{FSock, Events, 0}, {Events == POLLIN ? FStopFd : -1, POLLIN, 0}};
            const int N = ::poll(P, 2, Ms);
            if (N < 0 && errno == EINTR) continue;
            if (N <= 0 || (P[1].revents & POLLIN)) return false;
            return P[0].revents != 0;
        }
    }

    bool is_readable() const override { return Buffered() || WaitFor(POLLIN, ElapsedMs(FDeadline)); }
    bool is_writable() const override { return WaitFor(POLLOUT, int(FWriteTimeout.count())); }
    ssize_t read(char* Ptr, size_t Size) override {
        if (!Buffered()) {
            if (!WaitFor(POLLIN, ElapsedMs(FDeadline))) return -1;
            const ssize_t N = ::recv(FSock, FBuffer, sizeof FBuffer, 0);
            if (N <= 0) return N;
            FPos = 0;
            FLen = size_t(N);
        }
        const size_t N = std::min(Size, FLen - FPos);
        std::memcpy(Ptr, FBuffer + FPos, N);
        FPos += N;
        return ssize_t(N);
    }
    ssize_t write(const char* Ptr, size_t Size) override {
        if (!is_writable()) return -1;
        return ::send(FSock, Ptr, Size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& Ip, int& Port) const override {
        sockaddr_storage A{};
        socklen_t L = sizeof A;
        if (::getpeername(FSock, reinterpret_cast<sockaddr*>(&A), &L) == 0) NameOf(A, L, Ip, Port);
    }
    void get_local_ip_and_port(std::string& Ip, int& Port) const override {
        sockaddr_storage A{};
        socklen_t L = sizeof A;
        if (::getsockname(FSock, reinterpret_cast<sockaddr*>(&A), &L) == 0) NameOf(A, L, Ip, Port);
    }
    socket_t socket() const override { return FSock; }

private:
    static void NameOf(const sockaddr_storage& A, socklen_t L, std::string& Ip, int& Port) {
        char Host[NI_MAXHOST], Serv[NI_MAXSERV];
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&A), L, Host, sizeof Host, Serv, sizeof Serv,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            Ip = Host;
            Port = std::atoi(Serv);
        }
    }

    int FSock;
    int FStopFd;
    std::chrono::milliseconds FWriteTimeout;
    Clock::time_point FDeadline = Clock::now();
    char FBuffer[4096];
    size_t FPos = 0, FLen = 0;
};

// One thread per connection, up to the bound; the threads park between
// connections. A connection beyond the bound is answered at once on the
// accepting thread (see Overflow), so a burst costs no threads.
class TConnectionThreads final : public httplib::TaskQueue {
public:
    explicit TConnectionThreads(size_t Max) : FMax(Max) {}
    ~TConnectionThreads() override { shutdown(); }

    static thread_local bool Overflow;

    void enqueue(std::function<void()> Fn) override {
        std::unique_lock Lock(FMutex);
        if (FBusy >= FMax || FShutdown) {
            Lock.unlock();
            Overflow = true;
            Fn();
            Overflow = false;
            return;
        }
        ++FBusy;
        FJobs.push_back(std::move(Fn));
        if (FIdle == 0)
            FThreads.emplace_back([this] { Work(); });
        else
            FWake.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard Lock(FMutex);
            if (FShutdown && FThreads.empty()) return;
            FShutdown = true;
        }
        FWake.notify_all();
        for (std::thread& T : FThreads) T.join();
        FThreads.clear();
    }

private:
    void Work() {
        std::unique_lock Lock(FMutex);
        for (;;) {
            ++FIdle;
            FWake.wait(Lock, [&] { return !FJobs.empty() || FShutdown; });
            --FIdle;
            if (FJobs.empty()) return;
            auto Fn = std::move(FJobs.front());
            FJobs.pop_front();
            Lock.unlock();
            Fn();
            Lock.lock();
            --FBusy;
        }
    }

    size_t FMax;
    std::mutex FMutex;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FJobs;
    std::list<std::thread> FThreads;
    size_t FBusy = 0, FIdle = 0;
    bool FShutdown = false;
};
thread_local bool TConnectionThreads::Overflow = false;

// What an events stream has still to send; filled by the hub's listener.
struct TStream {
    std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<std::string> Pending;
    bool Closed = false;  // overrun or stopping
};

std::string EventText(const TCardEvent& Event) {
    switch (Event.Kind) {
        case TCardEvent::TKind::Relays:
            return "event: relays\ndata: " + Dump(CardJson(Event.State)) + "\n\n";
        case TCardEvent::TKind::Availability:
            return "event: availability\ndata: " + Dump(CardJson(Event.State)) + "\n\n";
        case TCardEvent::TKind::Received:
            return "event: received\ndata: " +
                   Dump({{"card", Event.CardId}, {"seq", Event.Line.Seq}, {"text", Event.Line.Text}}) + "\n\n";
    }
    return {};
}

// A client that does not read its stream is dropped rather than let grow.
constexpr size_t LongestBacklog = 1000;

}  // namespace

bool SameSecret(const std::string& A, const std::string& B) {
    unsigned char Diff = A.size() == B.size() ? 0 : 1;
    const size_t N = std::max(A.size(), B.size());
    for (size_t I = 0; I < N; ++I) {
        const unsigned char X = I < A.size() ? static_cast<unsigned char>(A[I]) : 0;
        const unsigned char Y = I < B.size() ? static_cast<unsigned char>(B[I]) : 0;
        Diff |= static_cast<unsigned char>(X ^ Y);
    }
    return Diff == 0;
}

std::string ReadTokenFile(const std::string& File) {
    struct stat S {};
    if (::stat(File.c_str(), &S) != 0) throw std::runtime_error("--token-file " + File + ": " + std::strerror(errno));
    if (!S_ISREG(S.st_mode)) throw std::runtime_error("--token-file " + File + ": not a regular file");
    if (S.st_mode & (S_IRWXG | S_IRWXO))
        throw std::runtime_error("--token-file " + File + ": others than its owner may read or change it; chmod 600 " +
                                 File);
    std::ifstream In(File);
    std::string Line;
    if (!In || !std::getline(In, Line))
        throw std::runtime_error("--token-file " + File + ": cannot be read or is empty");
    const size_t First = Line.find_first_not_of(" \t\r");
    const size_t Last = Line.find_last_not_of(" \t\r");
    if (First == std::string::npos) throw std::runtime_error("--token-file " + File + ": the first line is empty");
    return Line.substr(First, Last - First + 1);
}

struct THttpServer::Private final : httplib::Server {
    TCardHub& Hub;
    THttpOptions Options;  // Token under TokenMutex (SIGHUP replaces it)
    mutable std::mutex TokenMutex;
    std::string Token() const {
        std::lock_guard Lock(TokenMutex);
        return Options.Token;
    }
    int StopFd = -1;
    std::atomic<bool> Stopping{false};
    std::atomic<size_t> Connections{0};
    std::thread Listener;
    std::atomic<bool> ListenerEnded{false};
    std::mutex StreamsMutex;
    std::set<std::shared_ptr<TStream>> Streams;

    Private(TCardHub& AHub, THttpOptions AOptions) : Hub(AHub), Options(std::move(AOptions)) {
        StopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        const size_t Max = Options.MaxConnections;
        new_task_queue = [Max] { return new TConnectionThreads(Max); };
        set_payload_max_length(Options.MaxBody);
        set_tcp_nodelay(true);
        set_write_timeout(5, 0);
        Routes();
    }
    ~Private() override { ::close(StopFd); }

    void WidenBacklog() { ::listen(svr_sock_, 1024); }

    // Replaces the library's connection loop: its time-outs are per read, so
    // a request trickling in a byte at a time would never end.
    bool process_and_close_socket(socket_t Sock) override {
        if (TConnectionThreads::Overflow) {
            static const char Busy[] =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
                "Content-Length: 56\r\n\r\n{\"error\":\"too many connections; try again\",\"code\":503}\n\n";
            (void)!::send(Sock, Busy, sizeof Busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(Sock, SHUT_RDWR);
            ::close(Sock);
            return true;
        }
        ++Connections;
        // An answer goes out in pieces (head, body): no waiting for the
        // client's acknowledgement in between.
        const int One = 1;
        ::setsockopt(Sock, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        TSocketStream Stream(Sock, StopFd, std::chrono::milliseconds(5000));
        for (int Count = 10000; Count > 0 && !Stopping; --Count) {
            if (!Stream.Buffered() && !Stream.WaitFor(POLLIN, int(Options.KeepAlive.count()))) break;
            Stream.SetDeadline(Clock::now() + Options.RequestTimeout);
            bool Closed = false;
            CloseAfterAnswer = false;
            if (!process_request(Stream, Count == 1, Closed, nullptr) || Closed || CloseAfterAnswer) break;
        }
        ::shutdown(Sock, SHUT_RDWR);
        ::close(Sock);
        --Connections;
        return true;
    }

    bool HostAllowed(const httplib::Request& Req) const {
        // Without a token a page of another site, through a name that
        // leads to this machine, could reach the API: only the names of
        // this address are taken.
        if (!Token().empty()) return true;
        const std::string Host = Req.get_header_value("Host");
        const auto Split = SplitHostPort(Host, 80, false);
        if (!Split) return false;
        return IsLoopbackHost(Split->first) || Split->first == Options.Host;
    }

    // Set by a refusal before the body was read: the connection ends after
    // the answer, or the unread body would be taken for the next request.
    static thread_local bool CloseAfterAnswer;

    httplib::Server::HandlerResponse Check(const httplib::Request& Req, httplib::Response& Res) {
        // A request without Content-Length or Transfer-Encoding has no body,
        // but the library would read one until the client closes: a plain
        // `curl -X POST` would wait for the request's time-out. The request
        // is the library's own non-const object, handed here as const.
        if ((Req.method == "POST" || Req.method == "PUT" || Req.method == "PATCH" || Req.method == "DELETE") &&
            !Req.has_header("Content-Length") && !Req.has_header("Transfer-Encoding"))
            const_cast<httplib::Request&>(Req).headers.emplace("Content-Length", "0");
        const auto Result = Admit(Req, Res);
        if (Result == HandlerResponse::Handled &&
            (Req.get_header_value<uint64_t>("Content-Length") > 0 || Req.has_header("Transfer-Encoding"))) {
            Res.set_header("Connection", "close");
            CloseAfterAnswer = true;
        }
        return Result;
    }

    httplib::Server::HandlerResponse Admit(const httplib::Request& Req, httplib::Response& Res) {
        if (!HostAllowed(Req)) {
            SetError(Res, 400, "unknown host name \"" + Req.get_header_value("Host") + "\"");
            return HandlerResponse::Handled;
        }
        const bool Api = Req.path.rfind("/api/", 0) == 0;
        const std::string Token = this->Token();
        if (Api && !Token.empty()) {
            const std::string Given = Req.get_header_value("Authorization");
            const std::string Prefix = "Bearer ";
            if (Given.compare(0, Prefix.size(), Prefix) != 0 || !SameSecret(Given.substr(Prefix.size()), Token)) {
                Res.set_header("WWW-Authenticate", "Bearer");
                SetError(Res, 401, Given.empty() ? "a token is needed: Authorization: Bearer TOKEN" : "wrong token");
                return HandlerResponse::Handled;
            }
        }
        if (Req.method == "POST" || Req.method == "PUT") {
            // A plain form of a foreign page cannot send this type without
            // the browser asking first, which the bridge does not answer.
            const std::string Type = Req.get_header_value("Content-Type");
            const std::string Json = "application/json";
            if (Type.compare(0, Json.size(), Json) != 0 ||
                (Type.size() > Json.size() && Type[Json.size()] != ';' && Type[Json.size()] != ' ')) {
                SetError(Res, 415, "changing requests need Content-Type: application/json");
                return HandlerResponse::Handled;
            }
        }
        return HandlerResponse::Unhandled;
    }

    // Runs Command on the card and answers with the card's state after it.
    void Command(const std::string& CardId, const TCardCommand& Command, httplib::Response& Res) {
        const TCommandResult Done = RunCommand(Hub, CardId, Command);
        if (!Done.Ok()) return SetError(Res, Done.Code, Done.Error);
        for (const TCardState& Card : Hub.Cards())
            if (Card.Id == CardId) return Res.set_content(Dump(CardJson(Card)), "application/json");
    }

    static std::optional<json> Body(const httplib::Request& Req, httplib::Response& Res, bool Needed) {
        if (Req.body.empty() && !Needed) return json::object();
        try {
            json Value = json::parse(Req.body);
            if (!Value.is_object()) {
                SetError(Res, 400, "the body must be a JSON object");
                return std::nullopt;
            }
            return Value;
        } catch (const json::parse_error& E) {
            SetError(Res, 400, std::string("malformed JSON: ") + E.what());
            return std::nullopt;
        }
    }

    static std::optional<int> RelayOf(const httplib::Request& Req, httplib::Response& Res) {
        const std::string Text = Req.matches[2];
        if (Text.size() == 1 && Text[0] >= '1' && Text[0] <= '5') return Text[0] - '0';
        SetError(Res, 400, "no relay " + Text + ": the card has relays 1 to 5");
        return std::nullopt;
    }

    bool Known(const std::string& CardId, httplib::Response& Res) {
        for (const TCardState& Card : Hub.Cards())
            if (Card.Id == CardId) return true;
        SetError(Res, 404, "no card \"" + CardId + "\"");
        return false;
    }

    // A request on one relay that carries a JSON body: the card, the relay
    // and the body, checked in that order; nothing once an error is set.
    struct TRelayRequest {
        std::string Id;
        int N;
        json Value;
    };
    std::optional<TRelayRequest> RelayRequest(const httplib::Request& Req, httplib::Response& Res) {
        const std::string Id = Req.matches[1];
        if (!Known(Id, Res)) return std::nullopt;
        const auto N = RelayOf(Req, Res);
        if (!N) return std::nullopt;
        auto Value = Body(Req, Res, true);
        if (!Value) return std::nullopt;
        return TRelayRequest{Id, *N, std::move(*Value)};
    }

    void Routes() {
        set_pre_routing_handler(
            [this](const httplib::Request& Req, httplib::Response& Res) { return Check(Req, Res); });
        set_error_handler([](const httplib::Request& Req, httplib::Response& Res) {
            if (!Res.body.empty()) return;
            std::string Message = "the request cannot be served (HTTP " + std::to_string(Res.status) + ")";
            if (Res.status == 400) Message = "malformed request";
            if (Res.status == 413) Message = "the body is too large (at most 4 KiB)";
            if (Res.status == 404) Message = "no such resource: " + Req.method + " " + Req.path;
            SetError(Res, Res.status, Message);
        });
        set_exception_handler([](const httplib::Request&, httplib::Response& Res, std::exception_ptr E) {
            std::string Message = "internal error";
            try {
                std::rethrow_exception(E);
            } catch (const std::exception& Failure) {
                Message += std::string(": ") + Failure.what();
            } catch (...) {}
            SetError(Res, 500, Message);
        });
        set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});

        Get("/", [](const httplib::Request&, httplib::Response& Res) {
            Res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                           "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                           "frame-ancestors 'none'");
            Res.set_header("Referrer-Policy", "no-referrer");
            Res.set_content(PageHtml, "text/html; charset=utf-8");
        });
        Get("/api/v1/cards", [this](const httplib::Request&, httplib::Response& Res) {
            json Cards = json::array();
            for (const TCardState& Card : Hub.Cards()) Cards.push_back(CardJson(Card));
            Res.set_content(Dump(Cards), "application/json");
        });
        Post(R"(/api/v1/cards/([^/]+)/relays/([^/]+)/toggle)",
             [this](const httplib::Request& Req, httplib::Response& Res) {
                 const std::string Id = Req.matches[1];
                 if (!Known(Id, Res) || !Body(Req, Res, false)) return;
                 if (const auto N = RelayOf(Req, Res)) Command(Id, {TCardCommand::TKind::Toggle, *N}, Res);
             });
        Put(R"(/api/v1/cards/([^/]+)/relays/([^/]+))", [this](const httplib::Request& Req, httplib::Response& Res) {
            const auto R = RelayRequest(Req, Res);
            if (!R) return;
            const auto On = R->Value.find("on");
            if (On == R->Value.end() || !On->is_boolean())
                return SetError(Res, 400, "the body must be {\"on\": true} or {\"on\": false}");
            TCardCommand C{TCardCommand::TKind::Set, R->N};
            C.On = On->get<bool>();
            Command(R->Id, C, Res);
        });
        Post(R"(/api/v1/cards/([^/]+)/all-off)", [this](const httplib::Request& Req, httplib::Response& Res) {
            const std::string Id = Req.matches[1];
            if (!Known(Id, Res) || !Body(Req, Res, false)) return;
            Command(Id, {TCardCommand::TKind::AllOff}, Res);
        });
        Post(R"(/api/v1/cards/([^/]+)/relays/([^/]+)/pulse)",
             [this](const httplib::Request& Req, httplib::Response& Res) {
                 const auto R = RelayRequest(Req, Res);
                 if (!R) return;
                 const auto Ms = R->Value.find("ms");
                 if (Ms == R->Value.end() || !Ms->is_number_integer())
                     return SetError(Res, 400, "the body must be {\"ms\": N}, N whole milliseconds (10 to 3600000)");
                 const int64_t Length = Ms->get<int64_t>();
                 if (Length < MinPulse.count() || Length > MaxPulse.count())
                     return SetError(Res, 400, "a pulse lasts 10 ms to 1 h (3600000 ms)");
                 TCardCommand C{TCardCommand::TKind::Pulse, R->N};
                 C.Length = std::chrono::milliseconds(Length);
                 Command(R->Id, C, Res);
             });
        Get(R"(/api/v1/cards/([^/]+)/received)", [this](const httplib::Request& Req, httplib::Response& Res) {
            const std::string Id = Req.matches[1];
            if (!Known(Id, Res)) return;
            uint64_t After = 0;
            if (Req.has_param("after")) {
                const std::string Text = Req.get_param_value("after");
                if (Text.empty() || Text.size() > 19 || Text.find_first_not_of("0123456789") != std::string::npos)
                    return SetError(Res, 400, "after must be a sequence number (0 or more)");
                After = std::stoull(Text);
            }
            json Lines = json::array();
            for (const TReceivedLine& Line : Hub.Received(Id, After))
                Lines.push_back({{"seq", Line.Seq}, {"text", Line.Text}});
            Res.set_content(Dump(Lines), "application/json");
        });
        Get("/api/v1/events", [this](const httplib::Request&, httplib::Response& Res) { Events(Res); });
    }

    void Events(httplib::Response& Res) {
        auto Stream = std::make_shared<TStream>();
        {
            std::lock_guard Lock(StreamsMutex);
            if (Stopping) return SetError(Res, 503, "the bridge is stopping");
            Streams.insert(Stream);
        }
        // Subscribed before the snapshot, so nothing falls between them.
        const int Id = Hub.Subscribe([Stream](const TCardEvent& Event) {
            std::lock_guard Lock(Stream->Mutex);
            if (Stream->Closed) return;
            if (Stream->Pending.size() >= LongestBacklog)
                Stream->Closed = true;
            else
                Stream->Pending.push_back(EventText(Event));
            Stream->Wake.notify_one();
        });
        json Cards = json::array();
        for (const TCardState& Card : Hub.Cards()) Cards.push_back(CardJson(Card));
        {
            std::lock_guard Lock(Stream->Mutex);
            Stream->Pending.push_front("event: cards\ndata: " + Dump(Cards) + "\n\n");
        }
        Res.set_header("X-Accel-Buffering", "no");
        Res.set_chunked_content_provider(
            "text/event-stream",
            [this, Stream](size_t, httplib::DataSink& Sink) {
                std::unique_lock Lock(Stream->Mutex);
                if (Stream->Pending.empty() && !Stream->Closed)
                    Stream->Wake.wait_for(Lock, Options.StreamKeepAlive,
                                          [&] { return !Stream->Pending.empty() || Stream->Closed; });
                if (Stream->Closed) return false;
                std::string Text;
                if (Stream->Pending.empty()) Text = ": keep-alive\n\n";
                while (!Stream->Pending.empty()) {
                    Text += Stream->Pending.front();
                    Stream->Pending.pop_front();
                }
                Lock.unlock();
                return Sink.write(Text.data(), Text.size());
            },
            [this, Stream, Id](bool) {
                Hub.Unsubscribe(Id);
                std::lock_guard Lock(StreamsMutex);
                Streams.erase(Stream);
            });
    }
};

thread_local bool THttpServer::Private::CloseAfterAnswer = false;

THttpServer::THttpServer(TCardHub& Hub, THttpOptions Options) : d(std::make_unique<Private>(Hub, std::move(Options))) {}

THttpServer::~THttpServer() { Stop(); }

int THttpServer::Bind() {
    int Port = d->Options.Port;
    if (Port == 0) {
        Port = d->bind_to_any_port(d->Options.Host);
        if (Port <= 0) Port = -1;
    } else if (!d->bind_to_port(d->Options.Host, Port)) {
        Port = -1;
    }
    if (Port < 0)
        throw std::runtime_error("cannot listen on " + d->Options.Host + ":" + std::to_string(d->Options.Port) +
                                 " (address in use, or not an address of this machine)");
    // The library's queue of waiting connections is short; a burst of
    // clients should wait in the kernel, not be turned away there.
    d->WidenBacklog();
    return Port;
}

void THttpServer::Start() {
    d->Listener = std::thread([this] {
        d->listen_after_bind();
        d->ListenerEnded = true;
    });
    // The library's stop() does nothing until its accept loop has begun, and
    // a stop may follow at once (a SIGTERM during start-up): Stop would then
    // wait for a loop that nobody ends.
    while (!d->is_running() && !d->ListenerEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void THttpServer::SetToken(std::string Token) {
    std::lock_guard Lock(d->TokenMutex);
    d->Options.Token = std::move(Token);
}

void THttpServer::Stop() {
    if (!d->Listener.joinable()) return;
    d->Stopping = true;
    const uint64_t One = 1;
    (void)!::write(d->StopFd, &One, sizeof One);
    {
        std::lock_guard Lock(d->StreamsMutex);
        for (const auto& Stream : d->Streams) {
            std::lock_guard StreamLock(Stream->Mutex);
            Stream->Closed = true;
            Stream->Wake.notify_all();
        }
    }
    d->stop();
    d->Listener.join();
}
