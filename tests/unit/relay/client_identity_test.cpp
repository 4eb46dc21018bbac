/*
 * Tests how a client certificate and key pair is loaded for the relay's outgoing TLS, and how the
 * TLS client context accepts extra trust anchors. The fixture issues one client-auth leaf from a
 * test CA into memory and only points the two file paths into a temporary directory. Each test
 * then writes whichever files it needs, so nothing exists on disk until a test creates it.
 * loadClientIdentity returns one of three things: an error, an empty optional when neither file
 * exists, or the loaded identity.
 */
#include "relay/client_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "certs.h"
#include "relay/tls_client.h"
#include "support/temp_dir.h"

namespace velto::relay {
namespace {

namespace fs = std::filesystem;
using velto::testing::writeFile;

class ClientIdentityTest : public ::testing::Test {
 protected:
  // The leaf has no DNS names and is marked for client authentication; the paths are fixed here
  // but both files stay absent.
  ClientIdentityTest() {
    velto::testing::CertSpec spec;
    spec.commonName = "relay client";
    spec.dnsNames = {};
    spec.clientAuth = true;
    issued = ca.issue(spec);
    files = {(dir.path() / "client.crt").string(), (dir.path() / "client.key").string()};
  }

  // Writes the key and then sets its mode, by default owner read and write, because the loader
  // checks the key file's permissions.
  void writeKey(const std::string& pem,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    writeFile(files.keyPath, pem);
    fs::permissions(files.keyPath, perms);
  }

  velto::testing::TempDir dir;
  velto::testing::TestCa ca;
  velto::testing::Issued issued;
  ClientIdentityFiles files;
};

// Absence of both files is not an error: it means connecting without a client certificate.
TEST_F(ClientIdentityTest, NeitherFileMeansNoClientCertificate) {
  auto loaded = loadClientIdentity(files);
  ASSERT_TRUE(loaded.isOk()) << loaded.error().text;
  EXPECT_FALSE(loaded.value().has_value());
}

TEST_F(ClientIdentityTest, MatchingPairWithOwnerOnlyKeyLoads) {
  // The certificate file holds two certificates, the leaf followed by the CA, yet the expected
  // chain size is 1, so chain does not hold both.
  writeFile(files.certificatePath, issued.certificatePem + ca.certificatePem());
  writeKey(issued.keyPem);
  auto loaded = loadClientIdentity(files);
  ASSERT_TRUE(loaded.isOk()) << loaded.error().text;
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(loaded.value()->chain.size(), 1u);
  // Read only by the owner is fine too.
  fs::permissions(files.keyPath, fs::perms::owner_read);
  EXPECT_TRUE(loadClientIdentity(files).isOk());
}

TEST_F(ClientIdentityTest, UnusableIdentitiesAreRefusedWithTheReason) {
  // Key of a separately issued certificate, used for the mismatched-pair case.
  const auto otherKey = ca.issue({}).keyPem;
  struct Case {
    const char* name;
    std::string certificate;  // empty: no file
    std::string key;          // empty: no file
    fs::perms keyPerms;
    const char* error;
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  // An empty certificate or key text means that file is not written. Any permission bit beyond the
  // owner's, whether group read or others write, is refused, and the message names the remedy.
  // Errors are matched as substrings of the message.
  for (const Case& c : {
           Case{"key only", "", issued.keyPem, owner, "has no certificate file"},
           Case{"certificate only", issued.certificatePem, "", owner, "has no key file"},
           Case{"group may read", issued.certificatePem, issued.keyPem,
                owner | fs::perms::group_read, "chmod 600"},
           Case{"others may write", issued.certificatePem, issued.keyPem,
                owner | fs::perms::others_write, "chmod 600"},
           Case{"key of another certificate", issued.certificatePem, otherKey, owner,
                "does not belong to the certificate"},
           Case{"no certificate in the file", "not a certificate", issued.keyPem, owner,
                "holds no PEM certificate"},
           Case{"no key in the file", issued.certificatePem, "not a key", owner,
                "holds no unencrypted PEM private key"},
           Case{"certificate as key", issued.certificatePem, issued.certificatePem, owner,
                "holds no unencrypted PEM private key"},
       }) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case are removed first so cases cannot affect each other;
    // removing an absent file just returns false.
    fs::remove(files.certificatePath);
    fs::remove(files.keyPath);
    if (!c.certificate.empty()) writeFile(files.certificatePath, c.certificate);
    if (!c.key.empty()) writeKey(c.key, c.keyPerms);
    auto loaded = loadClientIdentity(files);
    ASSERT_FALSE(loaded.isOk());
    EXPECT_NE(loaded.error().text.find(c.error), std::string::npos) << loaded.error().text;
  }
}

TEST_F(ClientIdentityTest, EncryptedKeyIsRefusedWithoutAskingForAPassPhrase) {
  writeFile(files.certificatePath, issued.certificatePem);
  writeKey(issued.keyPem);
  const std::string encrypted = (dir.path() / "encrypted.key").string();
  // The openssl command converts the plain key into an encrypted PKCS#8 file; the loader must
  // refuse that file without prompting for a pass phrase.
  velto::testing::runCommand("openssl pkcs8 -topk8 -in '" + files.keyPath + "' -out '" + encrypted +
                             "' -passout pass:secret 2>/dev/null");
  // Owner read only, so the permission check passes and the refusal can come only from the
  // encryption.
  fs::permissions(encrypted, fs::perms::owner_read);
  auto loaded = loadClientIdentity({files.certificatePath, encrypted});
  ASSERT_FALSE(loaded.isOk());
  EXPECT_NE(loaded.error().text.find("no unencrypted PEM private key"), std::string::npos);
}

// Empty and whitespace-only anchor texts are accepted as no anchors. A PEM block with an invalid
// body and plain text are both refused. The same CA written twice is accepted, so duplicate
// anchors are not an error.
TEST(TlsClientContext, RefusesExtraAnchorsThatAreNoCertificates) {
  EXPECT_TRUE(makeTlsClientContext({}).isOk());
  EXPECT_TRUE(makeTlsClientContext({" \n", std::nullopt}).isOk());
  auto refused = makeTlsClientContext(
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", std::nullopt});
  ASSERT_FALSE(refused.isOk());
  EXPECT_NE(refused.error().text.find("extra trust anchors"), std::string::npos);
  EXPECT_FALSE(makeTlsClientContext({"just text", std::nullopt}).isOk());
  velto::testing::TestCa ca;
  EXPECT_TRUE(
      makeTlsClientContext({ca.certificatePem() + ca.certificatePem(), std::nullopt}).isOk());
}

}  // namespace
}  // namespace velto::relay
