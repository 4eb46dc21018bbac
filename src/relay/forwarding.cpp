/*
 * Rewrites HTTP headers as they pass through the relay in both directions. connectionTokens splits
 * every Connection header into its comma-separated names; upgradeProtocol uses them to tell
 * whether a request asks for an upgrade, and removeHopByHop uses them to drop the fields they
 * name. prepareUpstreamRequest reads the upgrade protocol before stripping hop-by-hop fields and
 * then puts it back, and prepareClientResponse does the same for a 101 answer, so an upgrade
 * survives the stripping. Each direction ends by setting fixed fields: the server's host and the
 * loopback origin upstream, the CORS headers downstream.
 */
#include "relay/forwarding.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace velto::relay {
namespace {

namespace http = boost::beast::http;

// Strips only spaces and tabs, the whitespace allowed around list items in a header value.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Beast keeps fields of one name next to each other, so walking on from find until the name
// changes visits every Connection header. For example, "keep-alive, Upgrade" and "close" give
// keep-alive, Upgrade and close.
std::vector<std::string> connectionTokens(const http::fields& fields) {
  std::vector<std::string> tokens;
  for (auto it = fields.find(http::field::connection);
       it != fields.end() && it->name() == http::field::connection; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      // Empty items, as in "a,,b", are skipped.
      const auto comma = value.find(',');
      const std::string_view token = trim(value.substr(0, comma));
      if (!token.empty()) tokens.emplace_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Only the first Upgrade field counts, and it is returned as written, for example "websocket". An
// Upgrade header without a Connection token equal to "upgrade", in any case, returns empty.
std::string upgradeProtocol(const http::fields& fields) {
  const auto upgrade = fields.find(http::field::upgrade);
  if (upgrade == fields.end() || upgrade->value().empty()) return {};
  for (const auto& token : connectionTokens(fields)) {
    if (equalsIgnoringCase(token, "upgrade")) {
      return std::string(upgrade->value().data(), upgrade->value().size());
    }
  }
  return {};
}

void removeHopByHop(http::fields& fields) {
  // Named fields go first, while the Connection header still exists to name them; erasing by name
  // removes every field with that name.
  for (const auto& token : connectionTokens(fields)) fields.erase(token);
  for (const auto name :
       {http::field::connection, http::field::proxy_connection, http::field::keep_alive,
        http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
        http::field::trailer, http::field::transfer_encoding, http::field::upgrade}) {
    fields.erase(name);
  }
}

void prepareUpstreamRequest(http::request_header<>& header, const Target& target) {
  // Read before removeHopByHop below deletes Upgrade and Connection.
  const std::string upgrade = upgradeProtocol(header);
  const std::string_view incoming(header.target().data(), header.target().size());
  const auto queryStart = incoming.find('?');
  // For example, "/api/x?a=1" splits into the path "/api/x" and the query "a=1". A target with no
  // '?' gives an empty query.
  const std::string_view path = incoming.substr(0, queryStart);
  const std::string_view query =
      queryStart == std::string_view::npos ? std::string_view() : incoming.substr(queryStart + 1);
  std::string outgoing = joinPaths(target.path, path);
  // No '?' is added when the joined query is empty.
  if (const std::string joined = joinQueries(target.query, query); !joined.empty()) {
    outgoing += "?" + joined;
  }
  header.target(outgoing);
  // The upstream request is always HTTP/1.1, whatever version the client used.
  header.version(11);

  removeHopByHop(header);
  // Forwarding headers sent by the client are dropped, and the relay adds none of its own.
  header.erase(http::field::forwarded);
  header.erase("X-Forwarded-For");
  header.erase("X-Forwarded-Host");
  header.erase("X-Forwarded-Proto");
  header.erase(http::field::expect);
  header.set(http::field::host, target.authority);
  header.set(http::field::origin, std::string(kForwardedOrigin));
  header.set(http::field::referer, std::string(kForwardedOrigin));
  // Connection is set back to exactly "Upgrade", so none of the client's other Connection options
  // reach the server.
  if (!upgrade.empty()) {
    header.set(http::field::connection, "Upgrade");
    header.set(http::field::upgrade, upgrade);
  }
}

void prepareClientResponse(http::response_header<>& header) {
  // The protocol is captured before stripping so a 101 still names it; a 101 without an Upgrade
  // field ends with only "Connection: Upgrade".
  if (header.result() == http::status::switching_protocols) {
    const auto upgrade = header.find(http::field::upgrade);
    const std::string protocol =
        upgrade == header.end() ? std::string() : std::string(upgrade->value());
    removeHopByHop(header);
    header.set(http::field::connection, "Upgrade");
    if (!protocol.empty()) header.set(http::field::upgrade, protocol);
  } else {
    removeHopByHop(header);
  }
  // insert appends, so CORS fields the server already sent stay alongside the relay's own.
  addCorsHeaders(header);
}

void addCorsHeaders(http::fields& fields) {
  fields.insert(http::field::access_control_allow_methods, "POST, GET, OPTIONS, PUT, DELETE");
  fields.insert(http::field::access_control_allow_headers,
                "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, "
                "Authorization, X-File-Length");
  fields.insert(http::field::access_control_expose_headers, "Authorization, X-File-Length");
}

}  // namespace velto::relay
