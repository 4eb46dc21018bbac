// The ECDH key files: generated, read back and checked against the openssl command line.

#include "internal/dh/dh.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/dh/pem.h"
#include "support/temp_dir.h"
#include "unit/keys/referee.h"

namespace velto::dh {
namespace {

using testing::CapturedLogs;
using testing::modeOf;
using testing::quote;
using testing::Umask;

class DhTest : public ::testing::Test {
 protected:
  std::string prefix() const { return dir.str() + "/"; }
  std::string publicPath() const { return dir.str() + "/ecdh_pub.pem"; }
  std::string privatePath() const { return dir.str() + "/ecdh_priv.pem"; }

  void generate() {
    CapturedLogs logs;
    GenerateECDHKeyPair(prefix());
    EXPECT_EQ(logs.err(), "");
  }

  testing::TempDir dir;
};

TEST_F(DhTest, GeneratedFilesHoldTheBlockTypesAndFormsOfTheFormat) {
  generate();
  const std::string publicText = testing::readFile(publicPath());
  const std::string privateText = testing::readFile(privatePath());
  EXPECT_EQ(publicText.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(privateText.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);

  // Both re-encode byte for byte as PEM of 64-character lines.
  auto publicBlock = pem::decodeFirst(publicText);
  auto privateBlock = pem::decodeFirst(privateText);
  ASSERT_TRUE(publicBlock.isOk() && privateBlock.isOk());
  EXPECT_EQ(pem::encode("PUBLIC KEY", publicBlock.value().der), publicText);
  EXPECT_EQ(pem::encode("EC PRIVATE KEY", privateBlock.value().der), privateText);

  // SubjectPublicKeyInfo of a P-521 point, uncompressed: 133 bytes starting with 04 at the
  // end of the structure.
  const auto& spki = publicBlock.value().der;
  ASSERT_EQ(spki.size(), 158u);
  EXPECT_EQ(spki[spki.size() - 133], 0x04);
}

TEST_F(DhTest, OpensslReadsTheGeneratedPairAsOneP521Key) {
  VELTO_REQUIRE_TOOL("openssl");
  generate();
  const std::string text =
      VELTO_REFEREE("openssl pkey -pubin -in " + quote(publicPath()) + " -noout -text");
  EXPECT_NE(text.find("NIST CURVE: P-521"), std::string::npos) << text;

  // The private file is PKCS #8 under a block type that openssl reserves for SEC 1, so its
  // DER is taken out of the block and handed over as DER.
  const std::string der = dir.str() + "/priv.der";
  auto block = pem::decodeFirst(testing::readFile(privatePath()));
  ASSERT_TRUE(block.isOk());
  testing::writeFile(der, std::string(block.value().der.begin(), block.value().der.end()));
  const std::string structure = VELTO_REFEREE("openssl asn1parse -inform DER -in " + quote(der));
  // PrivateKeyInfo: version 0, then the algorithm (id-ecPublicKey on secp521r1), then the
  // private key as an OCTET STRING.
  EXPECT_NE(structure.find("INTEGER           :00"), std::string::npos) << structure;
  EXPECT_NE(structure.find("OBJECT            :id-ecPublicKey"), std::string::npos) << structure;
  EXPECT_NE(structure.find("OBJECT            :secp521r1"), std::string::npos) << structure;
  EXPECT_NE(structure.find("OCTET STRING"), std::string::npos) << structure;

  // The public key openssl derives from the private file is the public file, byte for byte;
  // so is openssl's own uncompressed encoding of the public file.
  EXPECT_EQ(VELTO_REFEREE("openssl pkey -inform DER -in " + quote(der) + " -pubout"),
            testing::readFile(publicPath()));
  EXPECT_EQ(VELTO_REFEREE("openssl ec -pubin -in " + quote(publicPath()) +
                          " -pubout -conv_form uncompressed"),
            testing::readFile(publicPath()));
}

TEST_F(DhTest, FileModesArePublicWideAndPrivateOwnerOnly) {
  Umask mask(0);
  // An older private file with wide permissions must not keep them.
  testing::writeFile(privatePath(), "old");
  ::chmod(privatePath().c_str(), 0644);
  generate();
  EXPECT_EQ(modeOf(publicPath()), 0666u);
  EXPECT_EQ(modeOf(privatePath()), 0600u);
  {
    Umask usual(022);
    std::filesystem::remove(publicPath());
    generate();
    EXPECT_EQ(modeOf(publicPath()), 0644u);
  }
}

TEST_F(DhTest, EachGenerationReplacesThePairCompletely) {
  generate();
  const std::string first = testing::readFile(publicPath());
  // A longer old file must not leave a tail behind.
  testing::writeFile(privatePath(), std::string(5000, 'x'));
  generate();
  EXPECT_NE(testing::readFile(publicPath()), first);
  auto pair = ReadECDHKeyPair(publicPath(), privatePath());
  ASSERT_TRUE(pair.isOk()) << pair.error().text;
  EXPECT_EQ(EVP_PKEY_eq(pair.value().publicKey.get(), pair.value().privateKey.get()), 1);
}

TEST_F(DhTest, CreationFailuresAreLoggedAndStopTheStep) {
  {
    CapturedLogs logs;
    GenerateECDHKeyPair(dir.str() + "/missing/");
    EXPECT_NE(logs.err().find("[ECDSA] Error creating public key file: open " + dir.str() +
                              "/missing/ecdh_pub.pem: No such file or directory"),
              std::string::npos)
        << logs.err();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  // The private file cannot be created: the public one is left empty.
  std::filesystem::create_directory(privatePath());
  CapturedLogs logs;
  GenerateECDHKeyPair(prefix());
  EXPECT_NE(logs.err().find("[ECDSA] Error creating private key file: open " + privatePath()),
            std::string::npos)
      << logs.err();
  EXPECT_EQ(testing::readFile(publicPath()), "");
}

TEST_F(DhTest, ReadingTakesThePrivateBlockWhateverItsType) {
  generate();
  std::string text = testing::readFile(privatePath());
  for (const char* type : {"PRIVATE KEY", "SOMETHING ELSE"}) {
    auto block = pem::decodeFirst(text);
    testing::writeFile(privatePath(), pem::encode(type, block.value().der));
    auto pair = ReadECDHKeyPair(publicPath(), privatePath());
    ASSERT_TRUE(pair.isOk()) << type << ": " << pair.error().text;
    EXPECT_TRUE(EVP_PKEY_is_a(pair.value().privateKey.get(), "EC"));
  }
}

TEST_F(DhTest, ReadsAPairThatOpensslMade) {
  VELTO_REQUIRE_TOOL("openssl");
  VELTO_REFEREE("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " +
                quote(privatePath()) + " && openssl pkey -in " + quote(privatePath()) +
                " -pubout -out " + quote(publicPath()));
  auto pair = ReadECDHKeyPair(publicPath(), privatePath());
  ASSERT_TRUE(pair.isOk()) << pair.error().text;
  auto text = PublicKeyToString(pair.value().publicKey.get());
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text.value(), testing::readFile(publicPath()));
}

TEST_F(DhTest, EachFailingReadStepPrintsItsLineAndReturnsItsError) {
  generate();
  const std::string goodPublic = testing::readFile(publicPath());
  const std::string goodPrivate = testing::readFile(privatePath());
  // A SEC 1 key, which is what this block type holds elsewhere, is not PKCS #8.
  std::string sec1Private;
  if (testing::haveTool("openssl")) {
    sec1Private = testing::run("openssl ecparam -name secp521r1 -genkey -noout 2>/dev/null").output;
  }
  struct Case {
    const char* name;
    std::string publicText;  // empty: no file
    std::string privateText;
    std::string printed;
    std::string returned;
  } cases[] = {
      {"public file missing", "", goodPrivate, "[ECDSA] Error reading public key file: open ",
       "[ECDSA] Error reading public key file: open "},
      {"private file missing", goodPublic, "", "[ECDSA] Error reading private key file: open ",
       "[ECDSA] Error reading private key file: open "},
      {"public file without a block", "no key here\n", goodPrivate,
       "Error pub key x509.ParsePKCS1PublicKey: no PEM block found",
       "[ECDSA] Error public key x509.ParsePKCS1PublicKey: no PEM block found"},
      {"public file holding the private key", goodPrivate, goodPrivate,
       "Error pub key x509.ParsePKCS1PublicKey: not a PKIX public key",
       "[ECDSA] Error public key x509.ParsePKCS1PublicKey: not a PKIX public key"},
      {"private file holding the public key", goodPublic, goodPublic,
       "Error priv key x509.ParseECPrivateKey: not a PKCS #8 private key",
       "[ECDSA] Error private key x509.ParsePKCS8PrivateKey: not a PKCS #8 private key"},
      {"private file in SEC 1 form", goodPublic, sec1Private,
       "Error priv key x509.ParseECPrivateKey: not a PKCS #8 private key",
       "[ECDSA] Error private key x509.ParsePKCS8PrivateKey: not a PKCS #8 private key"},
  };
  for (const Case& c : cases) {
    if (c.privateText.empty() && std::string(c.name) == "private file in SEC 1 form") continue;
    std::filesystem::remove(publicPath());
    std::filesystem::remove(privatePath());
    if (!c.publicText.empty()) testing::writeFile(publicPath(), c.publicText);
    if (!c.privateText.empty()) testing::writeFile(privatePath(), c.privateText);
    CapturedLogs logs;
    auto pair = ReadECDHKeyPair(publicPath(), privatePath());
    ASSERT_FALSE(pair.isOk()) << c.name;
    EXPECT_EQ(pair.error().text.rfind(c.returned, 0), 0u) << c.name << ": " << pair.error().text;
    EXPECT_EQ(logs.out().rfind(c.printed, 0), 0u) << c.name << ": " << logs.out();
    EXPECT_EQ(std::count(logs.out().begin(), logs.out().end(), '\n'), 1) << c.name;
  }
}

TEST(PublicKeyToString, RefusesAKeyThatIsNotOnACurve) {
  ossl::Pkey rsa = ossl::adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
  auto text = PublicKeyToString(rsa.get());
  ASSERT_FALSE(text.isOk());
  EXPECT_EQ(text.error().text, "not an elliptic-curve public key");
  EXPECT_FALSE(PublicKeyToString(nullptr).isOk());
}

}  // namespace
}  // namespace velto::dh
