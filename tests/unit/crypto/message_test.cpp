// Message encryption against the openssl command line's RSA-OAEP.

#include "crypto/message.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/base64.h"
#include "support/temp_dir.h"
#include "unit/keys/referee.h"

namespace velto::crypto {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLogs;
using testing::quote;

// OAEP with SHA-256 for both the label hash and MGF1, and no label, is the only scheme
// DecryptMessage accepts in these tests.
constexpr const char* kOaepOptions =
    " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256";

// Both pairs are made by openssl: "own" is installed as the user's keys, "contact" is saved as
// the contact "carol", whose private key only the referee uses.
class MessageTest : public ::testing::Test {
 protected:
  // One home folder and key store are shared by the whole suite and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    home_ = new testing::TempDir;
    const fs::path data = home_->path() / "velto";
    fs::create_directories(data / "keys");
    store_ = new keys::KeyStore(keys::KeyStoreOptions{data.string(), home_->str()});
    const auto own = testing::opensslRsaKey("own");
    const auto carol = testing::opensslRsaKey("contact");
    // Without openssl keys the setup stops here, and SetUp then skips every test.
    if (own.publicPem.empty() || carol.publicPem.empty()) return;
    testing::writeFile(data / "id_rsa", own.privatePem);
    testing::writeFile(data / "id_rsa.pub", own.publicPem);
    // The key files have to be written before LoadOwnKeys reads them from the data folder.
    store_->LoadOwnKeys();
    (void)store_->SavePublicKey("carol", carol.publicPem, "3");
  }
  static void TearDownTestSuite() {
    delete store_;
    delete home_;
  }

  // This skips each test when the suite setup could not produce the keys.
  void SetUp() override { VELTO_REQUIRE_OPENSSL_KEYS(); }

  static const keys::KeyStore& store() { return *store_; }
  static fs::path data() { return home_->path() / "velto"; }

  testing::TempDir scratch;

 private:
  static testing::TempDir* home_;
  static keys::KeyStore* store_;
};

testing::TempDir* MessageTest::home_ = nullptr;
keys::KeyStore* MessageTest::store_ = nullptr;

