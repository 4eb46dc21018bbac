#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace velto::relay {

// One entry of the built-in server catalogue. The pins and the TLS server name stay in the
// backend; only the first four fields are shown to the page.
struct Server {
  std::string Host;   // base URL; what `ServerHost` holds once the user picks this server
  std::string Alias;  // display name
  bool Tor = false;   // an onion service
  bool Default = false;
  std::string serverName;   // expected TLS server name
  std::string fingerprint;  // SHA-256 of the leaf certificate's DER, lower-case hex
  std::string publicKey;    // SHA-256 of the leaf's SubjectPublicKeyInfo DER, lower-case hex

  bool operator==(const Server&) const = default;
};

// Reads the catalogue document: a mapping whose key `servers` holds a sequence of entries
// with the keys host, alias, tor, default, server_name, fingerprint and public_key.
//
// Lenient where a hand-written file is naturally incomplete: an empty document, a missing
// `servers` key or a `servers:` without value give an empty catalogue; keys an entry leaves
// out, or leaves without value, are empty or false; unknown keys are ignored.
//
// Refused, with the line and column in the error text: text that is not YAML, a root that
// is not a mapping, `servers` that is not a sequence, an entry that is not a mapping, a
// value of the wrong kind (a non-boolean for tor/default, a list or mapping for a text) and
// a key given twice in one entry.
Result<std::vector<Server>> parseCatalogue(std::string_view yamlText);

// The page's view of an entry: exactly "Host", "Alias", "Tor", "Default", in that order.
nlohmann::ordered_json toJson(const Server& server);

// Host of the first entry marked default, or empty when none is.
std::string defaultHost(const std::vector<Server>& servers);

}  // namespace velto::relay
