/*
 * Makes, stores and reloads the user's P-521 key pair. Generation encodes the public half as PKIX
 * and the private half as PKCS #8, wraps each in PEM and writes the two files, public first.
 * Reading takes each file's text, decodes its first PEM block and parses the DER with der::parse.
 * Every string or byte buffer holding private key material is cleansed with OPENSSL_cleanse as
 * soon as it is no longer needed, on failure paths as well.
 */
#include "internal/dh/dh.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "internal/dh/der.h"
#include "internal/dh/key_file.h"
#include "internal/dh/pem.h"
#include "support/log.h"

namespace velto::dh {
namespace {

constexpr mode_t kPublicFileMode = 0666;
// Narrower than the public file: this one holds the private key.
constexpr mode_t kPrivateFileMode = 0600;

// Wipes key material from memory before the buffer is released.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}
void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

keyfile::Fd createFile(const std::string& path, mode_t mode) {
  // O_TRUNC replaces any earlier content; `mode` applies only when the file is created, and then
  // less the umask.
  return keyfile::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
}

}  // namespace

void GenerateECDHKeyPair(const std::string& prefix) {
  ossl::Pkey key = ossl::adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) {
    log::line("[ECDSA] Error generating key pair: " + ossl::takeError("key generation failed"));
    return;
  }
  auto publicDer = der::encode(key.get(), der::Shape::Pkix);
  auto privateDer = der::encode(key.get(), der::Shape::Pkcs8);
  if (!publicDer || !privateDer) {
    // When both encodings failed, the public one's error is the one logged.
    log::line("[ECDSA] Error encoding key pair: " +
              (publicDer ? privateDer.error().text : publicDer.error().text));
    // Only the public encoding failed here, so the private DER still holds the key and must be
    // wiped.
    if (privateDer) wipe(privateDer.value());
    return;
  }
  const std::string publicBlock = pem::encode("PUBLIC KEY", publicDer.value());
  std::string privateBlock = pem::encode("EC PRIVATE KEY", privateDer.value());
  wipe(privateDer.value());

  const std::string publicPath = prefix + kPublicKeyFile;
  const std::string privatePath = prefix + kPrivateKeyFile;
  keyfile::Fd publicFile = createFile(publicPath, kPublicFileMode);
  if (publicFile.get() < 0) {
    log::line("[ECDSA] Error creating public key file: " + keyfile::osError("open", publicPath));
    wipe(privateBlock);
    return;
  }
  keyfile::Fd privateFile = createFile(privatePath, kPrivateFileMode);
  if (privateFile.get() < 0) {
    log::line("[ECDSA] Error creating private key file: " + keyfile::osError("open", privatePath));
    wipe(privateBlock);
    return;  // the public file is closed on return and stays empty
  }
  // An already existing private file keeps its old permissions through open, so they are narrowed
  // to 0600 before any private byte is written.
  if (::fchmod(privateFile.get(), kPrivateFileMode) != 0) {
    log::line("[ECDSA] Error creating private key file: " + keyfile::osError("chmod", privatePath));
    wipe(privateBlock);
    return;
  }
  // A failed public write is logged but does not stop the private file from being written.
  if (!keyfile::writeAll(publicFile.get(), publicBlock.data(), publicBlock.size()) ||
      !publicFile.close()) {
    log::line("[ECDSA] Error writing public key file: " + keyfile::osError("write", publicPath));
  }
  if (!keyfile::writeAll(privateFile.get(), privateBlock.data(), privateBlock.size()) ||
      !privateFile.close()) {
    log::line("[ECDSA] Error writing private key file: " + keyfile::osError("write", privatePath));
  }
  wipe(privateBlock);
}

Result<KeyPair> ReadECDHKeyPair(const std::string& publicKeyPath,
                                const std::string& privateKeyPath) {
  auto fail = [](const std::string& printed, const std::string& returned,
                 const std::string& cause) -> Result<KeyPair> {
    log::out(printed + " " + cause);
    return Error{returned + " " + cause};
  };

  // The public text is not wiped on any path; only the private text is treated as secret.
  auto publicText = keyfile::read(publicKeyPath);
  if (!publicText) {
    return fail("[ECDSA] Error reading public key file:", "[ECDSA] Error reading public key file:",
                publicText.error().text);
  }
  auto privateText = keyfile::read(privateKeyPath);
  if (!privateText) {
    return fail("[ECDSA] Error reading private key file:",
                "[ECDSA] Error reading private key file:", privateText.error().text);
  }

  auto publicBlock = pem::decodeFirst(publicText.value());
  auto publicKey = publicBlock ? der::parse(publicBlock.value().der, der::Shape::Pkix)
                               : Result<ossl::Pkey>(publicBlock.error());
  if (!publicKey) {
    // The private file was already read, so its text is wiped before this early return.
    wipe(privateText.value());
    return fail("Error pub key x509.ParsePKCS1PublicKey:",
                "[ECDSA] Error public key x509.ParsePKCS1PublicKey:", publicKey.error().text);
  }

  auto privateBlock = pem::decodeFirst(privateText.value());
  // Wiped right after PEM decoding; from here the key lives only in the decoded DER.
  wipe(privateText.value());
  auto privateKey = privateBlock ? der::parse(privateBlock.value().der, der::Shape::Pkcs8)
                                 : Result<ossl::Pkey>(privateBlock.error());
  // The DER copy is wiped whether or not parsing succeeded.
  if (privateBlock) wipe(privateBlock.value().der);
  if (!privateKey) {
    return fail("Error priv key x509.ParseECPrivateKey:",
                "[ECDSA] Error private key x509.ParsePKCS8PrivateKey:", privateKey.error().text);
  }
  return KeyPair{std::move(publicKey).value(), std::move(privateKey).value()};
}

Result<std::string> PublicKeyToString(EVP_PKEY* key) {
  // Null and non-EC keys are refused before any encoding is tried.
  if (!key || !EVP_PKEY_is_a(key, "EC")) return Error{"not an elliptic-curve public key"};
  auto der = der::encode(key, der::Shape::Pkix);
  if (!der) return der.error();
  return pem::encode("PUBLIC KEY", der.value());
}

}  // namespace velto::dh
