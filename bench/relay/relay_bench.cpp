// Measures what the relay costs, against a TLS server on the loopback address:
//   - a 100 MB download: the relay's throughput beside a direct TLS client's and, when given
//     its port, nginx's as a TLS reverse proxy for the same server;
//   - small requests on a kept-alive connection: median latency added by the relay (and nginx);
//   - WebSocket echo: median round trip added by the relay (and nginx).
// Paths take turns in every round so that drift of the shared machine hits them alike.
//
//   relay_bench --certs DIR --upstream-port PORT [--nginx-port PORT] [--rounds N]
// DIR holds ca.pem, leaf.pem and leaf.key (an ECDSA P-256 leaf for localhost). bench/relay/run
// makes them, starts nginx and runs this.
#include <utility>  // asio's awaitable uses std::exchange without including it

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/pin_check.h"
#include "relay/relay.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// 100 MiB, or 104,857,600 bytes. The server sends it as 100 writes of its 1 MiB block, and a
// download counts only if it returns exactly this many body bytes.
constexpr std::uint64_t kBigSize = 100ull * 1024 * 1024;
constexpr std::size_t kSmallSize = 100;

// Reads the whole file as raw bytes. A missing or unreadable file ends the process with status 2,
// the same status as a usage error, before any server or relay is started.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- the server ----------------------------------------------------------------------------

class Upstream {
 public:
  // The server is already listening when the constructor returns, because listen runs here. The
  // accept thread starts last, after every member it uses has been set up. Only TLS 1.3 is
  // accepted, and the client context in run requires the same.
  Upstream(std::uint16_t port, const std::string& certificate, const std::string& key)
      : tls_(net::ssl::context::tls_server), acceptor_(context_) {
    tls_.use_certificate_chain(net::buffer(certificate));
    tls_.use_private_key(net::buffer(key), net::ssl::context::pem);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    // Lets a rerun bind the same port while connections from an earlier run still linger in
    // TIME_WAIT.
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // One 1 MiB block is reused for every /big answer, so the server's memory stays fixed however
    // much it sends.
    block_.assign(1 << 20, 'x');
    thread_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Shutting down the listener makes the blocking accept fail, so acceptLoop
  // returns and can be joined. After that join nothing more is added to open_ or workers_, so they
  // can be walked without racing the loop.
  ~Upstream() {
    beast::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      // Shutdown, not close: each descriptor still belongs to its worker's socket, which closes it
      // when serve returns. Shutdown only wakes a blocked read or write with an error.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
  }

 private:
  // Gives each accepted connection a thread of its own. The descriptor is recorded under the mutex
  // in the same step that starts the thread, so the destructor sees every connection that has a
  // worker.
  void acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(context_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      open_.push_back(socket.native_handle());
      workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // One connection: a TLS handshake, then requests answered in order on the same stream until an
  // error or the peer closes. A WebSocket upgrade request turns the connection into an echo for
  // the rest of its life.
  void serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
    beast::error_code ec;
    stream.handshake(net::ssl::stream_base::server, ec);
    if (ec) return;
    // Kept across requests, because one read can take in bytes that belong to the next request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      if (websocket::is_upgrade(request)) {
        // The WebSocket borrows the TLS stream by reference, so it must not outlive `stream`. Both
        // end together when serve returns.
        websocket::stream<beast::ssl_stream<tcp::socket>&> ws(stream);
        ws.accept(request, ec);
        for (beast::flat_buffer message; !ec;) {
          ws.read(message, ec);
          if (ec) break;
          // Echoes with the frame type it received, so text comes back as text.
          ws.text(ws.got_text());
          ws.write(message.data(), ec);
          // Cleared because read appends; without this each echo would carry every earlier message
          // too.
          message.clear();
        }
        return;
      }
      // The header declares kBigSize, and the body follows as raw writes of block_. The counter
      // steps 1 MiB at a time, so 100 writes make exactly 104,857,600 bytes.
      if (request.target() == "/big") {
        http::response<http::empty_body> response{http::status::ok, 11};
        response.set(http::field::content_type, "application/octet-stream");
        response.content_length(kBigSize);
        http::response_serializer<http::empty_body> serializer{response};
        http::write_header(stream, serializer, ec);
        for (std::uint64_t sent = 0; !ec && sent < kBigSize; sent += block_.size()) {
          net::write(stream, net::buffer(block_), ec);
        }
      } else {
        http::response<http::string_body> response{http::status::ok, 11};
        response.set(http::field::content_type, "text/plain");
        response.body().assign(kSmallSize, 's');
        // Sets Content-Length from the body, 100 here, so the client knows where the answer ends
        // on the kept-alive connection.
        response.prepare_payload();
        http::write(stream, response, ec);
      }
      if (ec) return;
    }
  }

  // context_ is declared first because acceptor_ is built from it in the initializer list, and
  // members are built in declaration order.
  net::io_context context_;
  net::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::string block_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;  // shut down at the end; closed by their own threads
};

