/*
 * Wraps one blocking Beast connection to 127.0.0.1. exchange completes the request (Host header,
 * body length), writes it and parses one response; buffer_ persists across calls, so bytes read
 * past one response stay for the next. fetch opens a connection for a single request.
 */
#include "http_client.h"

#include <sys/socket.h>

#include <limits>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace velto::testing {

namespace net = boost::asio;
namespace beast = boost::beast;

HttpConnection::HttpConnection(std::uint16_t port) : stream_(context_), port_(port) {
  stream_.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Kernel send and receive timeouts on the blocking socket make a stuck read or write fail after
  // 30 s.
  timeval limit{30, 0};
  const int fd = stream_.socket().native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

http::response<http::string_body> HttpConnection::exchange(http::request<http::string_body> request,
                                                           bool headRequest) {
  if (request.find(http::field::host) == request.end()) {
    request.set(http::field::host, "localhost:" + std::to_string(port_));
  }
  // A request that sets its own Content-Length or chunked encoding is sent as the test built it;
  // an empty body gets no length header.
  if (!request.has_content_length() && !request.chunked() && !request.body().empty()) {
    request.prepare_payload();
  }
  http::write(stream_, request);
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default body limit so large test bodies are read whole.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A response to HEAD announces a length but carries no body, so the parser is told not to wait
  // for one.
  if (headRequest || request.method() == http::verb::head) parser.skip(true);
  http::read(stream_, buffer_, parser);
  return parser.release();
}

void HttpConnection::writeRaw(const std::string& bytes) { net::write(stream_, net::buffer(bytes)); }

http::request<http::string_body> makeRequest(http::verb method, const std::string& target,
                                             const Headers& headers, const std::string& body) {
  http::request<http::string_body> request{method, target, 11};
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (!body.empty()) {
    request.body() = body;
    request.prepare_payload();
  }
  return request;
}

http::response<http::string_body> fetch(std::uint16_t port, http::verb method,
                                        const std::string& target, const Headers& headers,
                                        const std::string& body) {
  HttpConnection connection(port);
  return connection.exchange(makeRequest(method, target, headers, body));
}

}  // namespace velto::testing
