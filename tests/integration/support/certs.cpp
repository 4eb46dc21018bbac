/*
 * Builds certificates in memory with OpenSSL: a TestCa makes a self-signed EC P-256 CA once, and
 * issue signs a new leaf with it for each CertSpec, returning certificate and key as PEM. The CA's
 * key and certificate sit in Keys and are freed with the TestCa; issue frees its own objects after
 * encoding them. pinsFromOpensslCli computes pins through the openssl command line and sha256sum
 * instead, apart from the in-process code, with runCommand as its shell runner.
 */
#include "certs.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velto::testing {
namespace {

// Each checked OpenSSL failure becomes a runtime_error that names the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate fixture: ") + what);
}

EVP_PKEY* makeKey(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  check(key != nullptr, "key generation");
  return key;
}

// The PEM text is copied out before BIO_free, since data points into the BIO's own buffer.
std::string toPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// Unencrypted PKCS #8: no cipher and no password.
std::string keyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are both set so that values such as hash and keyid:always can be computed;
  // for the CA both are the CA itself.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer,
                      long notBefore, long notAfter) {
  X509* certificate = X509_new();
  // X.509 version numbers count from zero, so 2 means v3, the version that carries extensions.
  X509_set_version(certificate, 2);
  std::array<unsigned char, 16> serial{};
  RAND_bytes(serial.data(), static_cast<int>(serial.size()));
  // Clearing the top bit keeps the 16-byte random serial a positive integer.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Offsets are seconds from now; a negative notBefore backdates the certificate.
  X509_gmtime_adj(X509_getm_notBefore(certificate), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(certificate), notAfter);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself as issuer, making it self-signed.
  X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(certificate, subjectKey);
  return certificate;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Keys() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = makeKey(KeyKind::EcP256);
  // Valid from one day ago to 30 days ahead.
  keys_->certificate = makeCertificate(name, keys_->key, nullptr, -86400, 30L * 86400);
  addExtension(keys_->certificate, keys_->certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(keys_->certificate, keys_->certificate, NID_key_usage,
               "critical,keyCertSign,cRLSign");
  // Each leaf's authority key identifier, added with keyid:always, refers to this identifier.
  addExtension(keys_->certificate, keys_->certificate, NID_subject_key_identifier, "hash");
  check(X509_sign(keys_->certificate, keys_->key, EVP_sha256()) > 0, "CA signature");
  certificatePem_ = toPem(keys_->certificate);
}

TestCa::~TestCa() = default;

Issued TestCa::issue(const CertSpec& spec) const {
  EVP_PKEY* key = makeKey(spec.key);
  X509* certificate = makeCertificate(spec.commonName, key, keys_->certificate,
                                      spec.notBeforeOffset, spec.notAfterOffset);
  addExtension(certificate, keys_->certificate, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate, keys_->certificate, NID_key_usage,
               spec.key == KeyKind::EcP256 ? "critical,digitalSignature"
                                           : "critical,digitalSignature,keyEncipherment");
  addExtension(certificate, keys_->certificate, NID_ext_key_usage,
               spec.clientAuth ? "clientAuth" : "serverAuth");
  addExtension(certificate, keys_->certificate, NID_authority_key_identifier, "keyid:always");
  std::string names;
  for (const auto& dns : spec.dnsNames) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : spec.ipAddresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  if (!names.empty()) addExtension(certificate, keys_->certificate, NID_subject_alt_name, names);
  // Signed with the CA's key, not the leaf's.
  check(X509_sign(certificate, keys_->key, EVP_sha256()) > 0, "leaf signature");
  Issued issued{toPem(certificate), keyToPem(key)};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return issued;
}

std::string runCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string output;
  std::array<char, 4096> buffer{};
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), got);
  // A non-zero exit status throws even when output was read.
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command);
  return output;
}

Pins pinsFromOpensslCli(const std::string& certificatePem) {
  TempDir dir;
  const auto path = dir.path() / "leaf.pem";
  writeFile(path, certificatePem);
  // Single quotes keep a path with spaces as one shell word.
  const std::string file = "'" + path.string() + "'";
  // sha256sum prints the hex digest, a space and a file name, so the text before the first space
  // is the digest.
  const auto firstWord = [](const std::string& text) { return text.substr(0, text.find(' ')); };
  Pins pins;
  pins.fingerprint =
      firstWord(runCommand("openssl x509 -in " + file + " -outform DER | sha256sum"));
  pins.publicKey = firstWord(runCommand("openssl x509 -in " + file +
                                        " -noout -pubkey | openssl pkey -pubin -outform DER | "
                                        "sha256sum"));
  return pins;
}

}  // namespace velto::testing
