#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A real HTTP/1.1 server on 127.0.0.1 for the transfer tests and benchmarks: it records every
// request it reads and lets a handler answer it with anything, well-formed or not.
namespace velto::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // in the order they were sent
  std::string body;    // empty when the server was told to discard bodies
  std::uint64_t bodySize = 0;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

// The connection a handler answers on. Whatever the handler leaves unsaid, the server closes
// the connection after it returns.
class Reply {
 public:
  virtual ~Reply() = default;
  // A complete answer with Content-Length.
  void send(unsigned status, std::string_view body, const HeaderList& headers = {});
  // Exactly these bytes, e.g. a header promising more than follows.
  virtual void raw(std::string_view bytes) = 0;
  // `total` bytes of a repeating pattern, written in pieces of `piece` bytes, pausing `pause`
  // after each piece; no header.
  void stream(std::uint64_t total, size_t piece, std::chrono::milliseconds pause = {});
  // Drops the connection with a reset instead of an orderly close.
  virtual void reset() = 0;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, Reply&)>;

  struct Config {
    bool keepBodies = true;  // false: count the body's bytes only (large uploads)
    bool readBodies = true;  // false: answer right after the header, body unread
  };

  explicit LoopbackServer(Handler handler) : LoopbackServer(std::move(handler), Config{}) {}
  LoopbackServer(Handler handler, Config config);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (it was bound and released).
std::uint16_t unusedPort();

// The bytes `stream` sends, for comparison.
std::string streamPattern(std::uint64_t total);

}  // namespace velto::testing
