// The bridge's HTTP settings as a process against the simulated card: one
// listener per port, HTTPS with a read-only token and an allowed origin,
// and the settings refused at the start.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "BridgeProcess.h"
#include "SimProcess.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The first bridge holds the port, so a second one told to listen on the same address must end
// with status 1 and name that address, while the first keeps serving.
TEST(BridgeHttp, ASecondBridgeOnTheSamePortFailsWithStatusOne) {
    TTempDir Dir;
    SimProcess First, Second;
    TBridgeProcess Bridge({"--port", "card1=" + First.Link()}, {}, Dir);
    ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
    const std::string At = "127.0.0.1:" + std::to_string(Bridge.Port());
    const TBridgeRun Run = RunBridge({"--port", Second.Link(), "--http", At}, {}, Dir);
    EXPECT_EQ(Run.Status, 1) << Run.Err;
    EXPECT_NE(Run.Err.find("cannot listen on " + At), std::string::npos) << Run.Err;
    // Every toggle reaches the first bridge's card.
    for (int I = 0; I < 4; ++I)
        EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/card1/relays/1/toggle").Status, 200);
    // The card got its opening "0" and then one "1" per toggle of relay 1, so four toggles give
    // "01111".
    EXPECT_TRUE(WaitFor([&] { return First.Received() == "01111"; })) << First.Received();
    // The refused bridge never wrote to its card.
    EXPECT_EQ(Second.Received(), "");
}

// Cors holds the reply's Access-Control-Allow-Origin header, empty when the reply has none.
struct THttpsReply {
    int Status = 0;
    std::string Body;
    std::string Cors;
};

// One request over a fresh TLS connection that trusts only the certificate in Ca, so the handshake
// throws unless the bridge serves that certificate; Fields are set after Host, and prepare_payload
// fills in the body's length headers.
THttpsReply Https(int Port, const std::string& Ca, http::verb Method, const std::string& Target,
                  const std::vector<std::pair<std::string, std::string>>& Fields) {
    asio::io_context Io;
    asio::ssl::context Context(asio::ssl::context::tls_client);
    Context.load_verify_file(Ca);
    Context.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> Stream(Io, Context);
    Stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), uint16_t(Port)});
    Stream.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> Request(Method, Target, 11);
    Request.set(http::field::host, "127.0.0.1:" + std::to_string(Port));
    for (const auto& [Name, Value] : Fields) Request.set(Name, Value);
    Request.prepare_payload();
    http::write(Stream, Request);
    boost::beast::flat_buffer Buffer;
    http::response<http::string_body> Response;
    http::read(Stream, Buffer, Response);
    return {int(Response.result_int()), Response.body(), std::string(Response["Access-Control-Allow-Origin"])};
}

TEST(BridgeHttp, HttpsWithAReadOnlyTokenAndAnAllowedOrigin) {
    TTempDir Dir;
    SimProcess Sim;
    const std::string Cert = Dir / "cert.pem", Key = Dir / "key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=127.0.0.1 -keyout '" +
                           Key + "' -out '" + Cert + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    // Both token files get Write's default mode 0600, since one that others may read is refused at
    // the start.
    Dir.Write("token", "change-token\n");
    Dir.Write("read", "read-token\n");
    TBridgeProcess Bridge({"--port", "card1=" + Sim.Link(), "--tls-cert", Cert, "--tls-key", Key, "--token-file", Dir / "token",
                           "--read-token-file", Dir / "read", "--allow-origin", "https://dash.example:8123"},
                          {}, Dir);
    ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
    EXPECT_NE(Bridge.Err().find("listening on https://"), std::string::npos) << Bridge.Err();
    const std::string Toggle = "/api/v1/cards/card1/relays/2/toggle";
    const auto Read = std::make_pair(std::string("Authorization"), std::string("Bearer read-token"));
    // The scheme in lower case: the accepted toggle below shows "bearer" is taken like "Bearer".
    const auto Change = std::make_pair(std::string("Authorization"), std::string("bearer change-token"));
    const auto Dash = std::make_pair(std::string("Origin"), std::string("https://dash.example:8123"));

    // The read-only token may list the cards but not toggle: 403, with a body that says so.
    EXPECT_EQ(Https(Bridge.Port(), Cert, http::verb::get, "/api/v1/cards", {Read}).Status, 200);
    const THttpsReply Refused = Https(Bridge.Port(), Cert, http::verb::post, Toggle, {Read});
    EXPECT_EQ(Refused.Status, 403);
    EXPECT_NE(Refused.Body.find("may only read"), std::string::npos) << Refused.Body;
    // The change token from the allowed origin passes, and the reply names that origin for the
    // browser.
    const THttpsReply Done = Https(Bridge.Port(), Cert, http::verb::post, Toggle, {Change, Dash});
    EXPECT_EQ(Done.Status, 200) << Done.Body;
    EXPECT_EQ(Done.Cors, "https://dash.example:8123");
    EXPECT_EQ(
        Https(Bridge.Port(), Cert, http::verb::post, Toggle, {Change, {"Origin", "https://other.example"}}).Status,
        403);
    // Only the one accepted toggle reached the card, after its opening "0"; the check after the
    // wait makes sure nothing followed.
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "02"; })) << Sim.Received();
    EXPECT_EQ(Sim.Received(), "02");
}

// Each case adds one bad HTTP setting to a working port: 2 for settings refused as given, 1 for
// TLS files that cannot be loaded.
TEST(BridgeHttp, HttpSettingsThatCannotWorkEndTheStart) {
    TTempDir Dir;
    Dir.Write("open-token", "t\n", 0644);
    // Empty: as --tls-cert alone it breaks the pairing rule, as both cert and key it is no PEM.
    Dir.Write("empty.pem", "");
    struct TCase {
        std::vector<std::string> Args;
        int Status;
        std::string Says;
    };
    const std::vector<TCase> Cases = {
        {{"--tls-cert", Dir / "empty.pem"}, 2, "--tls-cert and --tls-key go together"},
        {{"--allow-origin", "dash.example"}, 2, "is not an origin"},
        {{"--allow-origin", "https://dash.example/page"}, 2, "is not an origin"},
        {{"--read-token-file", Dir / "open-token"}, 2, "chmod 600"},
        {{"--tls-cert", Dir / "empty.pem", "--tls-key", Dir / "empty.pem"}, 1, "PEM files"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
        SimProcess Sim;
        std::vector<std::string> Args = {"--port", Sim.Link()};
        Args.insert(Args.end(), C.Args.begin(), C.Args.end());
        const TBridgeRun Run = RunBridge(Args, {}, Dir);
        EXPECT_EQ(Run.Status, C.Status) << Run.Err;
        EXPECT_NE(Run.Err.find(C.Says), std::string::npos) << Run.Err;
    }
}

}  // namespace
