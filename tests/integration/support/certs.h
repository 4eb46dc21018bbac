#pragma once

// Certificates made at test time: a small CA and leaf certificates with the properties a
// test needs (key type, names, validity, purpose).

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velto::testing {

enum class KeyKind { EcP256, Rsa2048 };

struct CertSpec {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses;  // "127.0.0.1", "::1"
  KeyKind key = KeyKind::EcP256;
  long notBeforeOffset = -3600;  // seconds from now
  long notAfterOffset = 86400;   // seconds from now
  bool clientAuth = false;       // a client certificate instead of a server one
};

struct Issued {
  std::string certificatePem;
  std::string keyPem;  // PKCS #8
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Velto Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificatePem() const { return certificatePem_; }
  Issued issue(const CertSpec& spec) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificatePem_;
};

// The two pins of a certificate as the openssl command line computes them: SHA-256 of the
// DER certificate and of its DER public key, lower-case hex.
struct Pins {
  std::string fingerprint;
  std::string publicKey;
};
Pins pinsFromOpensslCli(const std::string& certificatePem);

// Runs a shell command; returns its standard output, or throws when it fails.
std::string runCommand(const std::string& command);

}  // namespace velto::testing
