#pragma once

// Connections from the relay to the chat server: opening them (directly or through the
// SOCKS5 proxy, with TLS and the pin check for https) and keeping idle ones for reuse.

#include <utility>  // asio's awaitable uses std::exchange without including it

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "relay/catalogue.h"
#include "relay/tls_client.h"
#include "support/result.h"

namespace velto::relay {

// Everything a connection to the server depends on. Only connections opened for an equal key
// are reused, so a change of `ServerHost`, `TorIsEnabled` or `TorSocksUrl` applies at once.
struct UpstreamKey {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  bool tor = false;
  std::string proxyHost;  // when `tor`
  std::uint16_t proxyPort = 0;
  bool operator==(const UpstreamKey&) const = default;
};

// "host:port" for log lines (brackets around an IPv6 address).
std::string describe(const std::string& host, std::uint16_t port);

// One connection to the server.
struct Upstream {
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  UpstreamKey key;
  std::unique_ptr<boost::beast::tcp_stream> plain;  // http
  std::unique_ptr<TlsStream> tls;                   // https
  std::unique_ptr<PinCheck> pinCheck;               // lives as long as the TLS stream
  boost::beast::flat_buffer buffer;                 // read but not yet parsed
  bool reused = false;                              // taken from the pool
  std::chrono::steady_clock::time_point idleSince;
  std::chrono::steady_clock::duration idleLimit{};

  boost::beast::tcp_stream& transport() { return tls ? tls->next_layer() : *plain; }

  // True when the server has neither closed the connection nor sent anything unasked.
  bool looksReusable();
};

struct UpstreamSetup {
  const Server* pinned = nullptr;  // the pinned entry; its pins apply to every TLS connection
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::function<void(const TlsError&)> onTlsError;
  std::chrono::steady_clock::duration directLimit = std::chrono::seconds(15);
  std::chrono::steady_clock::duration torLimit = std::chrono::seconds(60);
};

// Opens a new connection on the calling coroutine's executor. The error names the step that
// failed: the lookup, the connection (or the proxy), the TLS handshake or a pin.
// Both arguments must stay alive until the call is done.
boost::asio::awaitable<Result<std::unique_ptr<Upstream>>> openUpstream(const UpstreamKey& key,
                                                                       const UpstreamSetup& setup);

// Idle connections of one event loop (so it needs no lock).
class UpstreamPool {
 public:
  static constexpr std::size_t kMaxIdlePerKey = 8;
  static constexpr std::chrono::seconds kDefaultIdleLimit{30};

  // An idle connection for `key` that still looks usable, or null.
  std::unique_ptr<Upstream> take(const UpstreamKey& key);
  // Keeps a connection whose last answer ended cleanly.
  void put(std::unique_ptr<Upstream> connection);
  void clear() { idle_.clear(); }
  std::size_t size() const { return idle_.size(); }

 private:
  void dropStale();
  std::vector<std::unique_ptr<Upstream>> idle_;  // oldest first
};

}  // namespace velto::relay
