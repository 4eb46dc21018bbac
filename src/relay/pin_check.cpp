/*
 * Checks a server's TLS leaf certificate against the pins of its catalogue entry. checkPins tests,
 * in order, the asked server name, the presence of a leaf, the SHA-256 of the whole certificate's
 * DER, the key type and the digest of its SubjectPublicKeyInfo, and the expiry time. It returns
 * the first failure as a TlsError for the page plus a detailed text. derDigest serialises each
 * object with OpenSSL's i2d functions and hashes the bytes through sha256Hex into the hex form
 * compared with the catalogue.
 */
#include "relay/pin_check.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "support/hex.h"

namespace velto::relay {
namespace {

std::string sha256Hex(const unsigned char* data, size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  return hex::encode(digest, sizeof digest);
}

// The first call, with a null output, only measures the size; the second call writes the bytes and
// advances cursor. A failed or short encoding gives empty text.
template <typename T>
std::string derDigest(T* object, int (*toDer)(T*, unsigned char**)) {
  const int size = toDer(object, nullptr);
  if (size <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(size));
  unsigned char* cursor = der.data();
  if (toDer(object, &cursor) != size) return {};
  return sha256Hex(der.data(), der.size());
}

int certificateToDer(X509* certificate, unsigned char** out) { return i2d_X509(certificate, out); }

int keyToDer(X509_PUBKEY* key, unsigned char** out) { return i2d_X509_PUBKEY(key, out); }

PinFailure failure(const char* message, const char* code, std::string error) {
  return {TlsError{message, code}, std::move(error)};
}

}  // namespace

nlohmann::ordered_json toJson(const TlsError& error) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["message"] = error.Message;
  json["err_code"] = error.ErrCode;
  return json;
}

std::string certificateFingerprint(X509* certificate) {
  return derDigest(certificate, certificateToDer);
}

std::string publicKeyDigest(X509* certificate) {
  return derDigest(X509_get_X509_PUBKEY(certificate), keyToDer);
}

std::optional<PinFailure> checkPins(const Server& pinned, std::string_view askedName, X509* leaf,
                                    std::time_t now) {
  // The names are compared exactly, so a difference in case counts as a mismatch.
  if (askedName != pinned.serverName) {
    return failure("[TLS] server name mismatch", "SERVER_NAME_MISMATCH",
                   "Server name mismatch. Expected: " + pinned.serverName +
                       ", Actual: " + std::string(askedName));
  }
  if (!leaf) {
    return failure("[TLS] certificate fingerprint mismatch", "CERT_FINGERPRINT_MISMATCH",
                   "the server presented no certificate");
  }
  const std::string fingerprint = certificateFingerprint(leaf);
  if (fingerprint != pinned.fingerprint) {
    return failure("[TLS] certificate fingerprint mismatch", "CERT_FINGERPRINT_MISMATCH",
                   "certificate fingerprint mismatch. Expected: " + pinned.fingerprint +
                       ", Actual: " + fingerprint);
  }
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  // The key must be an EC key as well as match the pinned digest.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      publicKeyDigest(leaf) != pinned.publicKey) {
    return failure("[TLS] public key mismatch", "SERVER_PUB_KEY_MISMATCH", "public key mismatch");
  }
  std::tm notAfter{};
  // The notAfter time is parsed into UTC fields and turned back into seconds with timegm before
  // comparing with now. A time that cannot be parsed counts as expired, and only notAfter is
  // checked.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &notAfter) != 1 || now > timegm(&notAfter)) {
    return failure("[TLS] certificate has expired", "SERVER_CERT_EXPIRED",
                   "certificate has expired");
  }
  return std::nullopt;
}

}  // namespace velto::relay
