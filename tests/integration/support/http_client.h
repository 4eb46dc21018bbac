#pragma once

// A blocking HTTP client for the tests: one connection to 127.0.0.1:port, kept alive, with
// 30-second socket limits so that a fault shows as an error rather than a hang.

#include <utility>  // asio's awaitable uses std::exchange without including it

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velto::testing {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);

  // Sends the request ("Host: localhost:<port>" unless it has one) and reads the answer.
  // Throws on a transport error.
  http::response<http::string_body> exchange(http::request<http::string_body> request,
                                             bool headRequest = false);
  // For tests that pace the bytes themselves.
  void writeRaw(const std::string& bytes);
  boost::beast::tcp_stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context context_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::uint16_t port_;
};

http::request<http::string_body> makeRequest(http::verb method, const std::string& target,
                                             const Headers& headers = {},
                                             const std::string& body = {});

// One request on a connection of its own.
http::response<http::string_body> fetch(std::uint16_t port, http::verb method,
                                        const std::string& target, const Headers& headers = {},
                                        const std::string& body = {});

}  // namespace velto::testing
