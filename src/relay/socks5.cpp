/*
 * Carries a connection through a SOCKS5 proxy. connect looks up the proxy and opens TCP to it,
 * then exchange runs the greeting, the CONNECT request and the reply. All of these run under one
 * deadline fixed at the start, so the time limit bounds the whole sequence rather than each step.
 * Every failure closes the stream and becomes a text naming the proxy. connectBlocking serves
 * plain threads by spawning connect on an io_context and running that context on the caller's
 * thread.
 */
#include "relay/socks5.h"

#include <array>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "relay/socks5_wire.h"

namespace velto::relay::socks5 {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A host holding ':' is taken as IPv6 and bracketed, so "::1" with port 9050 shows as
// "[::1]:9050".
std::string proxyName(const HostPort& proxy) {
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

// Whole seconds and one truncated tenth: 2500 ms gives "2.5 s", and 2099 ms gives "2.0 s".
std::string seconds(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

net::awaitable<Status> exchange(beast::tcp_stream& stream, const std::string& name,
                                const std::string& host, std::uint16_t port,
                                Clock::time_point deadline, Clock::duration limit) {
  boost::system::error_code ec;
  // Shared by every socket step. It closes the stream, then reports one of three things: a timeout
  // when the stream's expiry fired or the deadline has passed, a closed connection on end of file,
  // or otherwise the system message. `step` says where it happened.
  const auto failed = [&](const std::string& step) -> Status {
    stream.close();
    if (ec == beast::error::timeout || Clock::now() >= deadline) {
      return Error{"the SOCKS5 proxy at " + name + " did not answer within " + seconds(limit)};
    }
    if (ec == net::error::eof)
      return Error{"the SOCKS5 proxy at " + name + " closed the connection " + step};
    return Error{"SOCKS5 proxy at " + name + ": " + step + ": " + ec.message()};
  };

  const auto hello = greeting();
  co_await net::async_write(stream, net::buffer(hello),
                            net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return failed("while greeting it");
  std::array<std::uint8_t, 2> choice{};
  co_await net::async_read(stream, net::buffer(choice),
                           net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return failed("before choosing a method");
  // Wire-level refusals get the proxy's name appended in brackets.
  if (auto accepted = checkMethodChoice(choice); !accepted) {
    stream.close();
    co_return Error{accepted.error().text + " (" + name + ")"};
  }

  auto request = connectRequest(host, port);
  // An empty or over-long host fails here, after the greeting has gone out, and the stream is
  // closed.
  if (!request) {
    stream.close();
    co_return request.error();
  }
  co_await net::async_write(stream, net::buffer(request.value()),
                            net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return failed("while asking for the connection");

  // Five bytes are the fewest any reply has, and enough for parseReply to tell the full size, so
  // this read never waits for bytes that a short reply lacks.
  std::vector<std::uint8_t> reply(5);
  co_await net::async_read(stream, net::buffer(reply), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return failed("before answering the connection request");
  for (;;) {
    auto parsed = parseReply(reply);
    if (auto* error = std::get_if<Error>(&parsed)) {
      stream.close();
      co_return Error{error->text + " (" + name + ")"};
    }
    // A refusal is final whatever follows it; some proxies close without the rest.
    if (reply[1] != 0) {
      stream.close();
      co_return Error{"the SOCKS5 proxy at " + name + " cannot reach " + host + ":" +
                      std::to_string(port) + ": " + replyCodeText(reply[1])};
    }
    if (std::holds_alternative<Reply>(parsed)) break;
    // The reply is Incomplete here: grow the buffer to the size parseReply names, read only the
    // missing bytes and parse again. An IPv4 reply grows from 5 to 10 bytes.
    const std::size_t have = reply.size();
    reply.resize(std::get<Incomplete>(parsed).total);
    co_await net::async_read(stream, net::buffer(reply.data() + have, reply.size() - have),
                             net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return failed("in the middle of its answer");
  }
  // The expiry set in connect must not carry over to the caller's later use of the stream.
  stream.expires_never();
  co_return Status{};
}

// Coroutine parameters of class type are avoided (see connect's callers): everything comes
// by pointer from connectBlocking's frame, which outlives the run.
net::awaitable<void> connectInto(beast::tcp_stream* stream, const HostPort* proxy,
                                 const std::string* host, std::uint16_t port, Clock::duration limit,
                                 std::optional<Status>* result) {
  *result = co_await connect(*stream, *proxy, *host, port, limit);
}

}  // namespace

net::awaitable<Status> connect(beast::tcp_stream& stream, const HostPort& proxy,
                               const std::string& host, std::uint16_t port,
                               Clock::duration timeLimit) {
  const auto deadline = Clock::now() + timeLimit;
  const std::string name = proxyName(proxy);
  auto executor = co_await net::this_coro::executor;

  // The lookup has no time limit of its own; a timer cancels it. Both share the resolver.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  net::steady_timer timer(executor);
  timer.expires_at(deadline);
  // The handler holds only a weak reference, so it cancels the lookup only while the resolver
  // still exists. A cancelled wait does nothing.
  timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](boost::system::error_code ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->cancel();
  });
  boost::system::error_code ec;
  const std::string service = std::to_string(proxy.port);
  auto endpoints = co_await resolver->async_resolve(proxy.host, service,
                                                    net::redirect_error(net::use_awaitable, ec));
  // Stopped once the lookup ends, so it cannot cancel anything later.
  timer.cancel();
  if (ec) {
    // A lookup cancelled by the timer also comes back as an error; the clock tells it apart from a
    // real lookup failure.
    if (Clock::now() >= deadline) {
      co_return Error{"the SOCKS5 proxy at " + name + " did not answer within " +
                      seconds(timeLimit)};
    }
    co_return Error{"cannot find the SOCKS5 proxy at " + name + ": " + ec.message()};
  }

  // The stream's own expiry covers the TCP connection and, left in place, every read and write of
  // the exchange.
  stream.expires_at(deadline);
  co_await stream.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    stream.close();
    if (ec == beast::error::timeout) {
      co_return Error{"the SOCKS5 proxy at " + name + " did not answer within " +
                      seconds(timeLimit)};
    }
    co_return Error{"cannot connect to the SOCKS5 proxy at " + name + ": " + ec.message()};
  }
  co_return co_await exchange(stream, name, host, port, deadline, timeLimit);
}

Result<tcp::socket> connectBlocking(net::io_context& context, const HostPort& proxy,
                                    const std::string& host, std::uint16_t port,
                                    Clock::duration timeLimit) {
  beast::tcp_stream stream(context);
  std::optional<Status> result;
  net::co_spawn(context, connectInto(&stream, &proxy, &host, port, timeLimit, &result),
                net::detached);
  // Clears a stopped state left by an earlier run, without which run would return at once.
  context.restart();
  // Blocks until the context has no work left, normally after the spawned coroutine has stored its
  // result.
  context.run();
  // An empty result means run returned before the coroutine finished.
  if (!result) return Error{"the SOCKS5 connection was abandoned"};
  if (!*result) return result->error();
  // The socket is moved out, so destroying `stream` on return does not close it.
  return stream.release_socket();
}

}  // namespace velto::relay::socks5
