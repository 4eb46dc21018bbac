/*
 * Keeps the user's own key files (id_rsa, id_rsa.pub and the ECDH pair) and the contacts' key
 * files under the data folder. loadPublic, loadPrivate and loadEcdhText only read and parse. The
 * public Read and Load methods call them and then take mutex_ to replace fields of keys_, while
 * the getters copy under the same lock. GenerateRsaKeyPair writes new files and ends by calling
 * LoadOwnKeys. A contact is stored as NAME.pub, NAME.id and NAME.pub.ecdsa in the keys folder.
 * Names from callers pass checkUserName, and names found on disk pass paths::isSafeElement, before
 * they form a path.
 */
#include "keys/key_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/dh/dh.h"
#include "internal/dh/key_file.h"
#include "support/log.h"
#include "support/paths.h"

namespace velto::keys {
namespace {

// Owner read and write only; the process umask can narrow this but not widen it.
constexpr mode_t kKeyFileMode = 0600;
// Contacts are listed by this suffix. NAME.pub.ecdsa does not end with it and so is not listed.
constexpr std::string_view kContactKeySuffix = ".pub";

Status checkUserName(const std::string& userName) {
  if (paths::isSafeElement(userName)) return {};
  return Error{"invalid user name \"" + userName +
               "\": it must not be empty, contain a path separator or be \".\" or \"..\""};
}

void wipe(std::string& text) {
  // Overwrites bytes that held a private key's text so they do not stay in memory once the string
  // is freed.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

bool fileMissing(const std::string& path) {
  // symlink_status does not follow links. A failure other than absence, such as a denied
  // directory, gives a type other than not_found, so the file counts as present and its reader
  // reports the error.
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() ==
         std::filesystem::file_type::not_found;
}

std::string withoutLineFeeds(std::string text) {
  // Strips line feeds only at both ends, so "abc\n" gives "abc" and a text of line feeds alone
  // gives an empty string. A trailing CR is kept.
  const auto first = text.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

}  // namespace

KeyStore::KeyStore(KeyStoreOptions options) : options_(std::move(options)) {}

KeyTexts KeyStore::texts() const {
  std::lock_guard lock(mutex_);
  return {keys_.PublicKeyString, keys_.PublicKeyChecksum, keys_.ECDHPubKeyString};
}

OwnKeys KeyStore::ownKeys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::optional<RsaPublicKey> KeyStore::publicKey() const {
  std::lock_guard lock(mutex_);
  return keys_.PublicKey;
}

std::optional<RsaPrivateKey> KeyStore::privateKey() const {
  std::lock_guard lock(mutex_);
  return keys_.PrivateKey;
}

Result<KeyStore::LoadedPublic> KeyStore::loadPublic() const {
  const std::string path = ownPath(kPublicKeyFile);
  auto text = keyfile::read(path);
  if (!text) return text.error();
  auto key = parseRsaPublicKeyPem(text.value());
  // The path prefix tells which file a parse error came from.
  if (!key) return Error{path + ": " + key.error().text};
  // The checksum is taken over the file text as read, line feeds included, not over the parsed
  // key.
  std::string checksum = sha512Hex(text.value());
  return LoadedPublic{std::move(key).value(), std::move(text).value(), std::move(checksum)};
}

Result<RsaPrivateKey> KeyStore::loadPrivate() const {
  const std::string path = ownPath(kPrivateKeyFile);
  auto text = keyfile::read(path);
  if (!text) return text.error();
  auto key = parseRsaPrivateKeyPem(text.value());
  // The PEM text is wiped right after parsing, whether the parse succeeded or failed.
  wipe(text.value());
  if (!key) return Error{path + ": " + key.error().text};
  return key;
}

Result<std::string> KeyStore::loadEcdhText() const {
  // Every ECDH failure, in reading or in converting to text, returns this one message.
  static const Error kMissing{"ReadECDHKeys missing public/priv ecdh keys"};
  auto pair = dh::ReadECDHKeyPair(ownPath(dh::kPublicKeyFile), ownPath(dh::kPrivateKeyFile));
  if (!pair) return kMissing;
  auto text = dh::PublicKeyToString(pair.value().publicKey.get());
  if (!text) return kMissing;
  return text;
}

void KeyStore::LoadOwnKeys() {
  // Everything is read first and the fields are replaced in one step, so no reader sees
  // the public key of one load beside the checksum of another.
  std::optional<LoadedPublic> loadedPublic;
  std::optional<RsaPrivateKey> loadedPrivate;
  std::optional<std::string> loadedEcdh;

  // A file is read only when something is at its path, so a first start without keys logs nothing.
  if (!fileMissing(ownPath(kPublicKeyFile))) {
    auto loaded = loadPublic();
    if (loaded) {
      loadedPublic = std::move(loaded).value();
    } else {
      log::line("[keys] cannot load the public key: " + loaded.error().text);
    }
  }
  if (!fileMissing(ownPath(kPrivateKeyFile))) {
    auto loaded = loadPrivate();
    if (loaded) {
      loadedPrivate = std::move(loaded).value();
    } else {
      log::line("[keys] cannot load the private key: " + loaded.error().text);
    }
  }
  // The ECDH pair is read if either of its files exists. Its failures are not logged, unlike those
  // of the RSA files.
  if (!fileMissing(ownPath(dh::kPublicKeyFile)) || !fileMissing(ownPath(dh::kPrivateKeyFile))) {
    auto loaded = loadEcdhText();
    if (loaded) loadedEcdh = std::move(loaded).value();
  }

  // The lock is taken only after all file reads, so readers never wait on disk access.
  std::lock_guard lock(mutex_);
  if (loadedPublic) {
    keys_.PublicKey = std::move(loadedPublic->key);
    keys_.PublicKeyString = std::move(loadedPublic->text);
    keys_.PublicKeyChecksum = std::move(loadedPublic->checksum);
  }
  if (loadedPrivate) keys_.PrivateKey = std::move(loadedPrivate);
  if (loadedEcdh) keys_.ECDHPubKeyString = std::move(*loadedEcdh);
}

void KeyStore::GenerateRsaKeyPair() {
  std::string home = options_.homeDir;
  // Ensures a trailing slash for the log line: "/home/u" becomes "/home/u/".
  if (home.empty() || home.back() != '/') home += '/';
  log::line("GenerateRsaKeyPair HOME " + home);

  std::error_code error;
  // The ECDH generator gets an absolute prefix. If absolute() fails, the data path is used as
  // given.
  std::string prefix = std::filesystem::absolute(options_.dataDir, error).string();
  if (error) prefix = options_.dataDir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // The ECDH pair is attempted first, whatever then happens to the RSA pair.
  dh::GenerateECDHKeyPair(prefix);

  auto privateKey = generateRsaKey(kRsaBits);
  // On a generation or encoding failure no RSA file has been written yet, so the existing id_rsa
  // files stay as they were.
  if (!privateKey) {
    log::line("generatePrivateKey fn " + privateKey.error().text);
    return;
  }
  log::line("Private Key generated");

  auto publicText = rsaPublicKeyPem(privateKey.value().publicKey());
  if (!publicText) {
    log::line("generatePublicKey fn " + publicText.error().text);
    return;
  }
  log::line("Public key generated");

  auto privateText = rsaPrivateKeyPem(privateKey.value());
  const std::string privatePath = ownPath(kPrivateKeyFile);
  const std::string publicPath = ownPath(kPublicKeyFile);
  // tighten makes an existing id_rsa take exactly 0600 as well, not only a new file.
  Status savedPrivate = privateText
                            ? keyfile::write(privatePath, privateText.value(), kKeyFileMode, true)
                            : Status{privateText.error()};
  // The private PEM text is wiped whether or not the write succeeded.
  if (privateText) wipe(privateText.value());
  if (savedPrivate) {
    log::line("Key saved to: " + privatePath);
  } else {
    log::line("writeKeyToFile privateKeyBytes fn " + savedPrivate.error().text);
  }
  // The public file is written even if the private write failed. The fields are reloaded only when
  // both writes succeeded.
  Status savedPublic = keyfile::write(publicPath, publicText.value(), kKeyFileMode);
  if (savedPublic) {
    log::line("Key saved to: " + publicPath);
  } else {
    log::line("writeKeyToFile publicKeyBytes fn " + savedPublic.error().text);
  }
  // The new pair is in use at once: the ID the user hands out and the key that opens what
  // contacts send from now on must be the registered ones, not those of the last start.
  if (savedPrivate && savedPublic) LoadOwnKeys();
}

Result<std::string> KeyStore::ReadRsaPubKeyToString() const {
  // The text goes to the server as the user's key, so it must at least be one.
  auto loaded = loadPublic();
  if (!loaded) return loaded.error();
  return std::move(loaded).value().text;
}

Result<std::string> KeyStore::ReadECDHKeys() {
  auto text = loadEcdhText();
  if (!text) return text.error();
  std::lock_guard lock(mutex_);
  keys_.ECDHPubKeyString = text.value();
  return text;
}

Result<bool> KeyStore::SavePublicKey(const std::string& userName, const std::string& key,
                                     const std::string& userId) const {
  if (Status name = checkUserName(userName); !name) return name.error();
  // Both files are written as given. The key text is not parsed here.
  const std::string base = keysDir() + "/" + userName;
  if (Status saved = keyfile::write(base + ".pub", key, kKeyFileMode); !saved) {
    return saved.error();
  }
  // A failure here leaves the .pub file already written.
  if (Status saved = keyfile::write(base + ".id", userId, kKeyFileMode); !saved) {
    return saved.error();
  }
  return true;
}

Result<bool> KeyStore::SaveEcdsaPublicKey(const std::string& userName,
                                          const std::string& key) const {
  if (Status name = checkUserName(userName); !name) return name.error();
  if (Status saved = keyfile::write(keysDir() + "/" + userName + ".pub.ecdsa", key, kKeyFileMode);
      !saved) {
    return saved.error();
  }
  return true;
}

Result<std::map<std::string, std::string>> KeyStore::GetConnectedWithUsers() const {
  const std::string folder = keysDir();
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    // A keys folder that does not exist yet means no contacts, not an error.
    if (error == std::errc::no_such_file_or_directory) return std::map<std::string, std::string>{};
    const std::string text = "GetConnectedWithUsers cannot list " + folder + ": " + error.message();
    log::line(text);
    return Error{text};
  }
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (name.size() >= kContactKeySuffix.size() &&
        name.compare(name.size() - kContactKeySuffix.size(), kContactKeySuffix.size(),
                     kContactKeySuffix) == 0) {
      names.push_back(std::move(name));
    }
  }
  // Visited in the lexical order of their paths; a later duplicate name replaces an earlier.
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> users;
  for (const std::string& file : names) {
    // The user is the text before the first ".pub". "alice.pub" gives "alice", and "a.pub.pub"
    // gives "a" as well.
    std::string user = file.substr(0, file.find(kContactKeySuffix));
    // Only names that could have been saved: "..pub" must not yield the user ".".
    if (!paths::isSafeElement(user)) continue;
    auto id = keyfile::read(folder + "/" + user + ".id");
    // A missing or unreadable .id file still lists the user, with an empty ID.
    users[user] = id ? withoutLineFeeds(std::move(id).value()) : std::string();
  }
  return users;
}

Result<RsaPublicKeyWithText> KeyStore::ReadRsaPubKey() {
  auto loaded = loadPublic();
  if (!loaded) return loaded.error();
  // The result takes copies before the fields take the moved originals. A copied key shares its
  // EVP_PKEY.
  RsaPublicKeyWithText result{loaded.value().key, loaded.value().text};
  std::lock_guard lock(mutex_);
  keys_.PublicKey = std::move(loaded.value().key);
  keys_.PublicKeyString = std::move(loaded.value().text);
  keys_.PublicKeyChecksum = std::move(loaded.value().checksum);
  return result;
}

Result<RsaPrivateKey> KeyStore::ReadRsaPrivKey() {
  auto loaded = loadPrivate();
  if (!loaded) return loaded.error();
  std::lock_guard lock(mutex_);
  // The field and the returned value share one EVP_PKEY.
  keys_.PrivateKey = loaded.value();
  return loaded;
}

Result<RsaPublicKey> KeyStore::ReadRsaPubKeyForUser(const std::string& userName) const {
  if (Status name = checkUserName(userName); !name) return name.error();
  // The contact's key is parsed before it is returned, so a damaged file is reported with its
  // path.
  const std::string path = keysDir() + "/" + userName + ".pub";
  auto text = keyfile::read(path);
  if (!text) return text.error();
  auto key = parseRsaPublicKeyPem(text.value());
  if (!key) return Error{path + ": " + key.error().text};
  return key;
}

Result<RsaPrivateKey> KeyStore::ReadRsaPrivKeyForUser(const std::string& userName) const {
  if (Status name = checkUserName(userName); !name) return name.error();
  // A bad name is reported as such before the fixed refusal.
  return Error{"ReadRsaPrivKeyForUser: the private key of another user is never held"};
}

}  // namespace velto::keys
