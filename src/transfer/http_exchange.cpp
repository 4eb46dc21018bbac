#include "transfer/http_exchange.h"

#include <vector>

namespace velto::transfer::http {

Exchange::~Exchange() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Status Exchange::connect(const Relay& relay) {
  beast::error_code ec;
  tcp::resolver resolver(io_);
  auto endpoints = resolver.resolve(relay.host, std::to_string(relay.port), ec);
  if (ec) return Error{"cannot resolve " + relay.host + ": " + ec.message()};
  net::connect(socket_, endpoints, ec);
  if (ec) {
    return Error{"cannot connect to " + relay.host + ":" + std::to_string(relay.port) + ": " +
                 ec.message()};
  }
  return {};
}

Status Exchange::sendHeader(bhttp::request<bhttp::empty_body>& request) {
  beast::error_code ec;
  bhttp::request_serializer<bhttp::empty_body> serializer(request);
  bhttp::write_header(socket_, serializer, ec);
  if (ec) return sendError(ec);
  return {};
}

Status Exchange::sendBytes(std::string_view bytes) {
  beast::error_code ec;
  net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return sendError(ec);
  return {};
}

Status Exchange::streamBody(bhttp::response_parser<bhttp::buffer_body>& parser,
                            const std::function<Status(std::string_view)>& sink) {
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code ec;
    // read_some, not read: read would hold the bytes back until the chunk is full, and the
    // file on disk (which the progress follows) would lag behind the connection.
    bhttp::read_some(socket_, buffer_, parser, ec);
    // need_buffer only says that the chunk is full.
    if (ec == bhttp::error::need_buffer) ec = {};
    // What arrived before a failure is kept: a broken download leaves what it got on disk.
    size_t filled = chunk.size() - parser.get().body().size;
    if (filled > 0) {
      if (auto written = sink({chunk.data(), filled}); !written) return written;
    }
    if (ec) return Error{ec.message()};
  }
  return {};
}

std::string hostHeader(const Relay& relay) {
  std::string name =
      relay.host.find(':') != std::string::npos ? "[" + relay.host + "]" : relay.host;
  return name + ":" + std::to_string(relay.port);
}

}  // namespace velto::transfer::http
