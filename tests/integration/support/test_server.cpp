/*
 * Runs loopback servers for tests. TestServer accepts on its own thread and serves each connection
 * on another, optionally over TLS. It reads request headers one at a time and gives each request
 * to the handler as a Peer that can read the body, answer, close or switch to WebSocket. RawServer
 * hands the bare socket to a callback instead. Both stop the same way: under the mutex, mark
 * stopping and shut down the listener and every open socket, then join the acceptor, close the
 * listener and join the connection threads.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velto::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

void setTimeouts(int fd) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Listens on address:0 and returns the socket and its port.
std::pair<int, std::uint16_t> listenLoopback(const std::string& address) {
  // An address containing a colon is taken as IPv6; the zeroed port lets the kernel choose one,
  // read back with getsockname.
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  const std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return {fd, port};
}

template <class Stream>
class PeerImpl final : public Peer {
 public:
  // Lives for one request and borrows the stream, buffer and parser that serveRequests owns.
  PeerImpl(Stream& stream, beast::flat_buffer& buffer,
           http::request_parser<http::string_body>& parser, SSL* ssl, int fd)
      : stream_(stream), buffer_(buffer), parser_(parser), ssl_(ssl), fd_(fd) {}

  http::request<http::string_body>& request() override { return parser_.get(); }

  // Reads until the body grows or the message ends, returns the new bytes and cuts them from the
  // parser's body into taken_. If it returns "ab" and readBody then reads "cd", the request body
  // ends up "abcd".
  std::string readBodySome() override {
    if (parser_.is_done()) return {};
    std::string& body = parser_.get().body();
    const std::size_t before = body.size();
    beast::error_code ec;
    while (body.size() == before && !parser_.is_done()) {
      http::read_some(stream_, buffer_, parser_, ec);
      if (ec) throw std::runtime_error("reading the body: " + ec.message());
    }
    std::string piece = body.substr(before);
    taken_ += piece;
    body.erase(before);
    return piece;
  }

  void readBody() override {
    beast::error_code ec;
    if (!parser_.is_done()) http::read(stream_, buffer_, parser_, ec);
    if (ec) throw std::runtime_error("reading the body: " + ec.message());
    // Puts back the pieces readBodySome handed out, so the body is complete however it was read.
    parser_.get().body().insert(0, taken_);
    taken_.clear();
  }

  void send(http::response<http::string_body> response) override {
    // A response with neither a length nor chunking gets its Content-Length here; write errors are
    // ignored.
    if (!response.has_content_length() && !response.chunked()) response.prepare_payload();
    beast::error_code ec;
    http::write(stream_, response, ec);
  }

  void write(const std::string& bytes) override {
    beast::error_code ec;
    net::write(stream_, net::buffer(bytes), ec);
  }

  // Shuts down the accepted descriptor, which the stream's duplicate shares, and marks the peer so
  // serveRequests stops after the handler.
  void close() override {
    ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
  }

  void websocketEcho(const std::string& greeting) override {
    websocket::stream<Stream&> ws(stream_);
    beast::error_code ec;
    // The upgrade request is already parsed, so accept answers it directly.
    ws.accept(parser_.get(), ec);
    if (ec) return;
    if (!greeting.empty()) {
      ws.text(true);
      ws.write(net::buffer(greeting), ec);
    }
    for (;;) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) break;
      ws.text(ws.got_text());
      ws.write(message.data(), ec);
      if (ec) break;
    }
    closed_ = true;
  }

  std::string clientCertificateSubject() override {
    if (!ssl_) return {};
    X509* certificate = SSL_get0_peer_certificate(ssl_);
    if (!certificate) return {};
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
  }

  bool closed() const { return closed_; }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  SSL* ssl_;
  int fd_;
  std::string taken_;  // body pieces already handed out
  bool closed_ = false;
};

template <class Stream>
void serveRequests(Stream& stream, SSL* ssl, int fd, const TestServer::Handler& handler) {
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes one message, so each request gets a new one; the buffer outlives it, so bytes
    // of a pipelined next request carry over.
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;
    PeerImpl<Stream> peer(stream, buffer, parser, ssl, fd);
    try {
      handler(peer);
    } catch (const std::exception&) {
      return;
    }
    if (peer.closed() || !parser.get().keep_alive()) return;
    // Drains any body the handler left unread so that the next header is parsed from its start.
    if (!parser.is_done()) {
      http::read(stream, buffer, parser, ec);
      if (ec) return;
    }
  }
}

}  // namespace

struct TestServer::State {
  std::optional<ServerTls> tlsSettings;
  std::unique_ptr<net::ssl::context> tls;
  int listener = -1;
};

TestServer::TestServer(Handler handler, std::optional<ServerTls> tls, const std::string& address)
    : handler_(std::move(handler)), state_(std::make_shared<State>()) {
  if (tls) {
    auto context = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    context->use_certificate_chain(net::buffer(tls->certificatePem));
    context->use_private_key(net::buffer(tls->keyPem), net::ssl::context::pem);
    // With a client CA, a client without a certificate fails the handshake, and
    // SSL_CTX_add_client_CA names that CA in the certificate request; only the first certificate
    // in clientCaPem is named.
    if (!tls->clientCaPem.empty()) {
      context->add_certificate_authority(net::buffer(tls->clientCaPem));
      context->set_verify_mode(net::ssl::verify_peer | net::ssl::verify_fail_if_no_peer_cert);
      BIO* bio =
          BIO_new_mem_buf(tls->clientCaPem.data(), static_cast<int>(tls->clientCaPem.size()));
      X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      SSL_CTX_add_client_CA(context->native_handle(), ca);
      X509_free(ca);
    }
    state_->tls = std::move(context);
    state_->tlsSettings = std::move(tls);
  }
  auto [fd, port] = listenLoopback(address);
  state_->listener = fd;
  port_ = port;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second stop, such as the destructor after an explicit stop, does nothing.
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(state_->listener, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Shutting down the listener makes accept4 fail, so the acceptor sees stopping_ and returns;
  // only then is the listener closed.
  acceptor_.join();
  ::close(state_->listener);
  // Joined outside the lock, since each connection thread takes mutex_ to remove its descriptor.
  for (auto& thread : threads_) thread.join();
}

void TestServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(state_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // Connections accepted during stop are closed unserved; other accept errors are retried.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      if (stopping_) return;
      continue;
    }
    // Counts every accepted connection, including those whose TLS handshake later fails.
    ++connections_;
    open_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  setTimeouts(fd);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  {
    net::io_context context;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    // The socket wraps a duplicate, so leaving this block closes only the copy; fd stays open and
    // in open_, where stop can still shut it down, until it is erased under the lock.
    tcp::socket socket(context, storage.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), ::dup(fd));
    beast::tcp_stream plain(std::move(socket));
    if (state_->tls) {
      beast::ssl_stream<beast::tcp_stream> tls(std::move(plain), *state_->tls);
      beast::error_code ec;
      tls.handshake(net::ssl::stream_base::server, ec);
      if (ec) {
        // A failed handshake is counted and the connection is dropped without calling the handler.
        ++failedHandshakes_;
      } else {
        serveRequests(tls, tls.native_handle(), fd, handler_);
      }
    } else {
      serveRequests(plain, nullptr, fd, handler_);
    }
  }
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  ::close(fd);
}

RawServer::RawServer(Serve serve) : serve_(std::move(serve)) {
  auto [fd, port] = listenLoopback("127.0.0.1");
  listener_ = fd;
  port_ = port;
  acceptor_ = std::thread([this] {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex_);
      if (connection < 0 || stopping_) {
        if (connection >= 0) ::close(connection);
        if (stopping_) return;
        continue;
      }
      open_.insert(connection);
      threads_.emplace_back([this, connection] {
        // The callback gets the bare descriptor with timeouts set; it is closed once the callback
        // returns.
        setTimeouts(connection);
        serve_(connection);
        std::lock_guard inner(mutex_);
        open_.erase(connection);
        ::close(connection);
      });
    }
  });
}

RawServer::~RawServer() { stop(); }

void RawServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  ::close(listener_);
  for (auto& thread : threads_) thread.join();
}

bool readExactly(int fd, void* data, std::size_t size) {
  auto* cursor = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::recv(fd, cursor, size, 0);
    // False on end of stream or an error; bytes read before that are consumed.
    if (got <= 0) return false;
    cursor += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* cursor = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    const ssize_t sent = ::send(fd, cursor, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    cursor += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  setTimeouts(fd);
  return fd;
}

std::uint16_t freePort() {
  // The kernel picks a port for a listener that is closed at once; only the number is returned.
  auto [fd, port] = listenLoopback("127.0.0.1");
  ::close(fd);
  return port;
}

}  // namespace velto::testing
