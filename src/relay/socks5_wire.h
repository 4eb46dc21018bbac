#pragma once

// The bytes of a SOCKS5 exchange (no authentication, CONNECT by domain name), kept apart from
// any socket so that the parsers can be tested and fuzzed on their own.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace velto::relay::socks5 {

// Version 5, one method offered: no authentication.
std::array<std::uint8_t, 3> greeting();

// The proxy's two-byte answer to the greeting: accepted when it picks "no authentication".
Status checkMethodChoice(std::span<const std::uint8_t> answer);

// CONNECT with the address type "domain name", so the proxy resolves the host itself (what
// makes onion addresses reachable). Refused: an empty host or one longer than 255 bytes.
Result<std::vector<std::uint8_t>> connectRequest(std::string_view host, std::uint16_t port);

// A complete reply to CONNECT.
struct Reply {
  std::uint8_t code = 0;  // 0: succeeded
  std::string boundHost;  // the proxy's outgoing address, as text
  std::uint16_t boundPort = 0;
  std::size_t size = 0;  // bytes of the reply
};

// More bytes are needed: `total` is the size of the reply as far as the bytes seen tell.
struct Incomplete {
  std::size_t total = 0;
};

// Reads a reply to CONNECT from the start of `bytes` (which may hold more than the reply).
// A reply that cannot be a SOCKS5 reply (wrong version, reserved byte not zero, unknown
// address type, empty domain name) is an Error.
std::variant<Incomplete, Reply, Error> parseReply(std::span<const std::uint8_t> bytes);

// What a reply code means, for error texts.
std::string replyCodeText(std::uint8_t code);

}  // namespace velto::relay::socks5
