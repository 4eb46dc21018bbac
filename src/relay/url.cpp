/*
 * Splits the `ServerHost` URL and the proxy's host:port text into their parts, and provides
 * helpers that join paths and queries and recognise onion hosts. Both parsers first refuse any
 * byte that could not travel in a request line. They then share `splitAuthority` to separate host
 * and port digits, and `portNumber` to check the range. Every refusal comes back as an `Error`
 * whose sentence names what was wrong.
 */
#include "relay/url.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace velto::relay {
namespace {

bool isHostChar(char c) {
  // Letters, digits and the unreserved marks are allowed; any other byte in a bracketless host is
  // refused.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool isIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// Host and optional port of an authority.
struct Authority {
  std::string host;
  std::string hostAsWritten;  // with the brackets of an IPv6 address
  std::string port;           // digits, empty when none was given
};

// It yields the host and the port digits without their colon. The port is only checked for being
// digits here; its range is left to `portNumber`.
Result<Authority> splitAuthority(std::string_view text) {
  Authority result;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return Error{"the IPv6 address has no closing \"]\""};
    // `close - 1` is the length between the brackets: for "[::1]:80", `close` is 4 and `inner` is
    // "::1".
    const std::string_view inner = text.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), isIpv6Char) ||
        inner.find(':') == std::string_view::npos) {
      std::string message = "\"";
      message.append(text.substr(0, close + 1)).append("\" is not an IPv6 address");
      return Error{std::move(message)};
    }
    result.host = std::string(inner);
    result.hostAsWritten = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
    // After "]" only a colon and a port may follow, so "[::1]x" is refused.
    if (!rest.empty() && rest.front() != ':') {
      return Error{"unexpected text after the IPv6 address"};
    }
  } else {
    // Without brackets the first colon ends the host. "fe80::1" thus splits into "fe80" and ":1",
    // and the port check refuses it.
    const auto colon = text.find(':');
    result.host = std::string(text.substr(0, colon));
    result.hostAsWritten = result.host;
    if (colon != std::string_view::npos) rest = text.substr(colon);
    if (!std::all_of(result.host.begin(), result.host.end(), isHostChar)) {
      return Error{"the host \"" + result.host + "\" holds a character a host name cannot have"};
    }
  }
  // It is checked after both branches, so ":80" is refused here.
  if (result.host.empty()) return Error{"the host is empty"};
  if (!rest.empty()) {
    // `rest` always begins with the colon. A lone trailing ":" leaves `digits` empty, which all_of
    // accepts, so "host:" reads as having no port.
    const std::string_view digits = rest.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Error{"the port \"" + std::string(digits) + "\" is not a number"};
    }
    result.port = std::string(digits);
  }
  return result;
}

Result<std::uint16_t> portNumber(const std::string& digits) {
  // More than five digits is refused before `stoul`, so the conversion cannot overflow. "00080"
  // gives 80, and "65536" or "0" is refused below.
  if (digits.size() > 5) return Error{"the port " + digits + " is out of range"};
  const unsigned long value = std::stoul(digits);
  if (value == 0 || value > 65535) return Error{"the port " + digits + " is out of range"};
  return static_cast<std::uint16_t>(value);
}

bool hasUnsendableByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Space and every control byte are 0x20 or less; DEL is 0x7f, and every non-ASCII byte is
    // above it.
    return byte <= 0x20 || byte >= 0x7f;
  });
}

}  // namespace

Result<Target> parseServerHost(std::string_view url) {
  if (url.empty()) return Error{"the address is empty"};
  if (hasUnsendableByte(url)) {
    return Error{"the address holds a space, a control character or a non-ASCII byte"};
  }
  const auto schemeEnd = url.find("://");
  // `schemeEnd == 0` refuses an address such as "://host".
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
    return Error{"the address has no scheme (http:// or https://)"};
  }
  Target target;
  target.scheme = std::string(url.substr(0, schemeEnd));
  std::transform(target.scheme.begin(), target.scheme.end(), target.scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (target.scheme != "http" && target.scheme != "https") {
    return Error{"the scheme \"" + target.scheme + "\" is neither http nor https"};
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view authorityText = rest.substr(0, authorityEnd);
  if (authorityText.find('@') != std::string_view::npos) {
    return Error{"the address carries user information"};
  }
  auto authority = splitAuthority(authorityText);
  if (!authority) return authority.error();
  target.host = authority.value().host;
  target.authority = authority.value().hostAsWritten;
  if (authority.value().port.empty()) {
    // A default port is not added to `authority`, so the Host header carries only what was
    // written.
    target.port = target.tls() ? 443 : 80;
  } else {
    auto port = portNumber(authority.value().port);
    if (!port) return port.error();
    target.port = port.value();
    target.authority += ":" + authority.value().port;
  }
  // Continuing the example, `rest` is "/api?x=1#f"; the fragment is dropped, leaving path "/api"
  // and query "x=1".
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  rest = rest.substr(0, rest.find('#'));
  const auto queryStart = rest.find('?');
  target.path = std::string(rest.substr(0, queryStart));
  if (queryStart != std::string_view::npos) target.query = std::string(rest.substr(queryStart + 1));
  return target;
}

Result<HostPort> parseHostPort(std::string_view text) {
  if (text.empty()) return Error{"the address is empty"};
  if (hasUnsendableByte(text)) {
    return Error{"the address holds a space, a control character or a non-ASCII byte"};
  }
  auto authority = splitAuthority(text);
  if (!authority) return authority.error();
  // Unlike `parseServerHost`, there is no default here: the port must be written.
  if (authority.value().port.empty()) return Error{"the address has no port"};
  auto port = portNumber(authority.value().port);
  if (!port) return port.error();
  return HostPort{authority.value().host, port.value()};
}

// Exactly one slash ends up at the join: "/a/" with "/b" gives "/a/b", "/a" with "b" gives "/a/b",
// and two empty strings give "/".
std::string joinPaths(std::string_view base, std::string_view path) {
  const bool baseSlash = !base.empty() && base.back() == '/';
  const bool pathSlash = !path.empty() && path.front() == '/';
  std::string joined(base);
  if (baseSlash && pathSlash) {
    joined.append(path.substr(1));
  } else if (!baseSlash && !pathSlash) {
    joined.push_back('/');
    joined.append(path);
  } else {
    joined.append(path);
  }
  return joined;
}

std::string joinQueries(std::string_view first, std::string_view second) {
  // Either side empty returns the other unchanged, so no stray "&" appears.
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::string joined(first);
  joined.push_back('&');
  joined.append(second);
  return joined;
}

bool isOnionHost(std::string_view host) {
  // A trailing dot of a fully qualified name is dropped first, so "abc.ONION." matches.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kSuffix = ".onion";
  if (host.size() < kSuffix.size()) return false;
  const std::string_view tail = host.substr(host.size() - kSuffix.size());
  // Only the host's bytes are lowercased, because the suffix is already in lower case.
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace velto::relay
