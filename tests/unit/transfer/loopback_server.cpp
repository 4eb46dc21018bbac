#include "loopback_server.h"

#include <strings.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <thread>

namespace velto::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Not boost::none: Beast 1.74 compares a declared length against an empty limit as exceeding it.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

char patternByte(std::uint64_t at) { return static_cast<char>((at * 131 + (at >> 9)) & 0xff); }

class SocketReply : public Reply {
 public:
  explicit SocketReply(tcp::socket& socket) : socket_(socket) {}
  void raw(std::string_view bytes) override {
    beast::error_code ignored;
    net::write(socket_, net::buffer(bytes.data(), bytes.size()), ignored);
  }
  void reset() override {
    beast::error_code ignored;
    socket_.set_option(net::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket& socket_;
};

const char* reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& [key, value] : headers) {
    count += key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0;
  }
  return count;
}

void Reply::send(unsigned status, std::string_view body, const HeaderList& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [key, value] : headers) text += key + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  raw(text);
}

void Reply::stream(std::uint64_t total, size_t piece, std::chrono::milliseconds pause) {
  std::string buffer;
  for (std::uint64_t sent = 0; sent < total;) {
    size_t size = static_cast<size_t>(std::min<std::uint64_t>(piece, total - sent));
    buffer.resize(size);
    for (size_t i = 0; i < size; ++i) buffer[i] = patternByte(sent + i);
    raw(buffer);
    sent += size;
    if (pause.count() > 0 && sent < total) std::this_thread::sleep_for(pause);
  }
}

std::string streamPattern(std::uint64_t total) {
  std::string bytes(static_cast<size_t>(total), '\0');
  for (std::uint64_t i = 0; i < total; ++i) bytes[static_cast<size_t>(i)] = patternByte(i);
  return bytes;
}

struct LoopbackServer::Impl {
  Handler handler;
  Config config;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptLoop;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> connections;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed
      std::lock_guard lock(mutex);
      connections.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(socket))] { serve(*s); });
      accept();
    });
  }

  template <class Body>
  static void recordHeader(const bhttp::request<Body>& message, RecordedRequest& out) {
    out.method = std::string(message.method_string());
    out.target = std::string(message.target());
    for (const auto& field : message) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }

  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);  // else every read of a large body is 512 bytes
    beast::error_code ec;
    RecordedRequest recorded;
    if (config.readBodies && config.keepBodies) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kNoLimit);
      bhttp::read(socket, buffer, parser, ec);
      if (ec) return;
      recordHeader(parser.get(), recorded);
      recorded.body = std::move(parser.get().body());
      recorded.bodySize = recorded.body.size();
    } else {
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.body_limit(kNoLimit);
      bhttp::read_header(socket, buffer, parser, ec);
      if (ec) return;
      recordHeader(parser.get(), recorded);
      if (config.readBodies) {
        std::vector<char> chunk(64 * 1024);
        while (!parser.is_done()) {
          parser.get().body().data = chunk.data();
          parser.get().body().size = chunk.size();
          bhttp::read(socket, buffer, parser, ec);
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) return;
          recorded.bodySize += chunk.size() - parser.get().body().size;
        }
      }
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
    }
    SocketReply reply(socket);
    handler(recorded, reply);
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      socket.close(ec);
    }
  }
};

LoopbackServer::LoopbackServer(Handler handler, Config config) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->config = config;
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->acceptLoop = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->acceptLoop.join();
  // No connection is added once the accept loop ended.
  for (auto& connection : impl_->connections) connection.join();
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::uint16_t unusedPort() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace velto::testing
