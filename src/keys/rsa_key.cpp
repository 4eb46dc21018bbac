/*
 * Builds, parses and prints PKCS #1 RSA keys on OpenSSL. Parsing runs from PEM text through
 * pem::decodeFirst and the type check in blockOfType to der::parse. Printing runs the other way,
 * through der::encode and pem::encode. DER buffers that held a private key are wiped with
 * OPENSSL_cleanse once used, and OpenSSL failures become message text through ossl::takeError.
 */
#include "keys/rsa_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "internal/dh/der.h"
#include "internal/dh/pem.h"
#include "support/hex.h"

namespace velto::keys {
namespace {

// Lets unique_ptr free the BIGNUMs that EVP_PKEY_get_bn_param hands over to the caller.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

Result<pem::Block> blockOfType(std::string_view text, std::string_view type) {
  auto block = pem::decodeFirst(text);
  if (!block) return block.error();
  if (block.value().type != type) {
    // A block of the wrong type is wiped before it is dropped, since it may be a private key given
    // where a public one was expected.
    if (!block.value().der.empty()) {
      OPENSSL_cleanse(block.value().der.data(), block.value().der.size());
    }
    return Error{"PEM block \"" + block.value().type + "\" found where \"" + std::string(type) +
                 "\" was expected"};
  }
  return block;
}

}  // namespace

std::size_t RsaPublicKey::size() const {
  return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
}

std::size_t RsaPrivateKey::size() const {
  return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
}

std::string RsaPublicKey::modulusDecimal() const {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &raw)) {
    // The error is taken off the queue so it cannot show up in a later message. The caller gets an
    // empty string.
    ossl::takeError("");
    return {};
  }
  std::unique_ptr<BIGNUM, BnFree> modulus(raw);
  char* text = BN_bn2dec(modulus.get());
  if (!text) return {};
  std::string decimal(text);
  OPENSSL_free(text);
  return decimal;
}

std::uint64_t RsaPublicKey::exponent() const {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &raw)) {
    ossl::takeError("");
    return 0;
  }
  std::unique_ptr<BIGNUM, BnFree> exponent(raw);
  // An exponent wider than 8 bytes gives 0, as a failed lookup does. 65537, which takes 3 bytes,
  // comes back unchanged.
  return BN_num_bytes(exponent.get()) <= 8 ? BN_get_word(exponent.get()) : 0;
}

Result<RsaPrivateKey> generateRsaKey(unsigned bits) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  std::unique_ptr<BIGNUM, BnFree> exponent(BN_new());
  // Any failing set-up step stops here. RSA_F4 is 65537.
  if (!ctx || !exponent || !BN_set_word(exponent.get(), RSA_F4) ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    return Error{"cannot set up RSA key generation: " + ossl::takeError("unknown error")};
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return Error{"RSA key generation failed: " + ossl::takeError("unknown error")};
  }
  ossl::Pkey key = ossl::adopt(raw);
  // A second context built from the new key runs EVP_PKEY_check, which also tests the private
  // half.
  ossl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    return Error{"the generated RSA key did not validate: " + ossl::takeError("unknown error")};
  }
  return RsaPrivateKey(std::move(key));
}

Result<RsaPublicKey> parseRsaPublicKeyPem(std::string_view text) {
  auto block = blockOfType(text, kRsaPublicBlock);
  if (!block) return block.error();
  auto key = der::parse(block.value().der, der::Shape::Pkcs1Public);
  if (!key) return key.error();
  return RsaPublicKey(std::move(key).value());
}

Result<RsaPrivateKey> parseRsaPrivateKeyPem(std::string_view text) {
  auto block = blockOfType(text, kRsaPrivateBlock);
  if (!block) return block.error();
  auto key = der::parse(block.value().der, der::Shape::Pkcs1Private);
  // The DER is wiped after parsing, whether the parse succeeded or failed.
  OPENSSL_cleanse(block.value().der.data(), block.value().der.size());
  if (!key) return key.error();
  return RsaPrivateKey(std::move(key).value());
}

Result<std::string> rsaPublicKeyPem(const RsaPublicKey& key) {
  auto der = der::encode(key.get(), der::Shape::Pkcs1Public);
  if (!der) return der.error();
  return pem::encode(kRsaPublicBlock, der.value());
}

Result<std::string> rsaPrivateKeyPem(const RsaPrivateKey& key) {
  auto der = der::encode(key.get(), der::Shape::Pkcs1Private);
  if (!der) return der.error();
  std::string text = pem::encode(kRsaPrivateBlock, der.value());
  // Only the DER is wiped here. The returned PEM text holds the same key and is left to the
  // caller.
  OPENSSL_cleanse(der.value().data(), der.value().size());
  return text;
}

std::string sha512Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A SHA-512 digest is 64 bytes, so the hex text is 128 characters.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha512(), nullptr);
  return hex::encode(digest, size);
}

}  // namespace velto::keys
