#pragma once

// A small HTTP(S) server on the loopback address for the relay's tests: each connection on
// a thread of its own, each request handed to the test's handler after its header was read.

#include <utility>  // asio's awaitable uses std::exchange without including it

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>

namespace velto::testing {

namespace http = boost::beast::http;

struct ServerTls {
  std::string certificatePem;  // leaf first
  std::string keyPem;
  std::string clientCaPem;  // not empty: ask for a client certificate issued by this CA, and
                            // refuse the handshake without one
};

// One request on one connection, as the handler sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // The request; its body is filled by readBody().
  virtual http::request<http::string_body>& request() = 0;
  // The next piece of the body as it arrives; empty once the body is complete.
  virtual std::string readBodySome() = 0;
  virtual void readBody() = 0;
  virtual void send(http::response<http::string_body> response) = 0;
  virtual void write(const std::string& bytes) = 0;
  // Ends the connection at once, without a TLS close_notify.
  virtual void close() = 0;
  // Accepts the WebSocket upgrade of request() and echoes every message until the client
  // closes; `greeting`, when not empty, is sent first, unasked.
  virtual void websocketEcho(const std::string& greeting = {}) = 0;
  // Subject of the client certificate, empty when the client presented none.
  virtual std::string clientCertificateSubject() = 0;
};

class TestServer {
 public:
  using Handler = std::function<void(Peer&)>;

  explicit TestServer(Handler handler, std::optional<ServerTls> tls = std::nullopt,
                      const std::string& address = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int failedHandshakes() const { return failedHandshakes_.load(); }
  void stop();

 private:
  struct State;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> failedHandshakes_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::set<int> open_;
  bool stopping_ = false;
};

// A plain TCP listener whose connections are handed, one by one, to `serve` on a thread of
// their own: fake proxies and taps.
class RawServer {
 public:
  using Serve = std::function<void(int fd)>;
  explicit RawServer(Serve serve);
  ~RawServer();
  std::uint16_t port() const { return port_; }
  void stop();

 private:
  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::set<int> open_;
  bool stopping_ = false;
};

// Whole-buffer socket helpers for raw servers; false when the peer went away.
bool readExactly(int fd, void* data, std::size_t size);
bool writeAll(int fd, const void* data, std::size_t size);
// Connects to 127.0.0.1:port with 30-second send and receive limits; -1 on failure.
int connectLoopback(std::uint16_t port);
// A port that nobody listens on right now.
std::uint16_t freePort();

}  // namespace velto::testing
