/*
 * Encrypts and decrypts short messages with RSA-OAEP, using SHA-256 for both the hash and MGF1.
 * The two encryption entry points take a key from the KeyStore, either a named user's or the
 * loaded one. Both go through encryptAndLog, which logs the plaintext's digest, the Base64
 * ciphertext and the code-point count. DecryptMessage uses the loaded private key. oaepEncrypt
 * enforces the OAEP length limit itself, and oaepDecrypt reports every failure with one error.
 */
#include "crypto/message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "support/base64.h"
#include "support/hex.h"
#include "support/log.h"

namespace velto::crypto {
namespace {

constexpr std::size_t kHashSize = 32;  // SHA-256

// Returns an empty context if creation or any setup step fails; callers check the context and turn
// an empty one into their own error.
ossl::PkeyCtx oaepContext(EVP_PKEY* key, bool decrypt) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return {};
  const int initialised =
      decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
  if (initialised != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return {};
  }
  return ctx;
}

// Digest of the text as hex: 32 bytes, so 64 digits.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return hex::encode(digest, size);
}

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  // For example, "héllo" is 6 bytes; the second byte of é has the form 10xxxxxx, so the count is
  // 5.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

Result<std::vector<std::uint8_t>> encryptAndLog(const keys::RsaPublicKey& key,
                                                const std::string& text,
                                                const std::string& logName) {
  // On failure the error is logged and returned without the success log line.
  auto ciphertext = oaepEncrypt(key, text);
  if (!ciphertext) {
    log::line(logName + " rsa.EncryptOAEP error " + ciphertext.error().text);
    return ciphertext;
  }
  log::line(logName + " " + sha256Hex(text) + " " + base64::encode(ciphertext.value()) + " " +
            std::to_string(codePoints(text)));
  return ciphertext;
}

}  // namespace

Result<std::vector<std::uint8_t>> oaepEncrypt(const keys::RsaPublicKey& key,
                                              std::string_view plaintext) {
  // With a key size of 256 bytes, at most 256 - 64 - 2 = 190 plaintext bytes fit. The first check
  // stops the subtraction from wrapping for sizes under 66.
  const std::size_t size = key.size();
  if (size < 2 * kHashSize + 2 || plaintext.size() > size - 2 * kHashSize - 2) {
    return Error{kMessageTooLong};
  }
  ossl::PkeyCtx ctx = oaepContext(key.get(), false);
  // OAEP output is one key-sized block; out is then trimmed to the length OpenSSL reports.
  std::vector<std::uint8_t> out(size);
  std::size_t outSize = out.size();
  if (!ctx || EVP_PKEY_encrypt(ctx.get(), out.data(), &outSize,
                               reinterpret_cast<const unsigned char*>(plaintext.data()),
                               plaintext.size()) != 1) {
    return Error{"RSA-OAEP encryption failed: " + ossl::takeError("unknown error")};
  }
  out.resize(outSize);
  return out;
}

Result<std::string> oaepDecrypt(const keys::RsaPrivateKey& key,
                                const std::vector<std::uint8_t>& ciphertext) {
  const std::size_t size = key.size();
  // A ciphertext is exactly one block; any other length fails like every other fault.
  if (ciphertext.size() != size) return Error{kDecryptionError};
  ossl::PkeyCtx ctx = oaepContext(key.get(), true);
  std::vector<std::uint8_t> out(size);
  std::size_t outSize = out.size();
  const bool decrypted = ctx && EVP_PKEY_decrypt(ctx.get(), out.data(), &outSize, ciphertext.data(),
                                                 ciphertext.size()) == 1;
  // The error queue is drained on success and failure alike. Every fault returns kDecryptionError,
  // so callers cannot tell a padding failure from any other.
  ossl::takeError("");
  if (!decrypted) {
    // The output buffer is wiped on both paths before it is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return Error{kDecryptionError};
  }
  std::string plaintext(reinterpret_cast<const char*>(out.data()), outSize);
  OPENSSL_cleanse(out.data(), out.size());
  return plaintext;
}

Result<std::vector<std::uint8_t>> EncryptMessageWithPubKey(const keys::KeyStore& store,
                                                           const std::string& text,
                                                           const std::string& userName) {
  // The lookup error is logged and returned before any encryption is tried.
  auto key = store.ReadRsaPubKeyForUser(userName);
  if (!key) {
    log::line("EncryptMessageWithPubKey ReadRsaPubKeyForUser error " + key.error().text);
    return key.error();
  }
  return encryptAndLog(key.value(), text, "EncryptMessageWithPubKey");
}

Result<std::vector<std::uint8_t>> EncryptMessage(const keys::KeyStore& store,
                                                 const std::string& text,
                                                 const std::string& /*ignored*/) {
  auto key = store.publicKey();
  if (!key) {
    const std::string error = "no public key of the user is loaded";
    log::line("EncryptMessage rsa.EncryptOAEP error " + error);
    return Error{error};
  }
  return encryptAndLog(*key, text, "EncryptMessage");
}

Result<std::string> DecryptMessage(const keys::KeyStore& store,
                                   const std::vector<std::uint8_t>& ciphertext) {
  // The ciphertext is logged in Base64 before the key is checked.
  log::line("DecryptMessage message " + base64::encode(ciphertext));
  auto key = store.privateKey();
  if (!key) {
    const std::string error = "no private key of the user is loaded";
    log::line("DecryptMessage error " + error);
    return Error{error};
  }
  auto plaintext = oaepDecrypt(*key, ciphertext);
  // The plaintext is never logged, only the error text on failure.
  if (!plaintext) log::line("DecryptMessage error " + plaintext.error().text);
  return plaintext;
}

}  // namespace velto::crypto
