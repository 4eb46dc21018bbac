#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace velto::relay {

// What forwarding takes from the `ServerHost` setting.
struct Target {
  std::string scheme;      // "http" or "https", lower case
  std::string host;        // as written; an IPv6 address without its brackets
  std::uint16_t port = 0;  // the explicit port, else the scheme's default
  std::string authority;   // host and optional port as written: the outgoing "Host" header
  std::string path;        // as written (still percent-encoded); may be empty
  std::string query;       // as written, without the "?"; may be empty

  bool tls() const { return scheme == "https"; }
  bool operator==(const Target&) const = default;
};

// Parses an absolute http or https URL. Refused: other schemes, user information, an empty
// host, a port that is not a number from 1 to 65535, and any space, control or non-ASCII
// byte (they could not travel in a request line or a "Host" header).
Result<Target> parseServerHost(std::string_view url);

struct HostPort {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// Parses "host:port" as `TorSocksUrl` holds it: "127.0.0.1:9050", "[::1]:9050",
// "localhost:9050". Nothing else may follow the port.
Result<HostPort> parseHostPort(std::string_view text);

// The target's path and the request's path with exactly one "/" between them.
std::string joinPaths(std::string_view base, std::string_view path);

// Two queries joined by "&" when both are present.
std::string joinQueries(std::string_view first, std::string_view second);

// True for an address of an onion service, which only the Tor network can reach.
bool isOnionHost(std::string_view host);

}  // namespace velto::relay
