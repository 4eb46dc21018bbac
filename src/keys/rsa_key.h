#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dh/ossl.h"
#include "support/result.h"

// The user's RSA keys and the contacts' RSA public keys, and their PKCS #1 PEM forms.
namespace velto::keys {

inline constexpr unsigned kRsaBits = 4096;
inline constexpr const char* kRsaPublicBlock = "RSA PUBLIC KEY";
inline constexpr const char* kRsaPrivateBlock = "RSA PRIVATE KEY";

class RsaPublicKey {
 public:
  explicit RsaPublicKey(ossl::Pkey key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }
  // The modulus length in bytes (512 for a 4096-bit key).
  std::size_t size() const;
  // The public members, for the key object form across the bridge. The modulus is decimal
  // text, since no JSON number can carry 4096 bits.
  std::string modulusDecimal() const;
  std::uint64_t exponent() const;

 private:
  ossl::Pkey key_;
};

class RsaPrivateKey {
 public:
  explicit RsaPrivateKey(ossl::Pkey key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }
  std::size_t size() const;
  RsaPublicKey publicKey() const { return RsaPublicKey(key_); }

 private:
  ossl::Pkey key_;
};

// The key object as the bridge sends it: {"N": "<decimal>", "E": 65537}.
template <typename JsonValue>
void to_json(JsonValue& json, const RsaPublicKey& key) {
  json = JsonValue::object();
  json["N"] = key.modulusDecimal();
  json["E"] = key.exponent();
}

// A new pair: `bits` long, two primes, public exponent 65537, from the system's random
// source, checked after generation.
Result<RsaPrivateKey> generateRsaKey(unsigned bits = kRsaBits);

// The first PEM block of `text`, which must be of the given type and hold PKCS #1 DER.
Result<RsaPublicKey> parseRsaPublicKeyPem(std::string_view text);
Result<RsaPrivateKey> parseRsaPrivateKeyPem(std::string_view text);

// PKCS #1 DER in a PEM block of type "RSA PUBLIC KEY" or "RSA PRIVATE KEY".
Result<std::string> rsaPublicKeyPem(const RsaPublicKey& key);
Result<std::string> rsaPrivateKeyPem(const RsaPrivateKey& key);

// Lower-case hex SHA-512 of `text`'s bytes: 128 digits.
std::string sha512Hex(std::string_view text);

}  // namespace velto::keys
