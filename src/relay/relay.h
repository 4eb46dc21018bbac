#pragma once

// The local relay: plain HTTP on the loopback host for the page and the backend, forwarded
// to the chosen chat server over pinned TLS (optionally through a Tor SOCKS5 proxy), plus the
// downloads folder under /downloads/.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/catalogue.h"
#include "relay/client_identity.h"
#include "relay/pin_check.h"
#include "support/result.h"

namespace velto::relay {

// The three settings the relay reads at the start of every request.
struct RelaySettings {
  std::string serverHost;     // `ServerHost`: base URL of the chat server
  bool torIsEnabled = false;  // `TorIsEnabled`
  std::string torSocksUrl;    // `TorSocksUrl`: host:port of the SOCKS5 proxy
};

struct RelayOptions {
  std::string host = "127.0.0.1";  // the listening address
  std::uint16_t port = 8080;       // 0 takes any free port (tests)
  std::string downloadsDir;        // served under /downloads/
  Server pinned;                   // from choosePinnedEntry, fixed for the relay's life
  // Called at the start of every request, on relay threads (several at once): must be safe
  // to call while the settings change.
  std::function<RelaySettings()> settings;
  // Called once for every TLS connection that fails the pin check, on relay threads (several
  // at once), inside the handshake: hand the event on and return quickly.
  std::function<void(const TlsError&)> onTlsError;
  std::optional<ClientIdentityFiles> clientIdentity;  // none: no client certificate
  std::string extraTrustAnchorsPem;                   // beside the system's roots
  // The only "Origin" that requests may carry (the page's); requests without one (the
  // backend's own) pass too.
  std::string pageOrigin = "velto://app";
  int threads = 0;  // 0: chosen from the machine's cores
};

class Relay {
 public:
  // Loads the TLS client set-up (trust anchors, client identity), listens and logs the address.
  // Fails when the client identity is unusable or the address cannot be listened on.
  static Result<std::unique_ptr<Relay>> start(RelayOptions options);

  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The port actually listened on.
  std::uint16_t port() const;

  // Stops listening, drops every open connection and joins the relay's threads. Idempotent;
  // the destructor calls it. Must not be called from a relay thread (a callback).
  void stop();

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The entry whose pins the relay enforces: the last one whose `Host` equals `serverHost`
// byte for byte, or an entry with every field empty when none does.
Server choosePinnedEntry(const std::vector<Server>& servers, std::string_view serverHost);

}  // namespace velto::relay
