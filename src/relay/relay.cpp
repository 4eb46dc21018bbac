#include "relay/relay.h"

#include <utility>  // asio's awaitable uses std::exchange without including it

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "relay/forwarding.h"
#include "relay/request_path.h"
#include "relay/static_files.h"
#include "relay/tls_client.h"
#include "relay/upstream.h"
#include "relay/url.h"
#include "support/log.h"

namespace velto::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

constexpr std::uint32_t kRequestHeaderLimit = 16 * 1024;
constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
// Bodies are streamed, so their size is no concern of the relay's. (Boost 1.74's parser
// takes boost::none for "no limit" but then refuses every declared length.)
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();
constexpr auto kClientIdle = std::chrono::minutes(2);    // between requests of a client
constexpr auto kTransferIdle = std::chrono::minutes(3);  // without progress in an exchange
constexpr std::string_view kDownloadsPrefix = "/downloads";

auto onError(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// GCC 12 mishandles coroutine parameters of class type passed by value and temporaries with
// destructors inside a co_await expression (freed twice, or freed garbage). So the relay's
// coroutines take such arguments by reference to named objects of the caller, which stay
// alive while the caller waits, and never await inside a conditional expression.
const http::fields& noFields() {
  static const http::fields empty;
  return empty;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

std::optional<std::string_view> field(const http::fields& fields, http::field name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return view(it->value());
}

// "Keep-Alive: timeout=5" tells how long the server keeps an idle connection; the pool gives
// it up a second earlier so that it is never reused just as the server closes it.
Clock::duration idleLimitFrom(const http::fields& fields) {
  const auto value = field(fields, http::field::keep_alive);
  if (!value) return UpstreamPool::kDefaultIdleLimit;
  const auto at = value->find("timeout=");
  if (at == std::string_view::npos) return UpstreamPool::kDefaultIdleLimit;
  long seconds = std::strtol(std::string(value->substr(at + 8)).c_str(), nullptr, 10);
  if (seconds <= 1) return std::chrono::milliseconds(500);
  return std::min<Clock::duration>(std::chrono::seconds(seconds - 1),
                                   UpstreamPool::kDefaultIdleLimit);
}

bool idempotent(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::trace:
      return true;
    default:
      return false;
  }
}

struct Worker {
  net::io_context context{1};
  UpstreamPool pool;
  std::thread thread;
};

// Beast reads into a flat buffer only as much as its spare capacity (at least 512 bytes), so
// buffers are given room for a whole chunk: a 512-byte read per turn costs a system call
// and a write per 512 bytes of a body.
constexpr std::size_t kReadRoom = kChunkSize;

struct Client {
  explicit Client(tcp::socket socket) : stream(std::move(socket)) { buffer.reserve(kReadRoom); }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunkSize);
};

enum class Broke { Nothing, Reading, Writing };

// Ends a body transfer that has made no progress for kTransferIdle. One timer for the whole
// transfer: a timeout on every read and write would cost two timer updates per piece.
struct Watch {
  explicit Watch(const net::any_io_executor& executor) : timer(executor) {}
  net::steady_timer timer;
  std::uint64_t progress = 0;  // completed reads and writes
  bool finished = false;
  bool stalled = false;
  std::function<void()> onStall;  // closes the connections
};

constexpr auto kWatchPeriod = kTransferIdle / 3;

void checkWatch(const std::shared_ptr<Watch>& watch, std::uint64_t seen, int quietPeriods) {
  watch->timer.expires_after(kWatchPeriod);
  watch->timer.async_wait([watch, seen, quietPeriods](error_code ec) {
    if (ec || watch->finished) return;
    const bool quiet = watch->progress == seen;
    if (quiet && quietPeriods + 1 >= 3) {
      watch->stalled = true;
      watch->onStall();
      return;
    }
    checkWatch(watch, watch->progress, quiet ? quietPeriods + 1 : 0);
  });
}

std::shared_ptr<Watch> startWatch(const net::any_io_executor& executor,
                                  std::function<void()> onStall) {
  auto watch = std::make_shared<Watch>(executor);
  watch->onStall = std::move(onStall);
  checkWatch(watch, 0, 0);
  return watch;
}

void stopWatch(Watch& watch) {
  watch.finished = true;
  watch.timer.cancel();
}

