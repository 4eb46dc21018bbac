// Forwarding through the relay: the rewritten request, the answer's headers, streaming in
// both directions, WebSocket tunnels, connection reuse and failures, against real servers.

#include <atomic>
#include <limits>
#include <thread>

#include <boost/beast/websocket.hpp>

#include "relay_fixture.h"

namespace velto::relay {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A deterministic filler of lowercase letters. The i/251 term shifts the 26-letter cycle every 251
// bytes, so a misplaced or duplicated chunk changes the comparison. For example, i=0 gives 'a',
// i=1 gives 'h', and i=251 gives (1757+1)%26=16, which is 'q'.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// ServerHost carries a path and a query, so the test can see how they are joined with the
// client's. The client sends forwarding headers, hop-by-hop headers, a header named by Connection
// and Proxy-Authorization, which must all be dropped, next to end-to-end headers that must pass
// unchanged.
TEST_F(RelayTest, RequestReachesTheServerRewrittenByTheRules) {
  auto server = recordingServer(leaf);
  setServerHost(httpsUrl(*server, "/base?k=v"));
  startRelay(pinsFor(pins));

  const Headers headers = {{"Origin", "velto://app"},
                           {"Referer", "velto://app/#/home"},
                           {"Authorization", "Bearer secret-token"},
                           {"Content-Type", "application/json"},
                           {"X-Custom", "kept"},
                           {"Forwarded", "for=10.0.0.1"},
                           {"X-Forwarded-For", "10.0.0.1"},
                           {"X-Forwarded-Host", "evil.example"},
                           {"X-Forwarded-Proto", "http"},
                           {"Connection", "keep-alive, X-Hop"},
                           {"X-Hop", "named by Connection"},
                           {"Keep-Alive", "timeout=9"},
                           {"Proxy-Authorization", "Basic abc"},
                           {"TE", "trailers"}};
  const auto response =
      fetch(port(), http::verb::post, "/auth/login?lang=en", headers, R"({"username":"alice"})");
  ASSERT_EQ(response.result_int(), 200);

  const auto all = seenRequests();
  ASSERT_EQ(all.size(), 1u);
  const Seen& got = all[0];
  EXPECT_EQ(got.method, "POST");
  // The base path comes first and then the client's path. The base query comes before the client's
  // query, joined by '&'.
  EXPECT_EQ(got.target, "/base/auth/login?k=v&lang=en");
  EXPECT_EQ(got.version, 11u);
  EXPECT_EQ(got.body, R"({"username":"alice"})");
  EXPECT_EQ(got.headers[http::field::host], "localhost:" + std::to_string(server->port()));
  // Origin and Referer are replaced by the relay's own address, not passed on from the page's
  // scheme.
  EXPECT_EQ(got.headers[http::field::origin], "http://localhost:8888");
  EXPECT_EQ(got.headers[http::field::referer], "http://localhost:8888");
  EXPECT_EQ(got.headers[http::field::authorization], "Bearer secret-token");
  EXPECT_EQ(got.headers[http::field::content_type], "application/json");
  EXPECT_EQ(got.headers["X-Custom"], "kept");
  for (const char* gone : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
                           "X-Hop", "Keep-Alive", "Proxy-Authorization", "TE"}) {
    EXPECT_EQ(got.headers.count(gone), 0u) << gone;
  }
  // Exactly one Origin, so the client's value was replaced rather than sent alongside the new one.
  EXPECT_EQ(got.headers.count(http::field::origin), 1u);
}

TEST_F(RelayTest, PathsAndQueriesJoinWithOneSlash) {
  auto server = recordingServer(leaf);
  startRelay(pinsFor(pins));
  struct Case {
    std::string base;
    std::string target;
    std::string expected;
  };
  // A base of "" or "/", or one with a trailing slash, adds no second slash. A base holding only a
  // query puts it before the client's query. Percent escapes pass undecoded, so "%2F" does not
  // become a path separator.
  for (const Case& c :
       {Case{"", "/uploads", "/uploads"}, Case{"/", "/uploads", "/uploads"},
        Case{"/api", "/uploads", "/api/uploads"}, Case{"/api/", "/uploads?x=1", "/api/uploads?x=1"},
        Case{"?jwt=a", "/socket.io/?EIO=4", "/socket.io/?jwt=a&EIO=4"},
        Case{"/p%20q", "/a%2Fb", "/p%20q/a%2Fb"}}) {
    setServerHost(httpsUrl(*server, c.base));
    ASSERT_EQ(get(c.target).result_int(), 200);
    EXPECT_EQ(seenRequests().back().target, c.expected) << c.base << " + " << c.target;
  }
}

