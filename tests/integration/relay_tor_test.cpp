// Routing through a SOCKS5 proxy: a real one (microsocks) with a tap that records what the
// relay asks of it, fake proxies that misbehave, and the blocking client on its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "microsocks.h"
#include "relay/socks5.h"
#include "relay_fixture.h"

namespace velto::relay {
namespace {

using testing::Microsocks;
using testing::RawServer;

// Passes bytes between the relay and the proxy and keeps the relay's first bytes.
class Tap {
 public:
  // Every connection the relay makes here gets its own connection to the proxy at target; if that
  // fails the handler returns and the relay's socket is closed. This thread copies relay to proxy
  // and records; a second one copies the proxy's answers back.
  explicit Tap(std::uint16_t target)
      : server_([this, target](int client) {
          const int upstream = testing::connectLoopback(target);
          if (upstream < 0) return;
          // Shutting down the relay side when the proxy closes ends the relay's reads, and with
          // them the loop below.
          std::thread back([&] {
            char buffer[16384];
            for (ssize_t got; (got = ::recv(upstream, buffer, sizeof buffer, 0)) > 0;) {
              if (!testing::writeAll(client, buffer, static_cast<std::size_t>(got))) break;
            }
            ::shutdown(client, SHUT_RDWR);
          });
          char buffer[16384];
          for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;) {
            {
              std::lock_guard lock(mutex_);
              // Only the start is kept: appending stops once 4096 bytes are held, though one read
              // of up to 16384 can carry it past that once. The handshake checked below is only 19
              // bytes for localhost.
              if (sent_.size() < 4096) sent_.append(buffer, static_cast<std::size_t>(got));
            }
            if (!testing::writeAll(upstream, buffer, static_cast<std::size_t>(got))) break;
          }
          ::shutdown(upstream, SHUT_RDWR);
          // The shutdown of upstream just above makes the back thread's recv return, so this join
          // never waits on the proxy.
          back.join();
          ::close(upstream);
        }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::string sent_;
  // Declared after mutex_ and sent_, so it is destroyed first: its destructor stops and joins the
  // copying threads while the record and its lock still exist.
  RawServer server_;
};

TEST_F(RelayTest, TorRoutesThroughTheProxyWhichResolvesTheHostName) {
  if (std::string(VELTO_MICROSOCKS).empty()) GTEST_SKIP() << "microsocks is not installed";
  Microsocks proxy;
  Tap tap(proxy.port());
  auto server = recordingServer(leaf);
  setServerHost(httpsUrl(*server));
  // The relay is pointed at the tap, not at the proxy itself, so the tap sees every byte the relay
  // sends the proxy.
  setTor(true, "127.0.0.1:" + std::to_string(tap.port()));
  startRelay(pinsFor(pins));

  const auto response = get("/auth/login");
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "ok");
  EXPECT_TRUE(tlsErrors().empty());

  // Greeting (version 5, one method: none), then CONNECT by domain name "localhost".
  const std::uint16_t p = server->port();
  // The port goes high byte first: for 443 the last two bytes are 0x01 and 0xBB. Only the name is
  // sent, so the name lookup is left to the proxy.
  const std::string expected = std::string("\x05\x01\x00", 3) +
                               std::string("\x05\x01\x00\x03\x09", 5) + "localhost" +
                               std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xff)};
  const std::string sent = tap.sent();
  // Checked first so that substr below yields the whole expected prefix rather than a shorter
  // string.
  ASSERT_GE(sent.size(), expected.size());
  EXPECT_EQ(sent.substr(0, expected.size()), expected);
}

TEST_F(RelayTest, TorSettingsAreReadForEveryRequest) {
  if (std::string(VELTO_MICROSOCKS).empty()) GTEST_SKIP() << "microsocks is not installed";
  Microsocks proxy;
  Tap tap(proxy.port());
  auto server = recordingServer(leaf);
  setServerHost(httpsUrl(*server));
  startRelay(pinsFor(pins));
  EXPECT_EQ(get("/direct").result_int(), 200);
  EXPECT_TRUE(tap.sent().empty());
  setTor(true, "localhost:" + std::to_string(tap.port()));
  EXPECT_EQ(get("/through").result_int(), 200);
  EXPECT_FALSE(tap.sent().empty());
  // Two accepted connections mean the second request opened a new connection through the proxy
  // rather than reusing the direct one.
  EXPECT_EQ(server->connections(), 2) << "a connection of other settings was reused";
}