// True when a read would find data at once: decrypted bytes inside TLS, or bytes on the socket.
template <class Stream>
bool readableNow(Stream& stream) {
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    if (SSL_pending(stream.native_handle()) > 0) return true;
  }
  error_code ec;
  return beast::get_lowest_layer(stream).socket().available(ec) > 0 && !ec;
}

// Moves a body from a parser to a serializer piece by piece. Each write carries what has
// arrived so far and never waits for more: bodies stream whatever their framing. What is
// already waiting is gathered first, so that a fast sender's body goes out in large writes.
template <bool isRequest, class In, class Out>
net::awaitable<std::pair<Broke, error_code>> relayBody(
    In& in, beast::flat_buffer& inBuffer, http::parser<isRequest, http::buffer_body>& parser,
    Out& out, http::serializer<isRequest, http::buffer_body>& serializer, char* chunk,
    Watch& watch) {
  error_code ec;
  auto& body = parser.get().body();
  do {
    if (!parser.is_done()) {
      body.data = chunk;
      body.size = kChunkSize;
      for (;;) {
        co_await http::async_read_some(in, inBuffer, parser, onError(ec));
        ++watch.progress;
        if (ec == http::error::need_buffer) ec = {};
        if (ec == net::ssl::error::stream_truncated && parser.need_eof()) {
          // Many servers end an answer that runs to the connection's close without TLS's own
          // closing message; like browsers, take the close as the end.
          ec = {};
          parser.put_eof(ec);
        }
        if (ec) co_return std::pair{Broke::Reading, ec};
        if (parser.is_done() || body.size == 0 || !readableNow(in)) break;
      }
      body.size = kChunkSize - body.size;
      body.more = !parser.is_done();
      // Nothing new (only framing was read): an empty buffer would go out as the last chunk.
      if (body.size == 0 && body.more) continue;
      body.data = body.size ? chunk : nullptr;
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    co_await http::async_write(out, serializer, onError(ec));
    ++watch.progress;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::pair{Broke::Writing, ec};
  } while (!parser.is_done() && !serializer.is_done());
  co_return std::pair{Broke::Nothing, error_code{}};
}

// A body of known length needs no parsing: its bytes pass as they are, those already in the
// input buffer first. Like relayBody, each write carries what has arrived and waits for no more.
template <class In, class Out>
net::awaitable<std::pair<Broke, error_code>> relayLength(In& in, beast::flat_buffer& inBuffer,
                                                         Out& out, std::uint64_t length,
                                                         char* chunk, Watch& watch) {
  error_code ec;
  std::uint64_t left = length;
  if (inBuffer.size() != 0) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(inBuffer.size(), left));
    co_await net::async_write(out, net::buffer(inBuffer.data().data(), take), onError(ec));
    ++watch.progress;
    if (ec) co_return std::pair{Broke::Writing, ec};
    inBuffer.consume(take);
    left -= take;
  }
  while (left > 0) {
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, left));
    std::size_t have = 0;
    do {
      const std::size_t got =
          co_await in.async_read_some(net::buffer(chunk + have, room - have), onError(ec));
      ++watch.progress;
      have += got;
    } while (!ec && have < room && readableNow(in));
    if (have != 0) {
      error_code written;
      co_await net::async_write(out, net::buffer(chunk, have), onError(written));
      ++watch.progress;
      if (written) co_return std::pair{Broke::Writing, written};
      left -= have;
    }
    if (ec) co_return std::pair{Broke::Reading, ec};
  }
  co_return std::pair{Broke::Nothing, error_code{}};
}

// Copies bytes one way until either side ends, then ends both.
template <class From, class To>
net::awaitable<void> pump(From* from, To* to, char* chunk) {
  error_code ec;
  for (;;) {
    const std::size_t size =
        co_await from->async_read_some(net::buffer(chunk, kChunkSize), onError(ec));
    if (ec) break;
    co_await net::async_write(*to, net::buffer(chunk, size), onError(ec));
    if (ec) break;
  }
  beast::get_lowest_layer(*from).close();
  beast::get_lowest_layer(*to).close();
}

// How one exchange with the server went.
struct Exchange {
  enum class Kind {
    Answered,      // the answer reached the client
    RetryFresh,    // a reused connection had gone stale before anything was lost
    NoAnswer,      // failed before the answer began: the client gets a 502
    BrokenAnswer,  // failed after the answer began: the client connection is closed
    ClientGone,    // the client went away
    Tunnelled,     // a protocol upgrade ran to its end
  };
  Kind kind = Kind::NoAnswer;
  std::string reason;
  bool clientKeepAlive = false;
  bool upstreamReusable = false;
};

}  // namespace

