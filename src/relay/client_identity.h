#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/result.h"

namespace velto::relay {

// Where the relay's client certificate (PEM, the leaf first, then any intermediates) and its
// private key (PKCS #8 PEM) are kept.
struct ClientIdentityFiles {
  std::string certificatePath;
  std::string keyPath;
};

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct ClientIdentity {
  X509Ptr certificate;
  std::vector<X509Ptr> chain;  // intermediates, in file order
  EvpPkeyPtr key;
};

// Loads the client identity. Neither file present: no identity (nullopt), the relay then
// offers no certificate. Refused with an error naming the file: only one of the two present,
// a file that cannot be read, a key file that other users may read or write (it must be
// owner-only), text that holds no certificate or no unencrypted private key, and a key that
// does not belong to the certificate.
Result<std::optional<ClientIdentity>> loadClientIdentity(const ClientIdentityFiles& files);

}  // namespace velto::relay