// --- the clients ---------------------------------------------------------------------------

// One kept-alive connection: TLS straight to the server, or plain HTTP to a proxy.
class Client {
 public:
  // With no TLS context the connection is plain HTTP; the relay and nginx paths use this. Connect
  // and handshake failures throw, and main reports them.
  Client(std::uint16_t port, net::ssl::context* tls, std::string host) : host_(std::move(host)) {
    // Beast reads no more than the buffer's spare capacity: give plain connections the same
    // large reads that TLS gets from its record buffer.
    buffer_.reserve(256 * 1024);
    tcp::socket socket(context_);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    socket.set_option(tcp::no_delay(true));
    if (tls) {
      tls_ = std::make_unique<beast::ssl_stream<tcp::socket>>(std::move(socket), *tls);
      // Sends SNI and checks the leaf's name against localhost. Together with verify_peer from the
      // context, a certificate for another name fails the handshake.
      SSL_set_tlsext_host_name(tls_->native_handle(), "localhost");
      SSL_set1_host(tls_->native_handle(), "localhost");
      tls_->handshake(net::ssl::stream_base::client);
    } else {
      plain_ = std::make_unique<tcp::socket>(std::move(socket));
    }
  }

  // Reads the answer's body into a scratch buffer; returns its size.
  std::uint64_t get(const std::string& target) {
    // Exactly one of tls_ and plain_ is set, depending on the constructor's context argument.
    return tls_ ? exchange(*tls_, target) : exchange(*plain_, target);
  }

  // Runs `run` on a WebSocket opened over this Client's existing connection, then closes it
  // normally. The echo test therefore connects a fresh Client for each round.
  template <class F>
  void websocket(F&& run) {
    if (tls_) {
      websocket::stream<beast::ssl_stream<tcp::socket>&> ws(*tls_);
      ws.handshake(host_, "/ws");
      run(ws);
      ws.close(websocket::close_code::normal);
    } else {
      websocket::stream<tcp::socket&> ws(*plain_);
      // Only plain connections, the relay and nginx paths, send this Origin header.
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(http::field::origin, "velto://app");
      }));
      ws.handshake(host_, "/ws");
      run(ws);
      ws.close(websocket::close_code::normal);
    }
  }

 private:
  // Sends one GET and streams the body through scratch_ in 256 KiB pieces, discarding it. Only the
  // byte count is kept, so the 100 MB body never sits in memory.
  template <class Stream>
  std::uint64_t exchange(Stream& stream, const std::string& target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host_);
    http::write(stream, request);
    http::response_parser<http::buffer_body> parser;
    // Raised because the 100 MB body would exceed Beast's default body limit for responses.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream, buffer_, parser);
    std::uint64_t total = 0;
    while (!parser.is_done()) {
      parser.get().body().data = scratch_.data();
      parser.get().body().size = scratch_.size();
      beast::error_code ec;
      http::read(stream, buffer_, parser, ec);
      // need_buffer only means scratch_ filled up before the body ended. The loop then hands the
      // parser the same space again.
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
      // The bytes read in this pass are the scratch size minus what is left unfilled. For a
      // 100-byte answer that is 262,144 minus 262,044, so 100.
      total += scratch_.size() - parser.get().body().size;
    }
    return total;
  }

  net::io_context context_;
  std::string host_;
  std::unique_ptr<beast::ssl_stream<tcp::socket>> tls_;
  std::unique_ptr<tcp::socket> plain_;
  beast::flat_buffer buffer_;
  std::vector<char> scratch_ = std::vector<char>(256 * 1024);
};