struct Relay::Impl {
  RelayOptions options;
  UpstreamSetup upstreamSetup;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::atomic<std::size_t> nextWorker{0};
  std::mutex stopMutex;
  bool stopped = false;

  ~Impl() {
    stop();
    acceptor.reset();
    // Destroying an event loop destroys the work still pending on it, sockets included. The
    // acceptor's loop runs on the first worker and may hold a just-accepted socket of another
    // worker, so the first worker goes first, while the others still exist.
    if (!workers.empty()) workers.front().reset();
    workers.clear();
  }

  void stop() {
    std::lock_guard lock(stopMutex);
    if (stopped) return;
    stopped = true;
    for (auto& worker : workers) worker->context.stop();
    for (auto& worker : workers) {
      if (worker->thread.joinable()) worker->thread.join();
    }
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
    }
    for (auto& worker : workers) worker->pool.clear();
  }

  // --- listening ---------------------------------------------------------------------------

  net::awaitable<void> acceptLoop() {
    for (;;) {
      Worker& worker = *workers[nextWorker++ % workers.size()];
      error_code ec;
      tcp::socket socket =
          co_await acceptor->async_accept(worker.context.get_executor(), onError(ec));
      if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors, most likely: give connections a moment to end.
        log::line("[relay] cannot accept a connection: " + ec.message());
        const auto executor = co_await net::this_coro::executor;
        net::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(onError(ec));
        continue;
      }
      net::co_spawn(worker.context, serve(std::move(socket), &worker), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& error) {
          log::line(std::string("[relay] a connection ended with an error: ") + error.what());
        } catch (...) {
          log::line("[relay] a connection ended with an unknown error");
        }
      });
    }
  }

  net::awaitable<void> serve(tcp::socket socket, Worker* worker) {
    Client client(std::move(socket));
    error_code ec;
    client.stream.socket().set_option(tcp::no_delay(true), ec);
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kRequestHeaderLimit);
      parser.body_limit(kNoBodyLimit);
      client.stream.expires_after(kClientIdle);
      co_await http::async_read_header(client.stream, client.buffer, parser, onError(ec));
      client.stream.expires_never();
      if (ec == http::error::header_limit) {
        co_await answer(client, 11, false, http::status::request_header_fields_too_large);
        break;
      }
      if (ec == http::error::end_of_stream || ec == net::error::eof ||
          ec == beast::error::timeout || ec == net::error::connection_reset ||
          ec == net::error::operation_aborted || ec == http::error::partial_message) {
        break;
      }
      if (ec) {
        co_await answer(client, 11, false, http::status::bad_request);
        break;
      }
      if (!co_await handle(client, parser, *worker)) break;
    }
    client.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    client.stream.close();
  }

  // An answer of the relay's own, without a body. Returns whether the connection goes on.
  net::awaitable<bool> answer(Client& client, unsigned version, bool keepAlive, http::status status,
                              const http::fields& extra = noFields()) {
    http::response<http::empty_body> response{status, version};
    for (const auto& item : extra) response.insert(item.name_string(), item.value());
    const auto code = static_cast<unsigned>(status);
    if (code != 304 && code != 204 && code >= 200) response.content_length(0);
    response.keep_alive(keepAlive);
    error_code ec;
    client.stream.expires_after(kTransferIdle);
    co_await http::async_write(client.stream, response, onError(ec));
    client.stream.expires_never();
    co_return !ec && keepAlive;
  }

  // --- one request -------------------------------------------------------------------------

  bool isLoopbackHost(std::string_view host) const {
    const std::string suffix = ":" + std::to_string(port);
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
      if (equalsIgnoringCase(host, std::string(name) + suffix)) return true;
    }
    return false;
  }

  net::awaitable<bool> handle(Client& client, http::request_parser<http::buffer_body>& parser,
                              Worker& worker) {
    auto& request = parser.get();
    const unsigned version = request.version();
    // A body that is not read leaves the connection unusable for a next request.
    const bool keepAlive = request.keep_alive() && parser.is_done();

    // Only the app may use the relay: its page, and the backend (which sends no Origin).
    if (const auto origin = field(request, http::field::origin);
        origin && *origin != options.pageOrigin) {
      co_return co_await answer(client, version, keepAlive, http::status::forbidden);
    }
    // A page of another site may reach the loopback address under a name of its own (DNS
    // rebinding); the "Host" it sends then gives it away.
    if (!isLoopbackHost(field(request, http::field::host).value_or(""))) {
      co_return co_await answer(client, version, keepAlive, http::status::forbidden);
    }

    const std::string target(view(request.target()));
    if (target.empty() || target.front() != '/') {
      co_return co_await answer(client, version, false, http::status::bad_request);
    }
    const auto queryStart = target.find('?');
    const std::string path = target.substr(0, queryStart);
    const std::string query = queryStart == std::string::npos ? "" : target.substr(queryStart);

    std::string canonical = cleanPath(path);
    if (canonical == kDownloadsPrefix) canonical += "/";
    if (canonical != path) {
      http::fields location;
      location.set(http::field::location, canonical + query);
      co_return co_await answer(client, version, keepAlive, http::status::moved_permanently,
                                location);
    }
    if (path.starts_with(std::string(kDownloadsPrefix) + "/")) {
      const std::string rest = path.substr(kDownloadsPrefix.size());
      co_return co_await serveDownload(client, parser, rest, keepAlive);
    }
    co_return co_await forward(client, parser, path, worker);
  }

  // --- the downloads folder ----------------------------------------------------------------

  net::awaitable<bool> serveDownload(Client& client,
                                     http::request_parser<http::buffer_body>& parser,
                                     const std::string& rest, bool keepAlive) {
    const auto& request = parser.get();
    const unsigned version = request.version();
    http::fields common;
    common.set(http::field::access_control_allow_origin, options.pageOrigin);
    common.set("X-Content-Type-Options", "nosniff");
    // A file opened as a page of its own runs without the relay's origin.
    common.set("Content-Security-Policy", "sandbox");

    const auto withCommon = [&](http::fields more = {}) {
      for (const auto& item : common) more.insert(item.name_string(), item.value());
      return more;
    };
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
      http::fields allow;
      allow.set(http::field::allow, "GET, HEAD");
      const http::fields fields = withCommon(std::move(allow));
      co_return co_await answer(client, version, keepAlive, http::status::method_not_allowed,
                                fields);
    }
    auto relative = downloadsRelativePath(rest);
    if (!relative) {
      log::line("[relay] refused a downloads path: " + relative.error().text);
      const http::fields fields = withCommon();
      co_return co_await answer(client, version, keepAlive, http::status::not_found, fields);
    }
    // The folder itself and its sub-folders are not listed.
    const auto file = openDownload(relative.value());
    if (!file) {
      const http::fields fields = withCommon();
      co_return co_await answer(client, version, keepAlive, http::status::not_found, fields);
    }
    const int fd = file->fd;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const auto size = static_cast<std::uint64_t>(file->info.st_size);
    const std::time_t modified = file->info.st_mtim.tv_sec;
    const std::string tag = files::entityTag(
        size, static_cast<std::int64_t>(file->info.st_mtim.tv_sec) * 1'000'000'000 +
                  file->info.st_mtim.tv_nsec);
    common.set(http::field::etag, tag);
    common.set(http::field::last_modified, files::httpDate(modified));
    common.set(http::field::accept_ranges, "bytes");

    files::Conditions conditions;
    conditions.ifMatch = field(request, http::field::if_match);
    conditions.ifNoneMatch = field(request, http::field::if_none_match);
    conditions.ifModifiedSince = field(request, http::field::if_modified_since);
    conditions.ifUnmodifiedSince = field(request, http::field::if_unmodified_since);
    conditions.ifRange = field(request, http::field::if_range);
    const files::Outcome outcome = files::evaluate(conditions, tag, modified);
    if (outcome != files::Outcome::Proceed) {
      const http::fields fields = withCommon();
      const auto status = outcome == files::Outcome::NotModified
                              ? http::status::not_modified
                              : http::status::precondition_failed;
      co_return co_await answer(client, version, keepAlive, status, fields);
    }

    files::RangeRequest range;
    if (const auto asked = field(request, http::field::range);
        asked && files::rangeAllowed(conditions, tag, modified)) {
      range = files::parseRange(*asked, size);
    }
    if (range.kind == files::RangeRequest::Kind::Unsatisfiable) {
      http::fields unsatisfiable;
      unsatisfiable.set(http::field::content_range, "bytes */" + std::to_string(size));
      const http::fields fields = withCommon(std::move(unsatisfiable));
      co_return co_await answer(client, version, keepAlive, http::status::range_not_satisfiable,
                                fields);
    }
    const bool partial = range.kind == files::RangeRequest::Kind::Partial;
    const std::uint64_t first = partial ? range.first : 0;
    const std::uint64_t count = partial ? range.last - range.first + 1 : size;

    std::string type = files::contentTypeForName(relative.value());
    if (type.empty()) {
      char start[512];
      const ssize_t got = ::pread(fd, start, sizeof start, 0);
      type = files::contentTypeForBytes(start, got > 0 ? static_cast<std::size_t>(got) : 0);
    }

    http::response<http::empty_body> response{
        partial ? http::status::partial_content : http::status::ok, version};
    for (const auto& item : withCommon()) response.insert(item.name_string(), item.value());
    response.set(http::field::content_type, type);
    if (partial) {
      response.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                   std::to_string(range.last) + "/" +
                                                   std::to_string(size));
    }
    response.content_length(count);
    response.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> serializer{response};
    error_code ec;
    client.stream.expires_after(kTransferIdle);
    co_await http::async_write_header(client.stream, serializer, onError(ec));
    if (ec) co_return false;
    if (head) {
      client.stream.expires_never();
      co_return keepAlive;
    }
    std::uint64_t sent = 0;
    while (sent < count) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, count - sent));
      const ssize_t got = ::pread(fd, client.chunk.get(), want, static_cast<off_t>(first + sent));
      if (got <= 0) {
        // The file shrank or failed under us: the promised length cannot be kept.
        log::line("[relay] a downloaded file could not be read to its end");
        co_return false;
      }
      client.stream.expires_after(kTransferIdle);
      co_await net::async_write(client.stream,
                                net::buffer(client.chunk.get(), static_cast<std::size_t>(got)),
                                onError(ec));
      if (ec) co_return false;
      sent += static_cast<std::uint64_t>(got);
    }
    client.stream.expires_never();
    co_return keepAlive;
  }

  struct OpenFile {
    int fd;
    struct stat info;
  };

  // A regular file below the downloads folder, after symbolic links are resolved.
  std::optional<OpenFile> openDownload(const std::string& relative) const {
    if (relative.empty()) return std::nullopt;
    char rootBuffer[PATH_MAX];
    char fileBuffer[PATH_MAX];
    if (!::realpath(options.downloadsDir.c_str(), rootBuffer)) return std::nullopt;
    const std::string wanted = options.downloadsDir + "/" + relative;
    if (!::realpath(wanted.c_str(), fileBuffer)) return std::nullopt;
    const std::string root = rootBuffer;
    const std::string resolved = fileBuffer;
    if (resolved.size() <= root.size() + 1 || resolved.compare(0, root.size(), root) != 0 ||
        resolved[root.size()] != '/') {
      return std::nullopt;
    }
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    OpenFile file{fd, {}};
    if (::fstat(fd, &file.info) != 0 || !S_ISREG(file.info.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    return file;
  }

  // --- forwarding --------------------------------------------------------------------------

  net::awaitable<bool> badGateway(Client& client, unsigned version, bool keepAlive,
                                  const std::string& what, const std::string& why) {
    log::line("[relay] " + what + ": " + why);
    http::fields cors;
    addCorsHeaders(cors);
    co_return co_await answer(client, version, keepAlive, http::status::bad_gateway, cors);
  }

  net::awaitable<bool> forward(Client& client, http::request_parser<http::buffer_body>& parser,
                               const std::string& path, Worker& worker) {
    auto& request = parser.get();
    const unsigned version = request.version();
    // The body is read during the exchange; an answer given before that closes the connection.
    const bool clientKeepAlive = request.keep_alive();
    const bool keepAlive = clientKeepAlive && parser.is_done();
    // Log lines name the method and path only: the query may carry the user's token.
    const std::string what = std::string(view(request.method_string())) + " " + path;

    RelaySettings settings;
    bool haveSettings = true;
    try {
      if (options.settings) settings = options.settings();
    } catch (...) {
      haveSettings = false;
    }
    if (!haveSettings) {
      const std::string why = "cannot read the settings";
      co_return co_await badGateway(client, version, keepAlive, what, why);
    }
    auto target = parseServerHost(settings.serverHost);
    if (!target) {
      const std::string why =
          "ServerHost \"" + settings.serverHost + "\" is not a usable URL: " + target.error().text;
      co_return co_await badGateway(client, version, keepAlive, what, why);
    }
    UpstreamKey key;
    key.tls = target.value().tls();
    key.host = target.value().host;
    key.port = target.value().port;
    if (settings.torIsEnabled) {
      auto proxy = parseHostPort(settings.torSocksUrl);
      if (!proxy) {
        const std::string why =
            "TorSocksUrl \"" + settings.torSocksUrl + "\" is not host:port: " + proxy.error().text;
        co_return co_await badGateway(client, version, keepAlive, what, why);
      }
      key.tor = true;
      key.proxyHost = proxy.value().host;
      key.proxyPort = proxy.value().port;
    } else if (isOnionHost(key.host)) {
      // Looking the name up in the ordinary DNS would only tell the resolver where we go.
      const std::string why =
          key.host + " is an onion service; it is reachable only with Tor enabled";
      co_return co_await badGateway(client, version, keepAlive, what, why);
    }

    const std::string upgrade = upgradeProtocol(request);
    const bool expectsContinue =
        equalsIgnoringCase(field(request, http::field::expect).value_or(""), "100-continue");
    const bool hasBody = !parser.is_done();
    const bool retryable = !hasBody && idempotent(request.method());
    const bool head = request.method() == http::verb::head;
    prepareUpstreamRequest(request, target.value());
    if (parser.chunked()) {
      request.chunked(true);
    } else if (parser.content_length()) {
      request.content_length(*parser.content_length());
    }

    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Upstream> connection = attempt == 0 ? worker.pool.take(key) : nullptr;
      if (!connection) {
        auto opened = co_await openUpstream(key, upstreamSetup);
        if (!opened) {
          co_return co_await badGateway(client, version, keepAlive, what, opened.error().text);
        }
        connection = std::move(opened).value();
      }
      Exchange result;
      if (connection->tls) {
        result = co_await exchange(*connection->tls, *connection, client, parser, version,
                                   clientKeepAlive, upgrade, expectsContinue && hasBody, head,
                                   retryable);
      } else {
        result = co_await exchange(*connection->plain, *connection, client, parser, version,
                                   clientKeepAlive, upgrade, expectsContinue && hasBody, head,
                                   retryable);
      }
      switch (result.kind) {
        case Exchange::Kind::Answered:
          if (result.upstreamReusable) worker.pool.put(std::move(connection));
          co_return result.clientKeepAlive;
        case Exchange::Kind::RetryFresh:
          continue;
        case Exchange::Kind::NoAnswer: {
          const bool goOn = keepAlive && !hasBody;
          co_return co_await badGateway(client, version, goOn, what, result.reason);
        }
        case Exchange::Kind::BrokenAnswer:
          log::line("[relay] " + what + ": " + result.reason);
          co_return false;
        case Exchange::Kind::ClientGone:
        case Exchange::Kind::Tunnelled:
          co_return false;
      }
    }
  }

  // A watch that ends both connections of an exchange when its body stalls.
  static std::shared_ptr<Watch> watchBoth(Client& client, Upstream& connection) {
    return startWatch(client.stream.get_executor(), [&client, &connection] {
      client.stream.close();
      connection.transport().close();
    });
  }

  template <class Stream>
  net::awaitable<Exchange> exchange(Stream& upstream, Upstream& connection, Client& client,
                                    http::request_parser<http::buffer_body>& parser,
                                    unsigned clientVersion, bool clientKeepAlive,
                                    const std::string& upgrade, bool sendContinue, bool head,
                                    bool retryable) {
    const std::string server = describe(connection.key.host, connection.key.port);
    const auto stale = [&](const error_code& ec, const std::string& step) {
      if (connection.reused && retryable) return Exchange{Exchange::Kind::RetryFresh, {}};
      return Exchange{Exchange::Kind::NoAnswer, step + " " + server + ": " + ec.message()};
    };
    error_code ec;

    http::request_serializer<http::buffer_body> requestWriter{parser.get()};
    beast::get_lowest_layer(upstream).expires_after(kTransferIdle);
    co_await http::async_write_header(upstream, requestWriter, onError(ec));
    if (ec) {
      // Nothing of the client's body is gone yet, so even a request with a body may go again.
      if (connection.reused) co_return Exchange{Exchange::Kind::RetryFresh, {}};
      co_return Exchange{Exchange::Kind::NoAnswer,
                         "cannot send the request to " + server + ": " + ec.message()};
    }
    if (sendContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await net::async_write(client.stream, net::buffer(kContinue), onError(ec));
      if (ec) co_return Exchange{Exchange::Kind::ClientGone, {}};
    }
    if (!parser.is_done()) {
      beast::get_lowest_layer(upstream).expires_never();
      const auto watch = watchBoth(client, connection);
      std::pair<Broke, error_code> sent;
      if (!parser.chunked() && parser.content_length()) {
        sent = co_await relayLength(client.stream, client.buffer, upstream,
                                    *parser.content_length(), client.chunk.get(), *watch);
      } else {
        sent = co_await relayBody(client.stream, client.buffer, parser, upstream, requestWriter,
                                  client.chunk.get(), *watch);
      }
      stopWatch(*watch);
      if (watch->stalled) {
        co_return Exchange{Exchange::Kind::NoAnswer,
                           "the request body stalled on its way to " + server};
      }
      if (sent.first == Broke::Reading) co_return Exchange{Exchange::Kind::ClientGone, {}};
      if (sent.first == Broke::Writing) {
        co_return Exchange{Exchange::Kind::NoAnswer, "cannot send the request body to " + server +
                                                         ": " + sent.second.message()};
      }
    }

    std::optional<http::response_parser<http::buffer_body>> answerParser;
    for (;;) {
      answerParser.emplace();
      answerParser->header_limit(kResponseHeaderLimit);
      answerParser->body_limit(kNoBodyLimit);
      if (head) answerParser->skip(true);
      beast::get_lowest_layer(upstream).expires_after(kTransferIdle);
      co_await http::async_read_header(upstream, connection.buffer, *answerParser, onError(ec));
      if (ec) co_return stale(ec, "no answer from");
      const unsigned status = answerParser->get().result_int();
      // Interim answers (103 Early Hints and the like) are the relay's business only.
      if (status < 100 || status >= 200 || status == 101) break;
    }
    beast::get_lowest_layer(upstream).expires_never();
    auto& response = answerParser->get();

    if (response.result() == http::status::switching_protocols) {
      if (upgrade.empty()) {
        co_return Exchange{Exchange::Kind::NoAnswer,
                           server + " switched protocols without being asked to"};
      }
      prepareClientResponse(response);
      response.version(clientVersion);
      http::response_serializer<http::buffer_body> switchWriter{response};
      co_await http::async_write_header(client.stream, switchWriter, onError(ec));
      if (ec) co_return Exchange{Exchange::Kind::ClientGone, {}};
      co_await tunnel(upstream, connection, client);
      co_return Exchange{Exchange::Kind::Tunnelled, {}};
    }

    const bool upstreamKeepAlive = response.keep_alive() && !answerParser->need_eof();
    connection.idleLimit = idleLimitFrom(response);
    prepareClientResponse(response);
    response.version(clientVersion);
    bool keepAlive = clientKeepAlive;
    if (!answerParser->is_done() && !answerParser->content_length()) {
      // Chunked, or ended by the server's close: the client gets chunks as they come, unless
      // it speaks HTTP/1.0, which has no chunks and learns the end from the close.
      if (clientVersion >= 11) {
        response.chunked(true);
      } else {
        response.chunked(false);
        keepAlive = false;
      }
    }
    response.keep_alive(keepAlive);

    http::response_serializer<http::buffer_body> responseWriter{response};
    client.stream.expires_after(kTransferIdle);
    co_await http::async_write_header(client.stream, responseWriter, onError(ec));
    client.stream.expires_never();
    if (ec) co_return Exchange{Exchange::Kind::ClientGone, {}};
    if (!answerParser->is_done()) {
      const auto watch = watchBoth(client, connection);
      std::pair<Broke, error_code> passed;
      if (!answerParser->chunked() && answerParser->content_length()) {
        passed = co_await relayLength(upstream, connection.buffer, client.stream,
                                      *answerParser->content_length(), client.chunk.get(), *watch);
      } else {
        passed = co_await relayBody(upstream, connection.buffer, *answerParser, client.stream,
                                    responseWriter, client.chunk.get(), *watch);
      }
      stopWatch(*watch);
      if (watch->stalled) {
        co_return Exchange{Exchange::Kind::BrokenAnswer,
                           "the answer from " + server + " stalled for " +
                               std::to_string(kTransferIdle.count()) + " minutes"};
      }
      if (passed.first == Broke::Reading) {
        co_return Exchange{Exchange::Kind::BrokenAnswer,
                           "the answer from " + server + " broke off: " + passed.second.message()};
      }
      if (passed.first == Broke::Writing) co_return Exchange{Exchange::Kind::ClientGone, {}};
    }
    Exchange done{Exchange::Kind::Answered, {}};
    done.clientKeepAlive = keepAlive;
    done.upstreamReusable = upstreamKeepAlive && connection.buffer.size() == 0;
    co_return done;
  }

  // After a 101 the two connections carry whatever the new protocol says, both ways, until
  // one of them ends.
  template <class Stream>
  net::awaitable<void> tunnel(Stream& upstream, Upstream& connection, Client& client) {
    error_code ec;
    if (connection.buffer.size() != 0) {
      co_await net::async_write(client.stream, connection.buffer.data(), onError(ec));
      connection.buffer.consume(connection.buffer.size());
    }
    if (!ec && client.buffer.size() != 0) {
      co_await net::async_write(upstream, client.buffer.data(), onError(ec));
      client.buffer.consume(client.buffer.size());
    }
    if (ec) co_return;
    const auto executor = co_await net::this_coro::executor;
    net::steady_timer otherEnded(executor, Clock::time_point::max());
    bool ended = false;
    // The client's chunk serves the way up; the way down gets one of its own, which outlives
    // its pump because this frame waits for the pump's end.
    const auto down = std::make_unique<char[]>(kChunkSize);
    const auto onEnd = [&ended, &otherEnded](std::exception_ptr) {
      ended = true;
      otherEnded.cancel();
    };
    net::co_spawn(executor, pump(&upstream, &client.stream, down.get()), onEnd);
    co_await pump(&client.stream, &upstream, client.chunk.get());
    if (!ended) co_await otherEnded.async_wait(onError(ec));
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() = default;

std::uint16_t Relay::port() const { return impl_->port; }

void Relay::stop() { impl_->stop(); }

Result<std::unique_ptr<Relay>> Relay::start(RelayOptions options) {
  auto tls = makeTlsClientContext({options.extraTrustAnchorsPem, options.clientIdentity});
  if (!tls) return tls.error();

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->upstreamSetup.pinned = &impl->options.pinned;
  impl->upstreamSetup.tls = tls.value();
  impl->upstreamSetup.onTlsError = impl->options.onTlsError;

  int threads = impl->options.threads;
  if (threads <= 0) {
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  }
  for (int i = 0; i < threads; ++i) impl->workers.push_back(std::make_unique<Worker>());

  const std::string address = impl->options.host + ":" + std::to_string(impl->options.port);
  error_code ec;
  const auto ip = net::ip::make_address(impl->options.host, ec);
  if (ec) return Error{"the relay cannot listen on " + address + ": not an IP address"};
  const tcp::endpoint endpoint(ip, impl->options.port);
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->workers.front()->context);
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error{"the relay cannot listen on " + address + ": " + ec.message()};
  impl->port = impl->acceptor->local_endpoint().port();

  log::line("[relay] serving on http://localhost:" + std::to_string(impl->port) + " (" +
            impl->options.host + ")");

  Impl* self = impl.get();
  net::co_spawn(impl->workers.front()->context, self->acceptLoop(), net::detached);
  for (auto& worker : impl->workers) {
    Worker* raw = worker.get();
    raw->thread = std::thread([raw] {
      pthread_setname_np(pthread_self(), "velto-relay");
      auto guard = net::make_work_guard(raw->context);
      for (;;) {
        try {
          raw->context.run();
          return;
        } catch (const std::exception& error) {
          log::line(std::string("[relay] unexpected error: ") + error.what());
        }
      }
    });
  }
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Server choosePinnedEntry(const std::vector<Server>& servers, std::string_view serverHost) {
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
    if (it->Host == serverHost) return *it;
  }
  return Server{};
}

}  // namespace velto::relay
