/*
 * Opens connections to the server and keeps idle ones for reuse. A connection is made either
 * directly, with a bounded lookup and connect, or through the SOCKS5 proxy, and for https it is
 * then wrapped in TLS with a pin check. `openUpstream` returns an `Upstream` that holds either a
 * plain stream or a TLS stream. Callers hand it back with `put` once an answer has ended cleanly,
 * and `take` returns one opened for an equal key. Both `take` and `put` first discard idle
 * connections that have outlived their limit or no longer look reusable, so the pool's vector
 * stays oldest first.
 */
#include "relay/upstream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/socks5.h"

namespace velto::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

}  // namespace

std::string describe(const std::string& host, std::uint16_t port) {
  // A colon can only come from an IPv6 address, so "::1" with 8080 gives "[::1]:8080", while
  // "localhost" gives "localhost:8080".
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Unparsed bytes in the beast buffer or in OpenSSL's record buffer mean the server sent something
// after the last answer, so either one refuses reuse before the socket is probed.
bool Upstream::looksReusable() {
  auto& socket = transport().socket();
  if (!socket.is_open() || buffer.size() != 0) return false;
  if (tls && SSL_has_pending(tls->native_handle())) return false;
  char byte;
  // MSG_PEEK leaves any byte in the socket, and MSG_DONTWAIT keeps the probe from blocking the
  // event loop.
  const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read is the only good answer: 0 is the server's close, data is unasked for
  // (in TLS, most likely its close_notify).
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

net::awaitable<Result<std::unique_ptr<Upstream>>> openUpstream(const UpstreamKey& key,
                                                               const UpstreamSetup& setup) {
  const auto executor = co_await net::this_coro::executor;
  const std::string server = describe(key.host, key.port);
  // One deadline is fixed before any step, so time spent in the proxy or the connect is taken from
  // what the TLS handshake may use.
  const auto limit = key.tor ? setup.torLimit : setup.directLimit;
  const auto deadline = Clock::now() + limit;
  // It is built up front so each step can fill it in; an early co_return destroys it together with
  // whatever stream it already owns.
  auto connection = std::make_unique<Upstream>();
  connection->key = key;
  // Beast reads only as much as the buffer's spare capacity: room for whole TLS records.
  connection->buffer.reserve(64 * 1024);
  beast::tcp_stream stream(executor);
  boost::system::error_code ec;

  if (key.tor) {
    const HostPort proxy{key.proxyHost, key.proxyPort};
    const Status through = co_await socks5::connect(stream, proxy, key.host, key.port, limit);
    if (!through)
      co_return Error{"cannot reach " + server + " through Tor: " + through.error().text};
  } else {
    // The timer's handler holds only a weak pointer, so it cancels the resolver on expiry and
    // touches nothing once the resolver is gone. A cancelled lookup finishes with an error and is
    // reported as a failure to find the server.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    net::steady_timer timer(executor);
    timer.expires_at(deadline);
    timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](boost::system::error_code e) {
      if (e) return;
      if (auto alive = weak.lock()) alive->cancel();
    });
    const std::string service = std::to_string(key.port);
    auto endpoints = co_await resolver->async_resolve(key.host, service,
                                                      net::redirect_error(net::use_awaitable, ec));
    // When the lookup wins, this cancel makes the handler run with operation_aborted, and it
    // returns without cancelling.
    timer.cancel();
    if (ec) co_return Error{"cannot find " + server + ": " + ec.message()};
    // The tcp_stream's own expiry bounds the connect, which tries the resolved endpoints in turn.
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Error{"cannot connect to " + server + ": " + ec.message()};
  }
  // Turning off Nagle's algorithm sends small requests at once; failing to set it does not end the
  // open.
  stream.socket().set_option(tcp::no_delay(true), ec);

  if (!key.tls) {
    // Clearing the deadline keeps it from cutting short later reads and writes on a connection
    // that may sit in the pool.
    stream.expires_never();
    connection->plain = std::make_unique<beast::tcp_stream>(std::move(stream));
    co_return connection;
  }

  // The SSL context comes from the setup and is dereferenced here, so `setup.tls` must be set for
  // any TLS key.
  connection->tls = std::make_unique<Upstream::TlsStream>(std::move(stream), *setup.tls);
  SSL* ssl = connection->tls->native_handle();
  if (auto prepared = prepareTlsClient(ssl, key.host); !prepared) co_return prepared.error();
  // `attachPinCheck` receives a raw pointer, which is why the PinCheck is owned by the same
  // Upstream as the TLS stream.
  connection->pinCheck = std::make_unique<PinCheck>();
  connection->pinCheck->pinned = setup.pinned;
  connection->pinCheck->askedName = key.host;
  connection->pinCheck->onTlsError = setup.onTlsError;
  attachPinCheck(ssl, connection->pinCheck.get());

  // The deadline goes on the TCP layer beneath the TLS stream, since that layer carries the timer.
  beast::get_lowest_layer(*connection->tls).expires_at(deadline);
  co_await connection->tls->async_handshake(net::ssl::stream_base::client,
                                            net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    co_return Error{"TLS with " + server +
                    " failed: " + handshakeFailureText(ssl, connection->pinCheck.get(), ec)};
  }
  // The verification hook refuses a missing certificate already; this keeps that true
  // whatever the handshake's path.
  if (!SSL_get0_peer_certificate(ssl)) {
    co_return Error{"TLS with " + server + " failed: the server presented no certificate"};
  }
  // As on the plain path, the handshake's deadline must not follow the connection into reuse.
  beast::get_lowest_layer(*connection->tls).expires_never();
  co_return connection;
}

// `erase_if` keeps the order of the survivors, so the vector stays oldest first.
void UpstreamPool::dropStale() {
  const auto now = Clock::now();
  std::erase_if(idle_, [&](const std::unique_ptr<Upstream>& connection) {
    return now - connection->idleSince >= connection->idleLimit || !connection->looksReusable();
  });
}

std::unique_ptr<Upstream> UpstreamPool::take(const UpstreamKey& key) {
  dropStale();
  // The most recently used connection is the likeliest to be alive.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->key == key) {
      std::unique_ptr<Upstream> connection = std::move(*it);
      // `std::next(it).base()` is the forward iterator of the element `it` points at.
      idle_.erase(std::next(it).base());
      connection->reused = true;
      return connection;
    }
  }
  return nullptr;
}

void UpstreamPool::put(std::unique_ptr<Upstream> connection) {
  connection->idleSince = Clock::now();
  // A zero or negative limit falls back to kDefaultIdleLimit, 30 seconds.
  if (connection->idleLimit <= Clock::duration::zero()) connection->idleLimit = kDefaultIdleLimit;
  const UpstreamKey& key = connection->key;
  const auto sameKey = std::count_if(idle_.begin(), idle_.end(),
                                     [&](const auto& other) { return other->key == key; });
  // At the cap, the first match is the oldest for that key. With 8 already idle, the ninth `put`
  // drops the earliest and the count stays at 8.
  if (static_cast<std::size_t>(sameKey) >= kMaxIdlePerKey) {
    const auto oldest = std::find_if(idle_.begin(), idle_.end(),
                                     [&](const auto& other) { return other->key == key; });
    idle_.erase(oldest);
  }
  idle_.push_back(std::move(connection));
  // The new connection goes through this check too, so one that already fails `looksReusable` is
  // dropped at once.
  dropStale();
}

}  // namespace velto::relay