TEST_F(RelayTest, UnusableProxiesGive502WithAClearLogLine) {
  // Answers the greeting with an HTTP error, as a web server in the proxy's place would.
  RawServer webServer([](int fd) {
    char buffer[64];
    ::recv(fd, buffer, sizeof buffer, 0);
    const std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
    testing::writeAll(fd, answer.data(), answer.size());
  });
  // Accepts the greeting, then refuses the connection (reply code 5).
  RawServer refusing([](int fd) {
    // 300 bytes hold the largest request tail: the length byte at buffer[4] is at most 255, plus 2
    // port bytes is 257.
    char buffer[300];
    if (!testing::readExactly(fd, buffer, 3)) return;
    testing::writeAll(fd, "\x05\x00", 2);
    if (!testing::readExactly(fd, buffer, 5)) return;
    // Reads the name and port; for localhost that is 9 + 2 = 11 bytes.
    if (!testing::readExactly(fd, buffer, static_cast<unsigned char>(buffer[4]) + 2u)) return;
    testing::writeAll(fd, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  });
  // Wants a user name and password.
  RawServer demanding([](int fd) {
    char buffer[3];
    if (testing::readExactly(fd, buffer, 3)) testing::writeAll(fd, "\x05\xff", 2);
  });
  // A reply whose reserved byte is not zero.
  RawServer garbled([](int fd) {
    char buffer[300];
    if (!testing::readExactly(fd, buffer, 3)) return;
    testing::writeAll(fd, "\x05\x00", 2);
    if (!testing::readExactly(fd, buffer, 5)) return;
    if (!testing::readExactly(fd, buffer, static_cast<unsigned char>(buffer[4]) + 2u)) return;
    testing::writeAll(fd, "\x05\x00\x07\x01\x00\x00\x00\x00\x00\x00", 10);
  });
  // A port whose probe listener has already been closed, so nothing is listening there.
  const std::uint16_t closedPort = testing::freePort();
  const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };

  // Nothing runs at this address; every case fails at the proxy step, and the refusing case's log
  // names this target.
  setServerHost("https://localhost:443");
  startRelay(pinsFor(pins));
  struct Case {
    std::string socksUrl;
    std::string logged;
  };
  // Malformed addresses (no port, a scheme, a path, a port above 65535, empty) must be rejected;
  // the rest reach a fake proxy or a closed port. Each must give 502, an empty body and the
  // expected line on stderr.
  for (const Case& c :
       {Case{"127.0.0.1", "TorSocksUrl \"127.0.0.1\" is not host:port"},
        Case{"socks5://127.0.0.1:9050", "TorSocksUrl \"socks5://127.0.0.1:9050\" is not host:port"},
        Case{"127.0.0.1:9050/path", "is not host:port"},
        Case{"127.0.0.1:70000", "is not host:port"}, Case{"", "TorSocksUrl \"\" is not host:port"},
        Case{at(webServer.port()), "does not speak SOCKS5"},
        Case{at(refusing.port()), "cannot reach localhost:443: connection refused"},
        Case{at(demanding.port()), "requires authentication"},
        Case{at(garbled.port()), "non-zero reserved byte"},
        Case{at(closedPort), "cannot connect to the SOCKS5 proxy at " + at(closedPort)}}) {
    SCOPED_TRACE(c.socksUrl);
    // Settings are read per request, so each case applies to the next get without restarting the
    // relay.
    setTor(true, c.socksUrl);
    ::testing::internal::CaptureStderr();
    const auto response = get("/auth/login");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.result_int(), 502);
    EXPECT_TRUE(response.body().empty());
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST(Socks5Client, BlockingConnectReachesTheTargetThroughTheProxy) {
  if (std::string(VELTO_MICROSOCKS).empty()) GTEST_SKIP() << "microsocks is not installed";
  Microsocks proxy;
  TestServer server([](Peer& peer) {
    peer.readBody();
    http::response<http::string_body> response{http::status::ok, 11};
    response.body() = "through";
    peer.send(std::move(response));
  });
  boost::asio::io_context context;
  // Has the proxy reach localhost at the server's port within five seconds; on success the result
  // holds the connected socket.
  auto socket = socks5::connectBlocking(context, {"127.0.0.1", proxy.port()}, "localhost",
                                        server.port(), std::chrono::seconds(5));
  ASSERT_TRUE(socket.isOk()) << socket.error().text;
  boost::beast::tcp_stream stream(std::move(socket).value());
  http::write(stream, makeRequest(http::verb::get, "/", {{"Host", "localhost"}}));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.body(), "through");
}

TEST(Socks5Client, ProxyThatNeverAnswersRunsIntoTheTimeLimit) {
  Gate done;
  // Accepts but never reads or answers, holding the connection until done is opened.
  RawServer silent([&](int) { done.wait(); });
  boost::asio::io_context context;
  auto socket = socks5::connectBlocking(context, {"127.0.0.1", silent.port()}, "example.org", 443,
                                        std::chrono::milliseconds(300));
  // Opened only after the call returns, so the proxy stays silent throughout and the handler can
  // end before the server joins its thread.
  done.open();
  ASSERT_FALSE(socket.isOk());
  EXPECT_NE(socket.error().text.find("did not answer within 0.3 s"), std::string::npos)
      << socket.error().text;
}

}  // namespace
}  // namespace velto::relay
