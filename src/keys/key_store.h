#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "keys/rsa_key.h"
#include "support/result.h"

namespace velto::keys {

inline constexpr const char* kPrivateKeyFile = "id_rsa";
inline constexpr const char* kPublicKeyFile = "id_rsa.pub";

// The three key texts of the record the page receives.
struct KeyTexts {
  std::string PublicKeyString;
  std::string PublicKeyChecksum;
  std::string ECDHPubKeyString;
};

// A consistent copy of the user's key fields; each is empty while its file is missing.
struct OwnKeys {
  std::optional<RsaPublicKey> PublicKey;
  std::string PublicKeyString;
  std::string PublicKeyChecksum;  // lower-case hex SHA-512 of PublicKeyString
  std::optional<RsaPrivateKey> PrivateKey;
  std::string ECDHPubKeyString;
};

struct RsaPublicKeyWithText {
  RsaPublicKey key;
  std::string text;
};

struct KeyStoreOptions {
  std::string dataDir;  // ~/velto; the contacts' keys live in its "keys" folder
  std::string homeDir;  // for the registration log line only
};

// The user's own key pairs and the contacts' public keys, as files in the data folder. The
// user's key fields are held here under one lock: loads replace them together and readers
// take a consistent copy. File writes are not coordinated between calls.
class KeyStore {
 public:
  explicit KeyStore(KeyStoreOptions options);
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  const std::string& dataDir() const { return options_.dataDir; }
  std::string keysDir() const { return options_.dataDir + "/keys"; }

  // Start-up, once the data folders exist: the own RSA keys, then the ECDH public key.
  // Missing files leave their fields empty and are not reported; a damaged file is logged
  // and leaves its fields as they were.
  void LoadOwnKeys();

  // Consistent copies, taken under the key store's lock.
  KeyTexts texts() const;
  OwnKeys ownKeys() const;
  std::optional<RsaPublicKey> publicKey() const;
  std::optional<RsaPrivateKey> privateKey() const;

  // Registration: new ECDH and RSA pairs on disk, loaded into the fields once both RSA files
  // are written. Never fails towards the caller; failures are logged and leave the fields.
  void GenerateRsaKeyPair();

  Result<std::string> ReadRsaPubKeyToString() const;
  Result<std::string> ReadECDHKeys();
  Result<bool> SavePublicKey(const std::string& userName, const std::string& key,
                             const std::string& userId) const;
  Result<bool> SaveEcdsaPublicKey(const std::string& userName, const std::string& key) const;
  Result<std::map<std::string, std::string>> GetConnectedWithUsers() const;

  // Read id_rsa.pub / id_rsa and, on success, replace the corresponding fields.
  Result<RsaPublicKeyWithText> ReadRsaPubKey();
  Result<RsaPrivateKey> ReadRsaPrivKey();

  Result<RsaPublicKey> ReadRsaPubKeyForUser(const std::string& userName) const;
  // Always an error: no contact's private key is ever held.
  Result<RsaPrivateKey> ReadRsaPrivKeyForUser(const std::string& userName) const;

 private:
  struct LoadedPublic {
    RsaPublicKey key;
    std::string text;
    std::string checksum;
  };
  std::string ownPath(const char* file) const { return options_.dataDir + "/" + file; }
  Result<LoadedPublic> loadPublic() const;
  Result<RsaPrivateKey> loadPrivate() const;
  Result<std::string> loadEcdhText() const;

  const KeyStoreOptions options_;
  mutable std::mutex mutex_;
  OwnKeys keys_;
};

}  // namespace velto::keys