struct Path {
  std::string name;
  // Opens a new connected Client for the path. It is called once for the kept-alive clients and
  // again in every round of the echo test.
  std::function<std::unique_ptr<Client>()> connect;
};

// Sorts a copy. An even count averages the two middle values, so {1, 3, 5, 7} gives 4. Rounds are
// at least 1, so no vector reaching here is empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

// Declared so that main can wrap it. Any exception from setup or measurement is printed and ends
// the process with status 1.
int run(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "relay_bench: %s\n", error.what());
    return 1;
  }
}

int run(int argc, char** argv) {
  std::string certs;
  std::uint16_t upstreamPort = 0;
  std::uint16_t nginxPort = 0;
  int rounds = 5;
  // Options are read in pairs. An unknown option, or a trailing one with no value, is ignored. A
  // port that atoi cannot parse becomes 0, so a bad upstream port falls through to the usage
  // message.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--certs") certs = argv[i + 1];
    if (option == "--upstream-port")
      upstreamPort = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (option == "--nginx-port") nginxPort = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (certs.empty() || upstreamPort == 0) {
    std::fprintf(stderr,
                 "usage: relay_bench --certs DIR --upstream-port PORT [--nginx-port PORT] "
                 "[--rounds N]\n");
    return 2;
  }
  const std::string caPem = readFile(certs + "/ca.pem");
  const std::string leafPem = readFile(certs + "/leaf.pem");
  Upstream upstream(upstreamPort, leafPem, readFile(certs + "/leaf.key"));

  // The relay, pinned to the server's leaf.
  BIO* bio = BIO_new_mem_buf(leafPem.data(), static_cast<int>(leafPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  velto::relay::RelayOptions options;
  // Port 0 lets the relay pick a free port, which is read back once it has started.
  options.port = 0;
  options.pinned.serverName = "localhost";
  options.pinned.fingerprint = velto::relay::certificateFingerprint(leaf);
  options.pinned.publicKey = velto::relay::publicKeyDigest(leaf);
  X509_free(leaf);
  const std::string serverHost = "https://localhost:" + std::to_string(upstreamPort);
  options.settings = [serverHost] { return velto::relay::RelaySettings{serverHost, false, ""}; };
  std::atomic<int> tlsErrors = 0;
  // Counts pin failures. The relay is pinned to this very leaf, so any count is reported at the
  // end as unexpected.
  options.onTlsError = [&](const velto::relay::TlsError&) { ++tlsErrors; };
  options.extraTrustAnchorsPem = caPem;
  auto relay = velto::relay::Relay::start(options);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().text.c_str());
    return 1;
  }
  const std::uint16_t relayPort = relay.value()->port();

  net::ssl::context clientTls(net::ssl::context::tls_client);
  clientTls.add_certificate_authority(net::buffer(caPem));
  clientTls.set_verify_mode(net::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(clientTls.native_handle(), TLS1_3_VERSION);

  // The order is fixed: 0 is direct, 1 is the relay, and 2 is nginx when its port is given. The
  // report's ratios index these positions.
  std::vector<Path> paths = {
      {"direct", [&] { return std::make_unique<Client>(upstreamPort, &clientTls, "localhost"); }},
      {"relay",
       [&] {
         return std::make_unique<Client>(relayPort, nullptr,
                                         "localhost:" + std::to_string(relayPort));
       }},
  };
  if (nginxPort) {
    paths.push_back({"nginx", [&] {
                       return std::make_unique<Client>(nginxPort, nullptr,
                                                       "localhost:" + std::to_string(nginxPort));
                     }});
  }
  // One kept-alive client per path, reused for every download and every small request.
  std::vector<std::unique_ptr<Client>> clients;
  for (auto& path : paths) clients.push_back(path.connect());

  // 1. Throughput of a 100 MB download.
  std::vector<std::vector<double>> throughput(paths.size());
  // Rounds are outside and paths inside, so the paths take turns. Five rounds with nginx run
  // direct, relay, nginx five times over: 15 downloads.
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      const auto start = Clock::now();
      std::uint64_t got = 0;
      try {
        got = clients[p]->get("/big");
      } catch (const std::exception& error) {
        throw std::runtime_error(paths[p].name + ", 100 MB download: " + error.what());
      }
      const double elapsed = seconds(Clock::now() - start);
      // A short body ends the run with status 1 before any figure is printed.
      if (got != kBigSize) {
        std::fprintf(stderr, "%s: got %llu bytes\n", paths[p].name.c_str(),
                     static_cast<unsigned long long>(got));
        return 1;
      }
      // In units of 10^6 bytes per second: 104,857,600 bytes in 0.5 s gives 209.7.
      throughput[p].push_back(static_cast<double>(got) / elapsed / 1e6);
    }
  }

  // 2. Small requests on a kept-alive connection.
  constexpr int kSmallPerRound = 1000;
  std::vector<std::vector<double>> latency(paths.size());
  for (std::size_t p = 0; p < paths.size(); ++p) {
    // 200 unrecorded requests per path, so the timed ones start on warmed connections.
    for (int i = 0; i < 200; ++i) clients[p]->get("/small");  // warm up
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      for (int i = 0; i < kSmallPerRound; ++i) {
        const auto start = Clock::now();
        clients[p]->get("/small");
        latency[p].push_back(seconds(Clock::now() - start) * 1e6);
      }
    }
  }

  // 3. WebSocket echo, on connections of their own.
  constexpr int kMessagesPerRound = 1000;
  std::vector<std::vector<double>> echo(paths.size());
  const std::string message(32, 'm');
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      // Connecting and the WebSocket handshake fall outside the timing, which covers only the
      // write-and-read pairs.
      auto client = paths[p].connect();
      client->websocket([&](auto& ws) {
        beast::flat_buffer buffer;
        ws.text(true);
        for (int i = 0; i < kMessagesPerRound + 50; ++i) {
          const auto start = Clock::now();
          ws.write(net::buffer(message));
          ws.read(buffer);
          // The first 50 echoes on each connection are not recorded, leaving 1000 samples per
          // round.
          if (i >= 50) echo[p].push_back(seconds(Clock::now() - start) * 1e6);
          buffer.clear();
        }
      });
    }
  }

  std::printf("relay benchmark: %d rounds, paths take turns; medians\n", rounds);
  std::printf("\n100 MB download over TLS from a loopback server (MB/s, 1 MB = 10^6 bytes)\n");
  std::vector<double> mbps;
  for (std::size_t p = 0; p < paths.size(); ++p) {
    mbps.push_back(median(throughput[p]));
    std::printf("  %-7s %8.1f MB/s   (runs:", paths[p].name.c_str(), mbps[p]);
    for (double value : throughput[p]) std::printf(" %.0f", value);
    std::printf(")\n");
  }
  // mbps[1] is the relay and mbps[0] is direct, by the fixed path order.
  std::printf("  ratio relay/direct: %.2f   (target >= 0.90)\n", mbps[1] / mbps[0]);
  if (nginxPort) std::printf("  ratio relay/nginx:  %.2f   (target >= 1.00)\n", mbps[1] / mbps[2]);

  std::printf("\nsmall GET (%zu-byte body) on a kept-alive connection, %d per path (us)\n",
              kSmallSize, rounds * kSmallPerRound);
  // The added figures subtract the direct median, so a path faster than direct shows a negative
  // number.
  const double directLatency = median(latency[0]);
  for (std::size_t p = 0; p < paths.size(); ++p) {
    const double value = median(latency[p]);
    std::printf("  %-7s median %7.1f us", paths[p].name.c_str(), value);
    if (p > 0) std::printf("   added %+7.1f us", value - directLatency);
    std::printf("\n");
  }
  // Divides by 1000 to turn the microsecond difference into milliseconds.
  std::printf("  relay's added median latency: %.3f ms (target <= 0.5 ms)\n",
              (median(latency[1]) - directLatency) / 1000);

  std::printf("\nWebSocket echo of a 32-byte text message, %d per path (us)\n",
              rounds * kMessagesPerRound);
  const double directEcho = median(echo[0]);
  for (std::size_t p = 0; p < paths.size(); ++p) {
    const double value = median(echo[p]);
    std::printf("  %-7s median %7.1f us", paths[p].name.c_str(), value);
    if (p > 0) std::printf("   added %+7.1f us", value - directEcho);
    std::printf("\n");
  }
  if (tlsErrors != 0) std::printf("\nunexpected: %d TLS pin errors\n", tlsErrors.load());
  // The relay is stopped first. upstream, declared earlier in run, is destroyed after it on
  // return.
  relay.value()->stop();
  return 0;
}