// An OPTIONS preflight is forwarded rather than answered locally: the 201 and the body "hi" come
// from the server. The relay adds Allow-Methods, Allow-Headers and Expose-Headers but keeps the
// server's Allow-Origin. It passes Authorization and X-File-Length, and drops Keep-Alive and the
// header the server's Connection named.
TEST_F(RelayTest, AnswerKeepsTheServersHeadersAddsTheCorsTrioAndDropsHopByHop) {
  TestServer server(
      [](Peer& peer) {
        peer.readBody();
        peer.write(
            "HTTP/1.1 201 Created\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "X-File-Length: 1234\r\n"
            "Authorization: Bearer renewed\r\n"
            "Connection: X-Private\r\n"
            "X-Private: hop\r\n"
            "Keep-Alive: timeout=5\r\n"
            "Content-Length: 2\r\n\r\nhi");
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  startRelay(pinsFor(pins));

  const auto response =
      fetch(port(), http::verb::options, "/api/auth/upload",
            {{"Origin", "velto://app"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(response.result_int(), 201);
  EXPECT_EQ(response.body(), "hi");
  EXPECT_EQ(response[http::field::access_control_allow_methods], "POST, GET, OPTIONS, PUT, DELETE");
  EXPECT_EQ(response[http::field::access_control_allow_headers],
            "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, "
            "Authorization, X-File-Length");
  EXPECT_EQ(response[http::field::access_control_expose_headers], "Authorization, X-File-Length");
  EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(response["X-File-Length"], "1234");
  EXPECT_EQ(response[http::field::authorization], "Bearer renewed");
  EXPECT_EQ(response.count("X-Private"), 0u);
  EXPECT_EQ(response.count(http::field::keep_alive), 0u);
}

// An http ServerHost is reached in plain text even with an empty pinned Server, and raises no TLS
// error.
TEST_F(RelayTest, HttpServersAreReachedWithoutTls) {
  TestServer server([this](Peer& peer) { recordAndAnswer(peer); });
  setServerHost("http://127.0.0.1:" + std::to_string(server.port()));
  startRelay(Server{});
  EXPECT_EQ(get("/x").result_int(), 200);
  EXPECT_TRUE(tlsErrors().empty());
}

// The relay always speaks HTTP/1.1 upstream, yet answers the client in the client's own version.
TEST_F(RelayTest, Http10ClientIsForwardedAsHttp11) {
  auto server = recordingServer(leaf);
  setServerHost(httpsUrl(*server));
  startRelay(pinsFor(pins));
  auto request = makeRequest(http::verb::get, "/old");
  request.version(10);
  HttpConnection connection(port());
  const auto response = connection.exchange(request);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.version(), 10u);
  EXPECT_EQ(seenRequests().at(0).version, 11u);
}

// The server holds back the rest of a chunked answer until the client has the first piece. A relay
// that buffered the whole answer would leave both sides waiting until the gate's 20-second limit.
TEST_F(RelayTest, ChunkedAnswerReachesTheClientPieceByPiece) {
  const std::string first = "first piece";
  const std::string rest = pattern(3 * 1024 * 1024);
  Gate clientHasFirst;
  bool serverWaited = false;
  TestServer server(
      [&](Peer& peer) {
        peer.readBody();
        peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", first.size());
        peer.write(size + first + "\r\n");
        // The rest only after the client has the first piece: a relay that waited for the
        // whole body would never get it.
        serverWaited = clientHasFirst.wait();
        for (std::size_t at = 0; at < rest.size(); at += 100000) {
          const std::string piece = rest.substr(at, 100000);
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          peer.write(size + piece + "\r\n");
        }
        peer.write("0\r\n\r\n");
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  startRelay(pinsFor(pins));

  HttpConnection connection(port());
  http::write(connection.stream(),
              makeRequest(http::verb::get, "/api/auth/download", {{"Host", loopbackHost()}}));
  http::response_parser<http::string_body> parser;
  // No body limit, so the parser's default cannot end a read of the 3 MiB answer early.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(connection.stream(), connection.buffer(), parser);
  EXPECT_TRUE(parser.chunked());
  // Reads only until the first piece is in, then opens the gate. If the relay buffered, this loop
  // would block until the server gave up waiting.
  while (parser.get().body().size() < first.size() && !parser.is_done()) {
    http::read_some(connection.stream(), connection.buffer(), parser);
  }
  EXPECT_EQ(parser.get().body(), first);
  clientHasFirst.open();
  http::read(connection.stream(), connection.buffer(), parser);
  server.stop();
  // False means the gate timed out: the server never saw the client get the first piece alone.
  EXPECT_TRUE(serverWaited);
  EXPECT_EQ(parser.get().body().size(), first.size() + rest.size());
  EXPECT_TRUE(parser.get().body() == first + rest);
}

// The same check for a chunked request: the server opens the gate once the first piece arrives,
// and only then does the client send the remaining 2 MiB.
TEST_F(RelayTest, ChunkedRequestBodyReachesTheServerPieceByPiece) {
  Gate serverHasFirst;
  std::string received;
  TestServer server(
      [&](Peer& peer) {
        received = peer.readBodySome();
        serverHasFirst.open();
        for (std::string piece; !(piece = peer.readBodySome()).empty();) received += piece;
        http::response<http::string_body> response{http::status::ok, 11};
        response.body() = std::to_string(received.size());
        peer.send(std::move(response));
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  startRelay(pinsFor(pins));

  const std::string rest = pattern(2 * 1024 * 1024);
  HttpConnection connection(port());
  connection.writeRaw("POST /api/auth/upload HTTP/1.1\r\nHost: " + loopbackHost() +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  ASSERT_TRUE(serverHasFirst.wait()) << "the first piece did not arrive on its own";
  for (std::size_t at = 0; at < rest.size(); at += 65536) {
    const std::string piece = rest.substr(at, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    connection.writeRaw(size + piece + "\r\n");
  }
  connection.writeRaw("0\r\n\r\n");
  http::response<http::string_body> response;
  http::read(connection.stream(), connection.buffer(), response);
  EXPECT_EQ(response.result_int(), 200);
  // The server answers with the total it received: 5 bytes for "hello" plus the rest.
  EXPECT_EQ(response.body(), std::to_string(5 + rest.size()));
  server.stop();
  EXPECT_TRUE(received == "hello" + rest);
}

// The server ends the body by closing, with no length. The relay must frame it in chunks for the
// client, which keeps the client's connection usable for the next request.
TEST_F(RelayTest, AnswerEndedByTheServersCloseIsPassedOnInChunks) {
  const std::string body = pattern(500000);
  TestServer server(
      [&](Peer& peer) {
        peer.readBody();
        peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body);
        peer.close();
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  startRelay(pinsFor(pins));
  HttpConnection connection(port());
  const auto first = connection.exchange(makeRequest(http::verb::get, "/stream"));
  EXPECT_TRUE(first.chunked());
  EXPECT_TRUE(first.body() == body);
  // The client's connection survives the server's close.
  EXPECT_EQ(connection.exchange(makeRequest(http::verb::get, "/stream")).body().size(),
            body.size());
}

// Bodies of 3 MiB + 17 bytes with a Content-Length go both ways, twice on one client connection.
// One server connection shows that the relay also reused its upstream connection.
TEST_F(RelayTest, LargeBodiesOfKnownLengthPassUnchangedBothWaysOnAKeptConnection) {
  TestServer server(
      [](Peer& peer) {
        peer.readBody();
        http::response<http::string_body> response{http::status::ok, 11};
        response.body() = peer.request().body();  // echoed, with a Content-Length
        peer.send(std::move(response));
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  startRelay(pinsFor(pins));

  const std::string upload = pattern(3 * 1024 * 1024 + 17);
  HttpConnection connection(port());
  for (int round = 0; round < 2; ++round) {
    const auto response = connection.exchange(
        makeRequest(http::verb::post, "/api/auth/upload", {{"Content-Type", "x/y"}}, upload));
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_TRUE(response.keep_alive()) << "a request with a body closed the client connection";
    EXPECT_EQ(response[http::field::content_length], std::to_string(upload.size()));
    EXPECT_TRUE(response.body() == upload);
  }
  // Two rounds arrived on a single upstream connection.
  EXPECT_EQ(server.connections(), 1);
}

// The relay answers 100 Continue itself and removes Expect before forwarding, so the upstream
// never sees the interim step.
TEST_F(RelayTest, ExpectContinueIsAnsweredByTheRelay) {
  auto server = recordingServer(leaf);
  setServerHost(httpsUrl(*server));
  startRelay(pinsFor(pins));
  HttpConnection connection(port());
  connection.writeRaw("PUT /x HTTP/1.1\r\nHost: " + loopbackHost() +
                      "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  http::response_parser<http::empty_body> interimParser;
  http::read_header(connection.stream(), connection.buffer(), interimParser);
  EXPECT_EQ(interimParser.get().result_int(), 100);
  // The 4 announced bytes are sent only after the interim answer, as a client honouring Expect
  // would.
  connection.writeRaw("data");
  http::response<http::string_body> response;
  http::read(connection.stream(), connection.buffer(), response);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(seenRequests().at(0).body, "data");
  EXPECT_EQ(seenRequests().at(0).headers.count(http::field::expect), 0u);
}

// After the upgrade, the server greets once and then echoes each message. The client sends a plain
// text, a socket.io-style frame and 200000 bytes, and each must come back intact through the
// tunnel.
TEST_F(RelayTest, WebSocketUpgradeIsTunnelledBothWays) {
  Gate upgraded;
  TestServer server(
      [&](Peer& peer) {
        if (!websocket::is_upgrade(peer.request())) return recordAndAnswer(peer);
        record(peer);
        upgraded.open();
        peer.websocketEcho("hello from the server");
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  startRelay(pinsFor(pins));

  boost::asio::io_context context;
  websocket::stream<beast::tcp_stream> ws(context);
  beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(http::field::origin, "velto://app"); }));
  ws.handshake(loopbackHost(), "/socket.io/?EIO=4&transport=websocket&jwt=token");

  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello from the server");
  for (const std::string& message :
       std::vector<std::string>{"ping", "42[\"private:message\",{}]", pattern(200000)}) {
    buffer.clear();
    ws.text(true);
    ws.write(boost::asio::buffer(message));
    ws.read(buffer);
    EXPECT_TRUE(beast::buffers_to_string(buffer.data()) == message);
  }
  ws.close(websocket::close_code::normal);

  ASSERT_TRUE(upgraded.wait());
  const Seen upgrade = seenRequests().at(0);
  // The target, jwt query included, passes unchanged. Origin is rewritten as for plain requests,
  // and the handshake headers reach the server once.
  EXPECT_EQ(upgrade.target, "/socket.io/?EIO=4&transport=websocket&jwt=token");
  EXPECT_EQ(upgrade.headers[http::field::origin], "http://localhost:8888");
  EXPECT_EQ(upgrade.headers[http::field::upgrade], "websocket");
  EXPECT_EQ(upgrade.headers.count(http::field::sec_websocket_key), 1u);
  // The relay goes on serving after the tunnel closed.
  EXPECT_EQ(get("/after").result_int(), 200);
}

// With one relay thread, three requests to an unchanged ServerHost share one upstream connection.
// After ServerHost changes, the next request opens a connection to the new server, with that
// server's Host.
TEST_F(RelayTest, KeptAliveServerConnectionIsReusedWhileTheSettingsStay) {
  auto server = recordingServer(leaf);
  auto other = recordingServer(leaf);
  setServerHost(httpsUrl(*server));
  startRelay(pinsFor(pins), [](RelayOptions& options) { options.threads = 1; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/same").result_int(), 200);
  EXPECT_EQ(server->connections(), 1);

  setServerHost(httpsUrl(*other));
  EXPECT_EQ(get("/moved").result_int(), 200);
  EXPECT_EQ(other->connections(), 1);
  EXPECT_EQ(seenRequests().back().headers[http::field::host],
            "localhost:" + std::to_string(other->port()));
}

// The server closes right after its first answer, like an expired keep-alive. The second request
// must still get 200, on a second connection rather than as an error.
TEST_F(RelayTest, ServerThatClosedAnIdleConnectionCostsNoRequest) {
  std::atomic<int> answered = 0;
  TestServer server(
      [&](Peer& peer) {
        recordAndAnswer(peer);
        // Like a server whose keep-alive time ran out right after the answer.
        if (++answered == 1) peer.close();
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  startRelay(pinsFor(pins), [](RelayOptions& options) { options.threads = 1; });
  EXPECT_EQ(get("/one").result_int(), 200);
  EXPECT_EQ(get("/two").result_int(), 200);
  EXPECT_EQ(server.connections(), 2);
}

// The slow request is held at the server by a gate while the fast one is sent on the same single
// event loop.
TEST_F(RelayTest, SlowServerDoesNotHoldUpOtherRequests) {
  Gate release;
  TestServer server(
      [&](Peer& peer) {
        if (peer.request().target() == "/slow") release.wait();
        recordAndAnswer(peer);
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  // One event loop: only asynchronous forwarding lets the second request through.
  startRelay(pinsFor(pins), [](RelayOptions& options) { options.threads = 1; });

  std::atomic<int> slowStatus = 0;
  std::thread slow([&] { slowStatus = get("/slow").result_int(); });
  EXPECT_EQ(get("/fast").result_int(), 200);
  // Still 0 shows the fast answer came back while the slow request was blocked.
  EXPECT_EQ(slowStatus.load(), 0) << "the slow request finished before it was released";
  release.open();
  slow.join();
  EXPECT_EQ(slowStatus.load(), 200);
}

// The server announces 100000 bytes, sends 1000 and closes. The relay must cut the client's
// connection instead of ending the answer short, log which upstream broke off, and go on serving.
TEST_F(RelayTest, ServerClosingInTheMiddleOfTheBodyCutsTheClientOff) {
  TestServer server(
      [&](Peer& peer) {
        peer.readBody();
        if (peer.request().target() == "/cut") {
          peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(1000));
          peer.close();
          return;
        }
        recordAndAnswer(peer);
      },
      serverTls(leaf));
  setServerHost(httpsUrl(server));
  startRelay(pinsFor(pins));

  ::testing::internal::CaptureStderr();
  HttpConnection connection(port());
  EXPECT_THROW(connection.exchange(makeRequest(http::verb::get, "/cut")),
               boost::system::system_error);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[relay] GET /cut: the answer from localhost:" +
                     std::to_string(server.port()) + " broke off"),
            std::string::npos)
      << log;
  EXPECT_EQ(get("/fine").result_int(), 200);
}

TEST_F(RelayTest, FailuresBeforeTheAnswerGive502WithAnEmptyBodyAndALogLine) {
  // A port expected to have no listener, for the "cannot connect" case.
  const std::uint16_t closedPort = testing::freePort();
  struct Case {
    std::string serverHost;
    std::string logged;
  };
  startRelay(pinsFor(pins));
  // Each case fails before any answer: an unparsable or empty ServerHost, a scheme other than http
  // or https, a port above 65535, a refused connection, and an onion host while Tor is off.
  for (const Case& c :
       {Case{"not a url", "ServerHost \"not a url\" is not a usable URL"},
        Case{"", "ServerHost \"\" is not a usable URL"},
        Case{"ftp://localhost/", "is neither http nor https"},
        Case{"https://localhost:99999", "out of range"},
        Case{"https://localhost:" + std::to_string(closedPort),
             "cannot connect to localhost:" + std::to_string(closedPort)},
        Case{"http://exampleexampleexampleexampleexampleexampleexampleexample.onion",
             "reachable only with Tor enabled"}}) {
    SCOPED_TRACE(c.serverHost);
    setServerHost(c.serverHost);
    ::testing::internal::CaptureStderr();
    // The token sits in the query, so the checks below can show that the log names only the method
    // and the path.
    const auto response = get("/api/auth/download/size?jwt=very-secret-token");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.result_int(), 502);
    EXPECT_TRUE(response.body().empty());
    // The CORS headers are set even on the relay's own 502, so the page can still read it.
    EXPECT_EQ(response[http::field::access_control_expose_headers], "Authorization, X-File-Length");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("[relay] GET /api/auth/download/size: "), std::string::npos) << log;
    EXPECT_EQ(log.find("very-secret-token"), std::string::npos) << "the token reached the log";
  }
}

}  // namespace
}  // namespace velto::relay
