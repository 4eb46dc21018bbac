#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_store.h"
#include "support/result.h"

// Text messages: one RSAES-OAEP block per message (SHA-256 as the OAEP hash and for MGF1,
// empty label). With a key of k bytes a message holds at most k - 66 bytes: 446 for the
// 4096-bit keys of this program.
namespace velto::crypto {

// The one error of every failed decryption, whatever went wrong, so that a caller cannot
// tell a bad padding from a wrong key or a damaged ciphertext.
inline constexpr const char* kDecryptionError = "decryption error";
inline constexpr const char* kMessageTooLong = "message too long for RSA key size";

Result<std::vector<std::uint8_t>> oaepEncrypt(const keys::RsaPublicKey& key,
                                              std::string_view plaintext);
Result<std::string> oaepDecrypt(const keys::RsaPrivateKey& key,
                                const std::vector<std::uint8_t>& ciphertext);

// For the contact `userName`, with the key stored when the two exchanged keys.
Result<std::vector<std::uint8_t>> EncryptMessageWithPubKey(const keys::KeyStore& store,
                                                           const std::string& text,
                                                           const std::string& userName);
// For the user's own public key; the second text is not used.
Result<std::vector<std::uint8_t>> EncryptMessage(const keys::KeyStore& store,
                                                 const std::string& text,
                                                 const std::string& ignored);
// With the user's own private key.
Result<std::string> DecryptMessage(const keys::KeyStore& store,
                                   const std::vector<std::uint8_t>& ciphertext);

}  // namespace velto::crypto
