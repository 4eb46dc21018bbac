#pragma once

#include <string>

#include "internal/dh/ossl.h"
#include "support/result.h"

// The user's ECDH key pair on the NIST P-521 curve. It is generated, stored and exchanged;
// no key agreement is performed with it.
namespace velto::dh {

inline constexpr const char* kPublicKeyFile = "ecdh_pub.pem";
inline constexpr const char* kPrivateKeyFile = "ecdh_priv.pem";

// Makes a new pair and writes `prefix` + "ecdh_pub.pem" (PKIX in a "PUBLIC KEY" block, mode
// 0666 before the umask) and `prefix` + "ecdh_priv.pem" (PKCS #8 in an "EC PRIVATE KEY"
// block, mode 0600). Failures are logged, never returned: registration goes on without them.
void GenerateECDHKeyPair(const std::string& prefix);

struct KeyPair {
  ossl::Pkey publicKey;
  ossl::Pkey privateKey;
};

// Reads both files and parses the first PEM block of each: the public one as PKIX, the
// private one as PKCS #8, whatever the block types say. Each failing step prints its line to
// standard output and returns its own error.
Result<KeyPair> ReadECDHKeyPair(const std::string& publicKeyPath,
                                const std::string& privateKeyPath);

// An elliptic-curve public key as PEM text of type "PUBLIC KEY" (PKIX DER).
Result<std::string> PublicKeyToString(EVP_PKEY* key);

}  // namespace velto::dh
