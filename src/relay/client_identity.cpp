/*
 * Loads the relay's client certificate and private key from PEM files into owned OpenSSL objects.
 * loadClientIdentity first checks both paths with stat, so absence, a half-present pair and a key
 * open to other users are settled before anything is read. It then reads each file whole, parses
 * it from a memory BIO and finally checks that the key matches the leaf. Any error ends the load
 * early, and the unique_ptr owners free whatever was already parsed.
 */
#include "relay/client_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "relay/openssl_error.h"

namespace velto::relay {
namespace {

// Deleter that frees a memory BIO on every return path.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Never prompt on a terminal for a pass phrase: an encrypted key is simply refused.
int noPassphrase(char*, int, int, void*) { return -1; }

// Binary mode hands the PEM text to OpenSSL byte for byte.
Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path + ": " + std::strerror(errno)};
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The BIO reads straight from text's buffer, so text must outlive it; each caller keeps it in
// scope for the whole block.
std::unique_ptr<BIO, BioFree> memoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

Result<std::optional<ClientIdentity>> loadClientIdentity(const ClientIdentityFiles& files) {
  struct stat certificateInfo {};
  struct stat keyInfo {};
  // errno is saved right after each stat because the next call may overwrite it.
  const bool haveCertificate = ::stat(files.certificatePath.c_str(), &certificateInfo) == 0;
  const int certificateErrno = errno;
  const bool haveKey = ::stat(files.keyPath.c_str(), &keyInfo) == 0;
  const int keyErrno = errno;
  // Only ENOENT counts as absent; any other stat failure, such as a permission error, is reported.
  if (!haveCertificate && certificateErrno != ENOENT) {
    return Error{"cannot read the relay's client certificate " + files.certificatePath + ": " +
                 std::strerror(certificateErrno)};
  }
  if (!haveKey && keyErrno != ENOENT) {
    return Error{"cannot read the relay's client key " + files.keyPath + ": " +
                 std::strerror(keyErrno)};
  }
  // Both files absent is the normal case of no client certificate, not an error.
  if (!haveCertificate && !haveKey) return std::optional<ClientIdentity>{};
  if (!haveKey) {
    return Error{"the relay's client certificate " + files.certificatePath + " has no key file " +
                 files.keyPath};
  }
  if (!haveCertificate) {
    return Error{"the relay's client key " + files.keyPath + " has no certificate file " +
                 files.certificatePath};
  }
  // Rejects a directory, device or other non-regular file at the key's path.
  if (!S_ISREG(keyInfo.st_mode)) {
    return Error{"the relay's client key " + files.keyPath + " is not a regular file"};
  }
  // Any group or other permission bit refuses the key. For example, mode 0640 has the group-read
  // bit set and fails, while 0600 and 0400 pass.
  if ((keyInfo.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error{"the relay's client key " + files.keyPath +
                 " may be read or written by other users; allow only its owner (chmod 600)"};
  }

  auto certificateText = readWhole(files.certificatePath);
  if (!certificateText) return certificateText.error();
  auto keyText = readWhole(files.keyPath);
  if (!keyText) return keyText.error();

  // The queue is emptied first so the checks below see only errors raised by this parse.
  ERR_clear_error();
  ClientIdentity identity;
  {
    auto bio = memoryBio(certificateText.value());
    identity.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!identity.certificate) {
      return Error{"the relay's client certificate " + files.certificatePath +
                   " holds no PEM certificate: " + lastOpenSslError()};
    }
    // Every further PEM certificate in the file becomes an intermediate, kept in file order. The
    // loop stops at the first read that fails.
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
      identity.chain.emplace_back(next);
    }
    // The loop ends on "no start line" at the end of the text; anything else is damage.
    const unsigned long code = ERR_peek_last_error();
    // Peeking leaves the entry in the queue, so lastOpenSslError can still report it.
    if (code != 0 && ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
      return Error{"the relay's client certificate " + files.certificatePath +
                   " is damaged: " + lastOpenSslError()};
    }
    // Drops the expected no-start-line entry so it does not show up in the key's error text.
    ERR_clear_error();
  }
  {
    auto bio = memoryBio(keyText.value());
    // Only the first private key in the file is used.
    identity.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!identity.key) {
      return Error{"the relay's client key " + files.keyPath +
                   " holds no unencrypted PEM private key: " + lastOpenSslError()};
    }
  }
  // The queue is emptied on a mismatch because this error text does not quote OpenSSL's reason.
  if (X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return Error{"the relay's client key " + files.keyPath +
                 " does not belong to the certificate " + files.certificatePath};
  }
  return std::optional<ClientIdentity>(std::move(identity));
}

}  // namespace velto::relay