std::string asText(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(MessageTest, OpensslDecryptsWhatIsEncryptedForAContact) {
  VELTO_REQUIRE_TOOL("openssl");
  // Multi-byte UTF-8 checks that the exact bytes survive, not only the ASCII.
  const std::string text = "Grüße, Carol: ключ 🔑";
  auto ciphertext = EncryptMessageWithPubKey(store(), text, "carol");
  ASSERT_TRUE(ciphertext.isOk()) << ciphertext.error().text;
  // A 512-byte ciphertext means a 4096-bit modulus; in Base64 that is 171 groups of four
  // characters, so 684.
  ASSERT_EQ(ciphertext.value().size(), 512u);
  EXPECT_EQ(base64::encode(ciphertext.value()).size(), 684u);
  const std::string file = scratch.str() + "/message.bin";
  testing::writeFile(file, asText(ciphertext.value()));
  // openssl has to decrypt with the same OAEP options and return the original text byte for byte.
  EXPECT_EQ(VELTO_REFEREE("openssl pkeyutl -decrypt -inkey " +
                          quote(testing::opensslRsaKey().privatePath) + kOaepOptions + " -in " +
                          quote(file)),
            text);
}

TEST_F(MessageTest, DecryptsWhatOpensslEncryptsForTheUser) {
  VELTO_REQUIRE_TOOL("openssl");
  // The PKIX public key is the form that openssl's -pubin option reads.
  const std::string pkix = testing::opensslRsaKey("own").pkixPath;
  const std::string plain = scratch.str() + "/plain.txt";
  const std::string sealed = scratch.str() + "/sealed.bin";
  testing::writeFile(plain, "from the referee");
  auto encryptWith = [&](const std::string& options) {
    VELTO_REFEREE("openssl pkeyutl -encrypt -pubin -inkey " + quote(pkix) + options + " -in " +
                  quote(plain) + " -out " + quote(sealed));
    const std::string bytes = testing::readFile(sealed);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };

  auto decrypted = DecryptMessage(store(), encryptWith(kOaepOptions));
  ASSERT_TRUE(decrypted.isOk()) << decrypted.error().text;
  EXPECT_EQ(decrypted.value(), "from the referee");

  // Any other hash for the mask, or a label, is a different scheme and must not decrypt.
  const std::vector<std::string> otherSchemes = {
      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1",
      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1",
      std::string(kOaepOptions) + " -pkeyopt rsa_oaep_label:6c6162656c",
      " -pkeyopt rsa_padding_mode:pkcs1"};
  for (const std::string& options : otherSchemes) {
    auto refused = DecryptMessage(store(), encryptWith(options));
    ASSERT_FALSE(refused.isOk()) << options;
    EXPECT_EQ(refused.error().text, "decryption error") << options;
  }
}

// For a 512-byte key, OAEP with SHA-256 fits at most 512 − 2·32 − 2 = 446 bytes. The limit counts
// bytes, so 148 three-byte characters plus two letters fit, while 200 three-byte characters (600
// bytes) do not.
TEST_F(MessageTest, TheRsaStepAloneLimitsTheLengthInBytes) {
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  } cases[] = {
      {"empty", "", true},
      {"446 bytes", std::string(446, 'a'), true},
      {"447 bytes", std::string(447, 'a'), false},
      {"450 bytes", std::string(450, 'a'), false},
      // 148 three-byte characters and two letters: 446 bytes in 150 code points.
      {"446 bytes of UTF-8",
       [] {
         std::string text;
         for (int i = 0; i < 148; ++i) text += "€";
         return text + "ab";
       }(),
       true},
      {"200 characters of 3 bytes",
       [] {
         std::string text;
         for (int i = 0; i < 200; ++i) text += "€";
         return text;
       }(),
       false},
  };
  for (const Case& c : cases) {
    for (bool toContact : {true, false}) {
      auto ciphertext = toContact ? EncryptMessageWithPubKey(store(), c.text, "carol")
                                  : EncryptMessage(store(), c.text, "ignored");
      ASSERT_EQ(ciphertext.isOk(), c.fits) << c.name;
      if (!c.fits) {
        EXPECT_EQ(ciphertext.error().text, "message too long for RSA key size") << c.name;
        // A refused text has no ciphertext to check, so the size and decryption checks are
        // skipped.
        continue;
      }
      EXPECT_EQ(ciphertext.value().size(), 512u) << c.name;
      if (!toContact) {
        auto decrypted = DecryptMessage(store(), ciphertext.value());
        ASSERT_TRUE(decrypted.isOk()) << c.name;
        EXPECT_EQ(decrypted.value(), c.text) << c.name;
      }
    }
  }
}

TEST_F(MessageTest, EncryptingTwiceGivesTwoCiphertextsOfOneText) {
  auto first = EncryptMessage(store(), "same text", "");
  auto second = EncryptMessage(store(), "same text", "");
  ASSERT_TRUE(first.isOk() && second.isOk());
  // OAEP padding is randomised, so the same text gives a different ciphertext on each call.
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(DecryptMessage(store(), first.value()).value(), "same text");
  EXPECT_EQ(DecryptMessage(store(), second.value()).value(), "same text");
}

