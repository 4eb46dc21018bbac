/*
 * Checks the Tor set-up from code that is not on the event loop. CheckIfTorProxyIsRunning connects
 * through the SOCKS5 proxy and wraps the socket in TLS with a fresh client context. It then drives
 * one coroutine on a private io_context until it ends, so the caller blocks until an answer
 * arrives or the deadline passes. exchange performs the handshake, one GET and the read of the
 * answer. findExecutable searches a colon-separated folder list, and IsPackageInstalled applies it
 * to PATH with rules per platform.
 */
#include "relay/tor_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "relay/socks5.h"
#include "relay/tls_client.h"
#include "relay/url.h"
#include "support/log.h"

namespace velto::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// A check service's answer is a few hundred bytes; anything near this is not one.
constexpr std::uint64_t kBodyLimit = 1 << 20;

// Declared ahead so that runExchange, defined first, can call it.
net::awaitable<Result<std::string>> exchange(beast::ssl_stream<beast::tcp_stream>& stream,
                                             const Target& target, Clock::time_point deadline);

// Result has no empty state, which co_spawn's completion needs; the outcome is handed out
// through `outcome` instead.
net::awaitable<void> runExchange(beast::ssl_stream<beast::tcp_stream>& stream, const Target& target,
                                 Clock::time_point deadline,
                                 std::optional<Result<std::string>>& outcome) {
  // Assigned only when exchange returns; after an exception, outcome stays empty for the
  // completion handler to fill.
  outcome = co_await exchange(stream, target, deadline);
}

net::awaitable<Result<std::string>> exchange(beast::ssl_stream<beast::tcp_stream>& stream,
                                             const Target& target, Clock::time_point deadline) {
  boost::system::error_code ec;
  // A failure counts as a timeout when the stream's timer fired or the deadline has passed.
  const auto timedOut = [&] { return ec == beast::error::timeout || Clock::now() >= deadline; };

  // One absolute deadline covers handshake, write and read together; no operation gets a fresh
  // time limit of its own.
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await stream.async_handshake(net::ssl::stream_base::client,
                                  net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (timedOut()) co_return Error{"the check service did not answer in time"};
    // No PinCheck is attached here, so the text is the standard verification's reason or the
    // transport error.
    co_return Error{"TLS handshake with " + target.host +
                    " failed: " + handshakeFailureText(stream.native_handle(), nullptr, ec)};
  }

  http::request<http::empty_body> request{http::verb::get, target.path.empty() ? "/" : target.path,
                                          11};
  // Path and query are joined again: /api with the query a=1 becomes /api?a=1.
  if (!target.query.empty()) request.target(std::string(request.target()) + "?" + target.query);
  request.set(http::field::host, target.authority);
  request.set(http::field::accept, "application/json");
  // Asks the service to close after answering; the read below takes exactly one message.
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (timedOut()) co_return Error{"the check service did not answer in time"};
    co_return Error{"sending the request to " + target.host + " failed: " + ec.message()};
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 1 MiB makes the read fail instead of growing the buffer.
  parser.body_limit(kBodyLimit);
  co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (timedOut()) co_return Error{"the check service did not answer in time"};
    // Reading the answer failed: reported to the caller rather than ending the process.
    log::line("reading the check service's answer failed: " + ec.message());
    co_return Error{"reading the answer of " + target.host + " failed: " + ec.message()};
  }
  // The body is returned whatever the status code.
  co_return parser.release().body();
}

}  // namespace

Result<std::string> CheckIfTorProxyIsRunning(const std::string& proxyText,
                                             const TorCheckOptions& options) {
  auto proxy = parseHostPort(proxyText);
  if (!proxy) return Error{"the proxy address \"" + proxyText + "\" is not host:port"};
  auto target = parseServerHost(options.checkUrl);
  // Only https URLs are accepted, because the request always goes over TLS.
  if (!target || !target.value().tls()) {
    return Error{"the check service's address is not an https URL: " + options.checkUrl};
  }
  // A fresh context with the extra anchors and without a client certificate.
  auto context = makeTlsClientContext(
      {.extraTrustAnchorsPem = options.extraTrustAnchorsPem, .clientIdentity = std::nullopt});
  if (!context) return context.error();

  // Taken before connecting to the proxy, so time spent reaching the proxy counts against this
  // deadline.
  const auto deadline = Clock::now() + options.timeLimit;
  net::io_context io;
  auto socket = socks5::connectBlocking(io, proxy.value(), target.value().host, target.value().port,
                                        options.timeLimit);
  if (!socket) return socket.error();
  // restart lets the io.run() below process new work even after the context has run out of work.
  io.restart();

  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket).value()),
                                              *context.value());
  if (auto prepared = prepareTlsClient(stream.native_handle(), target.value().host); !prepared) {
    return prepared.error();
  }
  std::optional<Result<std::string>> outcome;
  // outcome and stream live in this frame, which outlives io.run(), so the coroutine may keep
  // references to them.
  net::co_spawn(io, runExchange(stream, target.value(), deadline, outcome),
                [&outcome](std::exception_ptr failure) {
                  if (failure) outcome = Error{"the check request failed unexpectedly"};
                });
  io.run();
  // Empty only if io.run() returned before the coroutine finished.
  if (!outcome) return Error{"the check request did not finish"};
  // On success the answer body is printed as well as returned.
  if (*outcome) log::out(outcome->value());
  return std::move(*outcome);
}

Result<std::string> findExecutable(const std::string& command, const std::string& searchPath) {
  const auto isExecutableFile = [](const std::string& path) {
    // The path must exist, be a regular file (not a folder) and be executable for this process.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (command.empty()) return Error{"no command name given"};
  // A name with a separator is a path and is not searched for.
  if (command.find('/') != std::string::npos) {
    if (isExecutableFile(command)) return command;
    return Error{"\"" + command + "\" is not an executable file"};
  }
  std::istringstream folders(searchPath);
  std::string folder;
  // Folders are tried in order and the first executable wins. For /usr/bin::/bin and tor, the
  // tries are /usr/bin/tor, ./tor and /bin/tor. An empty search path tries nothing.
  while (std::getline(folders, folder, ':')) {
    // An empty element stands for the current folder.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + command;
    if (isExecutableFile(candidate)) return candidate;
  }
  return Error{"executable file \"" + command + "\" not found in the search path"};
}

bool IsPackageInstalled(const std::string& command, const std::string& platform) {
  // An unset PATH is searched as empty, so only a command given with a slash can be found.
  const char* searchPath = std::getenv("PATH");
  auto found = findExecutable(command, searchPath ? searchPath : "");
  if (found) return true;
  if (platform == "windows") {
    log::out("commandExists windows error " + found.error().text);
    // On windows a miss is logged and the command is still reported as installed.
    return true;
  }
  if (platform == "darwin") {
    // The name contains a slash, so findExecutable checks this one file and ignores the search
    // path.
    auto homebrew = findExecutable("/opt/homebrew/bin/" + command, "");
    if (homebrew) return true;
    log::out("commandExists error " + homebrew.error().text);
    return false;
  }
  log::out("commandExists error " + found.error().text);
  return false;
}

}  // namespace velto::relay
