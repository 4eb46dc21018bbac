#pragma once

#include <cstdint>
#include <vector>

#include "internal/dh/ossl.h"
#include "support/result.h"

// DER forms of the keys this program stores.
namespace velto::der {

enum class Shape {
  Pkcs1Public,   // RSAPublicKey
  Pkcs1Private,  // RSAPrivateKey
  Pkix,          // SubjectPublicKeyInfo, any algorithm
  Pkcs8,         // PrivateKeyInfo (unencrypted), any algorithm
};

// Parses `der` as exactly `shape`. OpenSSL's decoders on their own also take neighbouring
// forms (a SubjectPublicKeyInfo where an RSAPublicKey was asked for, for example), so the
// outer structure is checked first; trailing bytes after the key are refused too.
Result<ossl::Pkey> parse(const std::vector<std::uint8_t>& der, Shape shape);

// The DER form of `key` in `shape`; the private shapes need a key with its private half.
Result<std::vector<std::uint8_t>> encode(EVP_PKEY* key, Shape shape);

}  // namespace velto::der