TEST_F(MessageTest, EveryDecryptionFailureIsTheSameError) {
  auto forCarol = EncryptMessageWithPubKey(store(), "for carol only", "carol");
  auto forUser = EncryptMessage(store(), "for the user", "");
  ASSERT_TRUE(forCarol.isOk() && forUser.isOk());
  auto flipped = [&](std::size_t at) {
    auto bytes = forUser.value();
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto resized = [&](std::size_t size) {
    auto bytes = forUser.value();
    bytes.resize(size, 0);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ciphertext;
  } cases[] = {
      {"made for another key", forCarol.value()},
      {"first byte changed", flipped(0)},
      {"middle byte changed", flipped(256)},
      {"last byte changed", flipped(511)},
      {"truncated", resized(511)},
      {"longer than the key", resized(513)},
      {"empty", {}},
      {"all zero", std::vector<std::uint8_t>(512, 0)},
      {"all ones", std::vector<std::uint8_t>(512, 0xff)},
  };
  for (const Case& c : cases) {
    CapturedLogs logs;
    auto decrypted = DecryptMessage(store(), c.ciphertext);
    ASSERT_FALSE(decrypted.isOk()) << c.name;
    // Wrong key, damaged bytes, wrong length and degenerate blocks all end in the same "decryption
    // error".
    EXPECT_EQ(decrypted.error().text, "decryption error") << c.name;
    const auto lines = logs.errLines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    // Even on failure the ciphertext is logged in Base64; for the empty case that is the encoding
    // of no bytes.
    EXPECT_EQ(lines[0], "DecryptMessage message " + base64::encode(c.ciphertext)) << c.name;
    EXPECT_EQ(lines[1], "DecryptMessage error decryption error") << c.name;
  }
}

TEST_F(MessageTest, LogLinesCarryDigestsAndCiphertextsButNoPlaintext) {
  const std::string text = "the secret is 7€";
  CapturedLogs logs;
  auto ciphertext = EncryptMessageWithPubKey(store(), text, "carol");
  auto own = EncryptMessage(store(), text, "");
  auto decrypted = DecryptMessage(store(), own.value());
  ASSERT_TRUE(ciphertext.isOk() && own.isOk() && decrypted.isOk());
  const auto lines = logs.errLines();
  ASSERT_EQ(lines.size(), 3u) << logs.err();
  // printf '%s' avoids hashing a trailing newline. The first 64 characters are the hex digest
  // without sha256sum's trailing " -".
  const std::string sha =
      VELTO_REFEREE("printf '%s' " + quote(text) + " | sha256sum").substr(0, 64);
  EXPECT_EQ(lines[0],
            "EncryptMessageWithPubKey " + sha + " " + base64::encode(ciphertext.value()) + " 16");
  EXPECT_EQ(lines[1], "EncryptMessage " + sha + " " + base64::encode(own.value()) + " 16");
  EXPECT_EQ(lines[2], "DecryptMessage message " + base64::encode(own.value()));
  EXPECT_EQ(logs.out().find("secret"), std::string::npos);
  // Neither stream may contain the plaintext itself.
  EXPECT_EQ(logs.err().find("secret"), std::string::npos);
}

TEST_F(MessageTest, UnknownRecipientGivesTheMissingFileError) {
  CapturedLogs logs;
  auto ciphertext = EncryptMessageWithPubKey(store(), "hi", "nobody");
  ASSERT_FALSE(ciphertext.isOk());
  const std::string error =
      "open " + (data() / "keys" / "nobody.pub").string() + ": No such file or directory";
  EXPECT_EQ(ciphertext.error().text, error);
  EXPECT_EQ(logs.errLines(), std::vector<std::string>{
                                 "EncryptMessageWithPubKey ReadRsaPubKeyForUser error " + error});
}

TEST(MessageWithoutKeys, OwnKeyOperationsFailCleanly) {
  testing::TempDir home;
  keys::KeyStore empty(keys::KeyStoreOptions{home.str() + "/velto", home.str()});
  // There are no key files, so this load leaves both of the user's keys absent.
  empty.LoadOwnKeys();
  CapturedLogs logs;
  auto encrypted = EncryptMessage(empty, "hi", "");
  ASSERT_FALSE(encrypted.isOk());
  EXPECT_EQ(encrypted.error().text, "no public key of the user is loaded");
  // A ciphertext of the right length still fails first on the missing private key.
  auto decrypted = DecryptMessage(empty, std::vector<std::uint8_t>(512, 1));
  ASSERT_FALSE(decrypted.isOk());
  EXPECT_EQ(decrypted.error().text, "no private key of the user is loaded");
}

}  // namespace
}  // namespace velto::crypto
