/*
 * Fixture for the relay's integration tests: a test CA, a "localhost" leaf with its pins, a
 * temporary folder and the relay on a free port. Upstream TestServers record each request into
 * `seen` through recordAndAnswer. The relay reads its settings through a callback that copies
 * `settings` under `mutex`, so a test can change ServerHost or Tor between requests, and TLS
 * errors collect in `events` the same way. startRelay must run before port(), loopbackHost() or
 * get(), which dereference `relay`.
 */
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certs.h"
#include "http_client.h"
#include "relay/relay.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace velto::relay {

using testing::fetch;
using testing::Headers;
using testing::HttpConnection;
using testing::Issued;
using testing::makeRequest;
using testing::Peer;
using testing::Pins;
using testing::TestCa;
using testing::TestServer;
namespace http = boost::beast::http;

// What an upstream server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  unsigned version = 0;
  http::fields headers;
  std::string body;
};

// A one-shot signal between a test and a server thread, with a generous limit so that a
// fault fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // Gives false when 20 seconds pass without open(). The predicate also covers an open() that
    // came before wait() and spurious wakeups.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class RelayTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order (dir, ca, leaf, pins), so `ca` exists when the
  // leaf is issued and the leaf exists when its pins are computed.
  RelayTest() : leaf(ca.issue({})), pins(testing::pinsFromOpensslCli(leaf.certificatePem)) {}

  ~RelayTest() override {
    // The relay's callbacks capture `this`. Stopping it here, before any member is destroyed,
    // keeps a relay thread from touching the mutex or vectors as they go.
    if (relay) relay->stop();
  }

  // The pinned Server for TLS name `name`: the fingerprint and public key the relay must find on
  // the upstream's certificate.
  Server pinsFor(const Pins& expected, const std::string& name = "localhost") {
    Server server;
    server.Host = "https://" + name;
    server.serverName = name;
    server.fingerprint = expected.fingerprint;
    server.publicKey = expected.publicKey;
    return server;
  }

  testing::ServerTls serverTls(const Issued& identity) {
    return {identity.certificatePem, identity.keyPem, {}};
  }

  // A TLS upstream with the fixture's leaf that answers 200 "ok" and records each request.
  std::unique_ptr<TestServer> recordingServer(const Issued& identity) {
    return std::make_unique<TestServer>([this](Peer& peer) { recordAndAnswer(peer); },
                                        serverTls(identity));
  }

  void recordAndAnswer(Peer& peer) {
    // The whole body is read first so that record() can copy it along with the headers.
    peer.readBody();
    record(peer);
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "text/plain");
    response.body() = "ok";
    peer.send(std::move(response));
  }

  void record(Peer& peer) {
    const auto& request = peer.request();
    Seen one;
    one.method = std::string(request.method_string());
    one.target = std::string(request.target());
    one.version = request.version();
    // Every field is inserted, duplicates included, so tests can count how often a header arrived.
    for (const auto& item : request) one.headers.insert(item.name_string(), item.value());
    one.body = request.body();
    std::lock_guard lock(mutex);
    seen.push_back(std::move(one));
  }

  std::vector<Seen> seenRequests() {
    std::lock_guard lock(mutex);
    // Returns a copy, so the test inspects it without holding the lock while server threads
    // append.
    return seen;
  }

  void startRelay(const Server& pinned, const std::function<void(RelayOptions&)>& adjust = {}) {
    RelayOptions options;
    // Port 0 lets the system choose a free port; port() reads the one the relay actually bound.
    options.port = 0;
    options.downloadsDir = (dir.path() / "downloads").string();
    options.pinned = pinned;
    options.settings = [this] {
      std::lock_guard lock(mutex);
      return settings;
    };
    options.onTlsError = [this](const TlsError& error) {
      std::lock_guard lock(mutex);
      events.push_back(error);
    };
    // The test CA is added as a trust anchor so that the leaf's chain validates.
    options.extraTrustAnchorsPem = ca.certificatePem();
    if (adjust) adjust(options);
    auto started = Relay::start(std::move(options));
    // A failing ASSERT returns only from this helper, and `relay` then stays null.
    ASSERT_TRUE(started.isOk()) << started.error().text;
    relay = std::move(started).value();
  }

  void setServerHost(const std::string& host) {
    std::lock_guard lock(mutex);
    settings.serverHost = host;
  }
  void setTor(bool enabled, const std::string& socksUrl) {
    std::lock_guard lock(mutex);
    settings.torIsEnabled = enabled;
    settings.torSocksUrl = socksUrl;
  }
  std::vector<TlsError> tlsErrors() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::uint16_t port() const { return relay->port(); }
  std::string loopbackHost() const { return "localhost:" + std::to_string(relay->port()); }
  static std::string httpsUrl(const TestServer& server, const std::string& path = "") {
    return "https://localhost:" + std::to_string(server.port()) + path;
  }

  http::response<http::string_body> get(const std::string& target, const Headers& headers = {}) {
    return fetch(port(), http::verb::get, target, headers);
  }

  velto::testing::TempDir dir;
  TestCa ca;
  Issued leaf;  // EC P-256 for "localhost", issued by `ca`
  Pins pins;    // its pins, as the openssl command line computes them
  std::mutex mutex;
  RelaySettings settings;
  std::vector<TlsError> events;
  std::vector<Seen> seen;
  std::unique_ptr<Relay> relay;
};

}  // namespace velto::relay
