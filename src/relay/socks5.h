#pragma once

// A SOCKS5 client (no authentication; the target host travels unresolved, as a domain
// name), for the relay's Tor routing and for any other caller that needs a connection
// through the same kind of proxy.

#include <utility>  // asio's awaitable uses std::exchange without including it

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "relay/url.h"
#include "support/result.h"

namespace velto::relay::socks5 {

// Opens `stream` to the proxy and has the proxy connect it to host:port. Everything (the
// proxy's address lookup, the TCP connection, the exchange) must finish within `timeLimit`.
// On success the stream carries the connection to the target and has no expiry set; on
// failure it is closed and the error says what went wrong, naming the proxy.
//
// The arguments are taken by reference: keep them alive until the connection is made, as a
// caller that awaits the call at once does.
boost::asio::awaitable<Status> connect(boost::beast::tcp_stream& stream, const HostPort& proxy,
                                       const std::string& host, std::uint16_t port,
                                       std::chrono::steady_clock::duration timeLimit);

// The same for a caller on a plain thread. Runs `context` on the calling thread until the
// connection is made or has failed, so `context` must not be run by any other thread during
// the call. The socket belongs to `context`.
Result<boost::asio::ip::tcp::socket> connectBlocking(boost::asio::io_context& context,
                                                     const HostPort& proxy, const std::string& host,
                                                     std::uint16_t port,
                                                     std::chrono::steady_clock::duration timeLimit);

}  // namespace velto::relay::socks5
