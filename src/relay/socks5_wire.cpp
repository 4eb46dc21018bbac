/*
 * Builds and reads the bytes of a SOCKS5 exchange without touching a socket. greeting and
 * connectRequest produce what the client sends. checkMethodChoice and parseReply judge what the
 * proxy answers. replyCodeText turns a reply code into words for error texts. The socket code
 * calls them in that order, calling parseReply again as more reply bytes arrive.
 */
#include "relay/socks5_wire.h"

#include <cstdio>

namespace velto::relay::socks5 {
namespace {

// Protocol values: the version, the method codes (0xff meaning no offered method is acceptable),
// the CONNECT command and the three address types.
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIpv4 = 1;
constexpr std::uint8_t kDomainName = 3;
constexpr std::uint8_t kIpv6 = 4;

// Eight groups of 16 bits in lowercase hex, without leading zeros or "::" compression: bytes 20 01
// 0d b8 followed by zeros give "2001:db8:0:0:0:0:0:0". Needs 16 bytes, which parseReply guarantees
// before calling it.
std::string ipv6Text(std::span<const std::uint8_t> address) {
  std::string text;
  for (size_t i = 0; i < 16; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%x", (address[i] << 8) | address[i + 1]);
    if (i) text.push_back(':');
    text += group;
  }
  return text;
}

}  // namespace

// Version 5, one method, and that method: 05 01 00.
std::array<std::uint8_t, 3> greeting() { return {kVersion, 1, kNoAuthentication}; }

Status checkMethodChoice(std::span<const std::uint8_t> answer) {
  if (answer.size() != 2 || answer[0] != kVersion) {
    return Error{"the proxy does not speak SOCKS5"};
  }
  if (answer[1] == kNoAcceptableMethod) {
    return Error{"the SOCKS5 proxy requires authentication"};
  }
  if (answer[1] != kNoAuthentication) {
    return Error{"the SOCKS5 proxy chose an authentication method that was not offered"};
  }
  return {};
}

// Layout: version, CONNECT, reserved 0, domain type, length byte, the name, then the port
// big-endian. "ab" with port 9050 gives 05 01 00 03 02 61 62 23 5a.
Result<std::vector<std::uint8_t>> connectRequest(std::string_view host, std::uint16_t port) {
  if (host.empty()) return Error{"the host name for the SOCKS5 proxy is empty"};
  // The length travels in one byte, hence the 255 limit.
  if (host.size() > 255) return Error{"the host name is too long for SOCKS5"};
  std::vector<std::uint8_t> request = {kVersion, kConnect, 0, kDomainName,
                                       static_cast<std::uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xff));
  return request;
}

std::variant<Incomplete, Reply, Error> parseReply(std::span<const std::uint8_t> bytes) {
  // version, code, reserved, address type, then the address and a two-byte port
  // Every byte is judged as soon as it is there, so that a proxy that answers garbage is
  // caught before the rest of an imagined reply is awaited.
  if (!bytes.empty() && bytes[0] != kVersion) return Error{"the proxy's reply is not SOCKS5"};
  // Checked only once the third byte has arrived; shorter input falls through to Incomplete.
  if (bytes.size() >= 3 && bytes[2] != 0) {
    return Error{"the proxy's reply has a non-zero reserved byte"};
  }
  // The shortest reply carries a one-byte domain name: 8 bytes; 5 tell the whole size.
  if (bytes.size() < 4) return Incomplete{5};
  std::size_t addressSize = 0;
  std::size_t addressStart = 4;
  switch (bytes[3]) {
    case kIpv4:
      addressSize = 4;
      break;
    case kIpv6:
      addressSize = 16;
      break;
    case kDomainName:
      // A domain reply needs its length byte before the total is known.
      if (bytes.size() < 5) return Incomplete{5};
      addressSize = bytes[4];
      addressStart = 5;
      if (addressSize == 0) return Error{"the proxy's reply has an empty domain name"};
      break;
    default:
      return Error{"the proxy's reply has an unknown address type"};
  }
  // Header, address and port: IPv4 gives 4+4+2 = 10 bytes, and a 7-byte domain gives 5+7+2 = 14.
  const std::size_t total = addressStart + addressSize + 2;
  if (bytes.size() < total) return Incomplete{total};

  Reply reply;
  reply.code = bytes[1];
  reply.size = total;
  const auto address = bytes.subspan(addressStart, addressSize);
  if (bytes[3] == kIpv4) {
    reply.boundHost = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                      std::to_string(address[2]) + "." + std::to_string(address[3]);
  } else if (bytes[3] == kIpv6) {
    reply.boundHost = ipv6Text(address);
  } else {
    reply.boundHost.assign(address.begin(), address.end());
  }
  // The port is big-endian in the last two bytes of the reply, not of `bytes`, which may run on.
  reply.boundPort = static_cast<std::uint16_t>((bytes[total - 2] << 8) | bytes[total - 1]);
  return reply;
}

std::string replyCodeText(std::uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    // Codes above 8 are reported by number: 9 gives "unknown SOCKS5 reply code 9".
    default:
      return "unknown SOCKS5 reply code " + std::to_string(code);
  }
}

}  // namespace velto::relay::socks5
