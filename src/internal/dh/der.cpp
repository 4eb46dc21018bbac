/*
 * Checks and converts key encodings in DER. `parse` first walks the outer SEQUENCE with a small
 * tag-length-value reader to collect the tags of its direct children and matches them against the
 * requested shape. Only then does it hand the bytes to an OpenSSL decoder limited to that shape's
 * structure name and, for the RSA shapes, to RSA. Leftover bytes, a non-RSA result or an
 * implausible RSA public key are refused. `encode` goes the other way through an OpenSSL encoder,
 * copying its output and wiping OpenSSL's buffer. Every parse error starts with the shape's
 * description.
 */
#include "internal/dh/der.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <string>

namespace velto::der {
namespace {

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kSequence = 0x30;

struct Tlv {
  std::uint8_t tag = 0;
  std::size_t size = 0;  // header and content
};

// One tag-length-value element at the start of `data`; definite lengths only.
bool readTlv(const std::uint8_t* data, std::size_t available, Tlv& out) {
  if (available < 2) return false;
  std::size_t length = data[1];
  std::size_t header = 2;
  // Long form: the low seven bits count the length bytes that follow. For 30 82 01 0A, count is 2,
  // length is 0x010A = 266, the header is 4 bytes and size is 270. A count of 0 (indefinite
  // length) is refused, and a count above 4 is refused too, which caps lengths at 32 bits.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || available < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  // The header never exceeds `available` at this point, so the subtraction cannot wrap; the
  // content must fit in what is left.
  if (length > available - header) return false;
  out = {data[0], header + length};
  return true;
}

// The tags of the elements inside an outer SEQUENCE that spans all of `der`.
Result<std::vector<std::uint8_t>> childTags(const std::vector<std::uint8_t>& der) {
  Tlv outer;
  if (!readTlv(der.data(), der.size(), outer) || outer.tag != kSequence) {
    return Error{"malformed DER"};
  }
  if (outer.size != der.size()) return Error{"trailing data after the key"};
  // Recomputes the outer header length from the length byte, which readTlv has already accepted
  // above, so it agrees with the header that readTlv counted.
  const std::size_t header = der[1] & 0x80 ? 2 + (der[1] & 0x7f) : 2;
  std::vector<std::uint8_t> tags;
  // Each child is bounded by the bytes left after it starts, so `at` never passes the end; an
  // empty SEQUENCE yields no tags.
  for (std::size_t at = header; at < der.size();) {
    Tlv child;
    if (!readTlv(der.data() + at, der.size() - at, child)) return Error{"malformed DER"};
    tags.push_back(child.tag);
    at += child.size;
  }
  return tags;
}

// Only the tags of the direct children are compared; their contents are left to the OpenSSL
// decoder.
bool hasShape(const std::vector<std::uint8_t>& tags, Shape shape) {
  auto startsWith = [&tags](std::initializer_list<std::uint8_t> prefix) {
    if (tags.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (std::uint8_t tag : prefix) {
      if (tags[i++] != tag) return false;
    }
    return true;
  };
  switch (shape) {
    case Shape::Pkcs1Public:
      return tags.size() == 2 && startsWith({kInteger, kInteger});
    case Shape::Pkcs1Private:
      // version, n, e, d, p, q, dp, dq, qinv; other primes may follow.
      return startsWith({kInteger, kInteger, kInteger, kInteger, kInteger, kInteger, kInteger,
                         kInteger, kInteger});
    case Shape::Pkix:
      // AlgorithmIdentifier then the key bits, and nothing else.
      return tags.size() == 2 && startsWith({kSequence, kBitString});
    case Shape::Pkcs8:
      // Version, AlgorithmIdentifier and the key in an OCTET STRING; further elements may follow.
      return startsWith({kInteger, kSequence, kOctetString});
  }
  // Reached only for a value outside the enumeration.
  return false;
}

const char* describe(Shape shape) {
  switch (shape) {
    case Shape::Pkcs1Public:
      return "not a PKCS #1 RSA public key";
    case Shape::Pkcs1Private:
      return "not a PKCS #1 RSA private key";
    case Shape::Pkix:
      return "not a PKIX public key";
    case Shape::Pkcs8:
      return "not a PKCS #8 private key";
  }
  return "not a key";
}

bool isPrivate(Shape shape) { return shape == Shape::Pkcs1Private || shape == Shape::Pkcs8; }
bool isRsa(Shape shape) { return shape == Shape::Pkcs1Public || shape == Shape::Pkcs1Private; }

const char* structureName(Shape shape) {
  switch (shape) {
    case Shape::Pkix:
      return "SubjectPublicKeyInfo";
    case Shape::Pkcs8:
      return "PrivateKeyInfo";
    default:
      // For the PKCS #1 shapes; together with the "RSA" key type this asks OpenSSL for the
      // RSA-specific structures.
      return "type-specific";
  }
}

// Values that no key generator makes (an even modulus, an exponent of 1) are refused here
// rather than producing a useless ciphertext later. OpenSSL's full public-key check also runs
// a primality test on the modulus, which costs tens of milliseconds for each contact's key.
bool plausibleRsaPublicKey(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Each successful call allocates a new BIGNUM that is freed below; `read` is false if either
  // parameter is missing.
  const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // Example: n = 15 and e = 3 pass; an even n, e = 1 or e ≥ n fail.
  const bool plausible = read && BN_is_odd(n) && BN_is_odd(e) && !BN_is_one(e) && BN_cmp(e, n) < 0;
  BN_free(n);
  BN_free(e);
  ossl::takeError("");
  return plausible;
}

}  // namespace

Result<ossl::Pkey> parse(const std::vector<std::uint8_t>& der, Shape shape) {
  auto tags = childTags(der);
  if (!tags) return Error{std::string(describe(shape)) + ": " + tags.error().text};
  if (!hasShape(tags.value(), shape)) {
    return Error{std::string(describe(shape)) + ": unexpected structure"};
  }

  EVP_PKEY* raw = nullptr;
  // A private shape asks for the whole key pair, so the decoder must find the private half;
  // otherwise only the public half is asked for.
  const int selection = isPrivate(shape) ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structureName(shape),
                                    isRsa(shape) ? "RSA" : nullptr, selection, nullptr, nullptr);
  if (!ctx) return Error{std::string(describe(shape)) + ": " + ossl::takeError("no decoder")};
  const unsigned char* data = der.data();
  std::size_t left = der.size();
  // Advances `data` and lowers `left` by the bytes consumed, so a nonzero `left` afterwards means
  // bytes followed the key.
  const int decoded = OSSL_DECODER_from_data(ctx, &data, &left);
  OSSL_DECODER_CTX_free(ctx);
  ossl::Pkey key = ossl::adopt(raw);
  if (!decoded || !key) {
    // OpenSSL's own reason here is a bare "unsupported", which tells the reader nothing.
    ossl::takeError("");
    return Error{std::string(describe(shape)) + ": the DER does not decode"};
  }
  if (left != 0) return Error{std::string(describe(shape)) + ": trailing data after the key"};
  if (isRsa(shape) && !EVP_PKEY_is_a(key.get(), "RSA")) {
    return Error{std::string(describe(shape)) + ": not an RSA key"};
  }
  // Only the PKCS #1 public shape gets this check; keys parsed as PKIX or as private keys do not.
  if (shape == Shape::Pkcs1Public && !plausibleRsaPublicKey(key.get())) {
    return Error{std::string(describe(shape)) + ": invalid modulus or exponent"};
  }
  ossl::takeError("");
  return key;
}

Result<std::vector<std::uint8_t>> encode(EVP_PKEY* key, Shape shape) {
  const int selection = isPrivate(shape) ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structureName(shape), nullptr);
  // A context with no encoders means nothing matches this key and structure; it fails here rather
  // than at encoding.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) {
    OSSL_ENCODER_CTX_free(ctx);
    return Error{"no DER encoder for this key: " + ossl::takeError("unsupported")};
  }
  unsigned char* data = nullptr;
  std::size_t size = 0;
  const int encoded = OSSL_ENCODER_to_data(ctx, &data, &size);
  OSSL_ENCODER_CTX_free(ctx);
  if (!encoded || !data) return Error{"DER encoding failed: " + ossl::takeError("unknown")};
  std::vector<std::uint8_t> der(data, data + size);
  // The output can hold a private key, so it is zeroed before OpenSSL releases it; the returned
  // vector is the only copy left.
  OPENSSL_clear_free(data, size);
  return der;
}

}  // namespace velto::der
