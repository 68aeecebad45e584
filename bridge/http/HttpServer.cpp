/*
 * Listens for HTTP or HTTPS connections and runs the two loops that serve them. Bind must come
 * first: it loads the TLS context and opens the listening socket. Start subscribes to the card
 * hub, posts the first accept to the main loop and starts a thread for each loop. Accept gives
 * each new connection a session, or turns it away when the count is full. Stop works in order: no
 * more accepts, then closing what is not answering, a short wait, closing the rest, and finally
 * stopping and joining both loop threads.
 */
#include "HttpServer.h"

#include <future>

#include "HttpServerCore.h"
#include "HttpSession.h"
#include "Log.h"

namespace HttpTransport {

using Clock = std::chrono::steady_clock;

int TServerCore::Bind() {
    const std::string Where = Options.Host + ":" + std::to_string(Options.Port);
    // Without a certificate the context stays null, and every connection is plain.
    if (!Options.TlsCert.empty()) {
        try {
            Tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            // With SSLv2, SSLv3, TLS 1.0 and TLS 1.1 turned off, only TLS 1.2 and newer can be
            // agreed.
            Tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            Tls->use_certificate_chain_file(Options.TlsCert);
            Tls->use_private_key_file(Options.TlsKey, asio::ssl::context::pem);
        } catch (const std::exception& E) {
            // The library's error is wrapped so that the message names both files and says what
            // they must hold.
            throw std::runtime_error("--tls-cert " + Options.TlsCert + " / --tls-key " + Options.TlsKey + ": " +
                                     E.what() + " (PEM files of a certificate and its key are needed)");
        }
    }
    beast::error_code Error;
    tcp::resolver Resolver(*Io);
    // passive resolves the host as an address to listen on, and numeric_service takes the port as
    // a number, not a service name.
    const auto Found = Resolver.resolve(Options.Host, std::to_string(Options.Port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, Error);
    if (Error || Found.empty())
        throw std::runtime_error("cannot listen on " + Where + ": not an address of this machine");
    // Only the first address found is used.
    const tcp::endpoint At = *Found.begin();
    // SO_REUSEADDR only, no SO_REUSEPORT: a second bridge on this port
    // fails here instead of taking half of the requests.
    Acceptor.open(At.protocol(), Error);
    // Each step runs only if the previous one succeeded, so one check below reports the first
    // failure.
    if (!Error) Acceptor.set_option(asio::socket_base::reuse_address(true), Error);
    if (!Error) Acceptor.bind(At, Error);
    if (!Error) Acceptor.listen(1024, Error);
    if (Error)
        throw std::runtime_error("cannot listen on " + Where + ": " + Error.message() +
                                 (Error == asio::error::address_in_use ? " (another program listens there)" : ""));
    // This is the port actually bound, so for port 0 it is the one the system chose.
    return Acceptor.local_endpoint().port();
}

void TServerCore::Accept() {
    Acceptor.async_accept([this](beast::error_code Error, tcp::socket Socket) {
        // When stopping, the new socket is dropped and no further accept is posted.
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
        // The check and the increment run on this loop's thread only, so the count cannot pass
        // MaxConnections between them.
        if (OpenCount >= Options.MaxConnections) {
            // Told at once on this thread: a burst costs nothing.
            if (!Tls) {
                // If this text changes, Content-Length must still equal the body's byte count.
                static const std::string Busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    "Content-Length: 69\r\n\r\n{\"error\":\"too many connections; try again in a "
                    "moment\",\"code\":503}\n";
                // A non-blocking send means a client that does not read cannot hold up the accept
                // loop; a short send is left as it is.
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
            // The connection is counted before Begin, so Forget, called from Close, always finds
            // it.
            Main.Open.insert(C);
            ++OpenCount;
            C->Begin();
        }
        // Each accepted connection, served or refused, posts the next accept.
        Accept();
    });
}

void TServerCore::RunLoop(TLoop& Loop) {
    // The thread holds its own copy of the io_context pointer.
    Loop.Thread = std::thread([Io = Loop.Io] {
        // The work guard keeps run from returning while there is nothing to do, so it returns only
        // after stop.
        auto Work = asio::make_work_guard(*Io);
        for (;;) {
            try {
                Io->run();
                return;
            } catch (const std::exception& E) {
                // A handler that throws is logged, and the loop runs on rather than ending the
                // thread.
                LogError(std::string("HTTP: ") + E.what());
            }
        }
    });
}

void TServerCore::Start() {
    // The card's loop only hands each event over; its text is built once
    // per loop, on that loop, for every stream there.
    Subscription = Hub.Subscribe([this](const TCardEvent& Event) {
        // With no stream open, events are not posted anywhere.
        if (StreamCount == 0) return;
        asio::post(*Events.Io, [this, Event] { Fanout(Event, Events); });
        // TLS streams stay on the main loop, so that loop gets the event only under TLS; Fanout on
        // a loop with no streams does nothing.
        if (Tls) asio::post(*Main.Io, [this, Event] { Fanout(Event, Main); });
    });
    // Posted so that the first accept runs on the main loop's thread, like every later one.
    asio::post(*Io, [this] { Accept(); });
    RunLoop(Main);
    RunLoop(Events);
}

void TServerCore::CloseAll(TLoop& Loop, bool UnlessAnswering) {
    // It blocks until the loop has run the handler, so it must not be called from that loop's own
    // thread.
    std::promise<void> Done;
    asio::post(*Loop.Io, [&] {
        // The set is copied first, because Close removes each connection from Open through Forget.
        for (const auto& C : std::vector(Loop.Open.begin(), Loop.Open.end()))
            UnlessAnswering ? C->CloseUnlessAnswering() : C->Close();
        Done.set_value();
    });
    Done.get_future().wait();
}

void TServerCore::Stop() {
    // Nothing to do if Start never ran or Stop has already joined.
    if (!Main.Thread.joinable()) return;
    // Unsubscribing first means no new event is posted to a loop that is about to stop.
    Hub.Unsubscribe(Subscription);
    std::promise<void> Closed;
    // The acceptor and its retry timer belong to the main loop, so they are closed on its thread.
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
    CloseAll(Main, false);
    CloseAll(Events, false);
    for (TLoop* Loop : {&Main, &Events}) {
        Loop->Io->stop();
        Loop->Thread.join();
    }
}

}  // namespace HttpTransport

struct THttpServer::Private : HttpTransport::TServerCore {
    using TServerCore::TServerCore;
};

THttpServer::THttpServer(TCardHub& Hub, THttpOptions Options) : d(std::make_unique<Private>(Hub, std::move(Options))) {}

// Stop returns at once if the server never started, so destroying an unstarted server does nothing
// more.
THttpServer::~THttpServer() { Stop(); }

int THttpServer::Bind() { return d->Bind(); }

void THttpServer::Start() { d->Start(); }

void THttpServer::Stop() { d->Stop(); }

void THttpServer::SetTokens(std::string Token, std::string ReadToken) {
    d->Api.SetTokens(std::move(Token), std::move(ReadToken));
}
