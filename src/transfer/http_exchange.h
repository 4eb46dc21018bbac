#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "transfer/transfer.h"

// One HTTP/1.1 request and its answer on a connection of its own to the relay, with blocking
// calls: each transfer runs on a worker thread of its own and nothing is shared between them.
// Private to the module.
namespace velto::transfer::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class Exchange {
 public:
  Exchange() : socket_(io_) {
    // Beast sizes each socket read by the buffer's free capacity; left at its first 512
    // bytes, a streamed body would cost one system call per 512 bytes.
    buffer_.reserve(64 * 1024);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  // Tries every address the relay's host name resolves to (localhost may be IPv6 first while
  // the relay listens on IPv4 only).
  Status connect(const Relay& relay);

  // A whole request with its body in memory.
  template <class Body>
  Status send(bhttp::request<Body>& request) {
    beast::error_code ec;
    bhttp::write(socket_, request, ec);
    if (ec) return sendError(ec);
    return {};
  }

  // The header of a request whose body follows through sendBytes; Content-Length must be set.
  Status sendHeader(bhttp::request<bhttp::empty_body>& request);
  Status sendBytes(std::string_view bytes);

  // Reads the answer's status line and header. Fails when the relay closes or answers
  // something that is not HTTP.
  template <class Body>
  Status readHeader(bhttp::response_parser<Body>& parser) {
    beast::error_code ec;
    bhttp::read_header(socket_, buffer_, parser, ec);
    if (ec) return Error{"cannot read the answer: " + ec.message()};
    return {};
  }

  // Reads the rest of an answer whose body is kept in memory (bounded by the parser's limit).
  template <class Body>
  Status readBody(bhttp::response_parser<Body>& parser) {
    beast::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    if (ec) return Error{ec.message()};
    return {};
  }

  // Reads the rest of the answer in pieces and hands each to `sink`, so a body of any size
  // passes through one buffer. Read failures come back as the error's own text; a failure of
  // the sink as the sink's error.
  Status streamBody(bhttp::response_parser<bhttp::buffer_body>& parser,
                    const std::function<Status(std::string_view)>& sink);

 private:
  Error sendError(const beast::error_code& ec) const {
    return Error{"cannot send the request: " + ec.message()};
  }

  net::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The Host header for requests to the relay.
std::string hostHeader(const Relay& relay);

}  // namespace velto::transfer::http
