#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "relay/catalogue.h"

namespace velto::relay {

// Payload of the "velto:tls:error" event.
struct TlsError {
  std::string Message;  // "message"
  std::string ErrCode;  // "err_code"
  bool operator==(const TlsError&) const = default;
};

// The event's argument: {"message": ..., "err_code": ...}.
nlohmann::ordered_json toJson(const TlsError& error);

// The first pin that a server's leaf certificate fails: the event for the page and the text
// that fails the connection.
struct PinFailure {
  TlsError event;
  std::string error;
};

// The pin check, run after the standard verification accepted the chain, in this order:
// the asked server name against `serverName`, the leaf's fingerprint, its public key (which
// must be an ECDSA key) and its end of validity against `now`. Comparisons are exact, so a
// pin written in upper-case hex never matches. A missing certificate fails.
std::optional<PinFailure> checkPins(const Server& pinned, std::string_view askedName, X509* leaf,
                                    std::time_t now);

// Lower-case hex SHA-256 of the certificate's DER encoding.
std::string certificateFingerprint(X509* certificate);

// Lower-case hex SHA-256 of the DER SubjectPublicKeyInfo of the certificate's key.
std::string publicKeyDigest(X509* certificate);

}  // namespace velto::relay
