// The HTTP transport's inside, shared by the server (HttpServer.cpp) and
// its connections (HttpSession.h): the loops that serve, what a connection
// offers the server, and the server's state and counts. Internal to the
// transport: nothing outside bridge/http/HttpServer.cpp includes it.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without <utility>.
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Api.h"
#include "EventStream.h"
#include "HttpServer.h"

namespace HttpTransport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
    virtual void CloseUnlessAnswering() = 0;
    virtual void Close() = 0;
    // An events stream's next event (shared: built once for every stream).
    virtual void Push(std::shared_ptr<const std::string> Text) = 0;
};

// An io_context on a thread of its own, with the connections it serves.
struct TLoop {
    std::shared_ptr<asio::io_context> Io = std::make_shared<asio::io_context>(1);
    std::set<std::shared_ptr<TConnection>> Open, Streams;  // this loop's thread only
    std::thread Thread;
};

class TServerCore {
public:
    TServerCore(TCardHub& Hub, THttpOptions Options)
        : Hub(Hub), Options(std::move(Options)), Api(Hub, ApiOptions(this->Options)) {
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
        A.Tls = !O.TlsCert.empty();
        return A;
    }

    int Bind();
    void Start();
    void Stop();

    // Any thread: a place for one more events stream.
    bool ReserveStream() {
        if (StreamCount.fetch_add(1) < Options.MaxStreams) return true;
        --StreamCount;
        return false;
    }
    // Loop's own thread, from here on.
    void Accept();
    void Forget(const std::shared_ptr<TConnection>& C, TLoop& Loop) {
        if (Loop.Open.erase(C)) --OpenCount;
        if (Loop.Streams.erase(C)) --StreamCount;
    }
    void Fanout(const TCardEvent& Event, TLoop& Loop) {
        if (Loop.Streams.empty()) return;
        auto Text = std::make_shared<const std::string>(EventText(Event));
        for (const auto& Stream : std::vector(Loop.Streams.begin(), Loop.Streams.end())) Stream->Push(Text);
    }
    void RunLoop(TLoop& Loop);
    void CloseAll(TLoop& Loop, bool UnlessAnswering);

    TCardHub& Hub;
    THttpOptions Options;
    TApi Api;
    // Requests on Main; plain events streams move to Events, so that a
    // command's answer never waits behind a hundred stream writes (a TLS
    // stream stays where its session state is).
    TLoop Main, Events;
    std::shared_ptr<asio::io_context> Io = Main.Io;
    tcp::acceptor Acceptor{*Io};
    asio::steady_timer AcceptRetry{*Io};
    std::unique_ptr<asio::ssl::context> Tls;
    std::atomic<bool> Stopping{false};
    std::atomic<size_t> OpenCount{0}, StreamCount{0};
    int Subscription = -1;
};

}  // namespace HttpTransport
