// The key store over a real data folder, with the openssl command line and coreutils'
// sha512sum as referees for the key files and the checksum.

#include "keys/key_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/dh/dh.h"
#include "internal/dh/pem.h"
#include "support/temp_dir.h"
#include "unit/keys/referee.h"

namespace velto::keys {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLogs;
using testing::modeOf;
using testing::quote;

// Every file below `root`, relative, with its content.
std::map<std::string, std::string> snapshotTree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    files[name] = entry.is_regular_file() ? testing::readFile(entry.path()) : "(folder)";
  }
  return files;
}

// A home folder with the data folder and its "keys" folder, as start-up leaves them.
class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStoreTest() {
    fs::create_directories(data() / "keys");
    store = std::make_unique<KeyStore>(KeyStoreOptions{data().string(), home.str()});
  }

  fs::path data() const { return home.path() / "velto"; }
  fs::path keys() const { return data() / "keys"; }
  std::string file(const std::string& name) const { return (data() / name).string(); }

  // Installs the openssl-made pair as the user's own RSA keys.
  void installOpensslPair() {
    const auto pair = testing::opensslRsaKey();
    testing::writeFile(file("id_rsa"), pair.privatePem);
    testing::writeFile(file("id_rsa.pub"), pair.publicPem);
  }

  testing::TempDir home;
  std::unique_ptr<KeyStore> store;
};

TEST_F(KeyStoreTest, FirstStartFindsNothingAndRegistrationWritesAllFourFiles) {
  {
    CapturedLogs logs;
    store->LoadOwnKeys();
    EXPECT_EQ(logs.out(), "");
    EXPECT_EQ(logs.err(), "");
  }
  OwnKeys empty = store->ownKeys();
  EXPECT_FALSE(empty.PublicKey || empty.PrivateKey);
  EXPECT_EQ(empty.PublicKeyString + empty.PublicKeyChecksum + empty.ECDHPubKeyString, "");

  CapturedLogs logs;
  store->GenerateRsaKeyPair();
  const std::vector<std::string> expected = {
      "GenerateRsaKeyPair HOME " + home.str() + "/",
      "Private Key generated",
      "Public key generated",
      "Key saved to: " + file("id_rsa"),
      "Key saved to: " + file("id_rsa.pub"),
  };
  EXPECT_EQ(logs.errLines(), expected);
  for (const char* name : {"id_rsa", "id_rsa.pub", "ecdh_pub.pem", "ecdh_priv.pem"}) {
    EXPECT_GT(fs::file_size(data() / name), 0u) << name;
  }

  // The new keys are in use at once: the ID handed out at registration is the new key's, and
  // the private key opens what is sealed for it.
  auto ecdh = store->ReadECDHKeys();
  ASSERT_TRUE(ecdh.isOk()) << ecdh.error().text;
  EXPECT_EQ(ecdh.value(), testing::readFile(data() / "ecdh_pub.pem"));
  OwnKeys now = store->ownKeys();
  EXPECT_EQ(now.ECDHPubKeyString, ecdh.value());
  EXPECT_EQ(now.PublicKeyString, testing::readFile(data() / "id_rsa.pub"));
  EXPECT_EQ(now.PublicKeyChecksum.size(), 128u);
  ASSERT_TRUE(now.PublicKey && now.PrivateKey);
  EXPECT_EQ(EVP_PKEY_eq(now.PublicKey->get(), now.PrivateKey->get()), 1);

  // The next start loads everything.
  KeyStore restarted(KeyStoreOptions{data().string(), home.str()});
  restarted.LoadOwnKeys();
  OwnKeys loaded = restarted.ownKeys();
  EXPECT_TRUE(loaded.PublicKey && loaded.PrivateKey);
  EXPECT_EQ(loaded.PublicKeyString, testing::readFile(data() / "id_rsa.pub"));
  EXPECT_EQ(loaded.PublicKeyChecksum, now.PublicKeyChecksum);
  EXPECT_EQ(loaded.ECDHPubKeyString, ecdh.value());
  EXPECT_EQ(EVP_PKEY_eq(loaded.PublicKey->get(), loaded.PrivateKey->get()), 1);
}

TEST_F(KeyStoreTest, GeneratedRsaFilesAreOneFourKilobitPkcs1PairForOpenssl) {
  VELTO_REQUIRE_TOOL("openssl");
  {
    CapturedLogs quiet;
    store->GenerateRsaKeyPair();
  }
  EXPECT_EQ(modeOf(data() / "id_rsa"), 0600u);
  EXPECT_EQ(modeOf(data() / "id_rsa.pub"), 0600u);
  EXPECT_EQ(modeOf(data() / "ecdh_priv.pem"), 0600u);
  const std::string privatePath = file("id_rsa");
  const std::string publicPath = file("id_rsa.pub");
  const std::string privateText = testing::readFile(privatePath);
  const std::string publicText = testing::readFile(publicPath);
  EXPECT_EQ(privateText.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(publicText.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);

  EXPECT_EQ(VELTO_REFEREE("openssl rsa -in " + quote(privatePath) + " -check -noout"),
            "RSA key ok\n");
  const std::string details =
      VELTO_REFEREE("openssl rsa -in " + quote(privatePath) + " -noout -text");
  EXPECT_NE(details.find("Private-Key: (4096 bit, 2 primes)"), std::string::npos) << details;
  EXPECT_NE(details.find("publicExponent: 65537 (0x10001)"), std::string::npos) << details;
  // openssl writes PKCS #1 in 64-character lines: its output is each file, byte for byte.
  EXPECT_EQ(VELTO_REFEREE("openssl rsa -in " + quote(privatePath) + " -traditional"), privateText);
  EXPECT_EQ(VELTO_REFEREE("openssl rsa -in " + quote(privatePath) + " -RSAPublicKey_out"),
            publicText);
  EXPECT_EQ(
      VELTO_REFEREE("openssl rsa -RSAPublicKey_in -in " + quote(publicPath) + " -RSAPublicKey_out"),
      publicText);
}

TEST_F(KeyStoreTest, RegistrationWithoutADataFolderLogsEachFailedWrite) {
  fs::remove_all(data());
  CapturedLogs logs;
  store->GenerateRsaKeyPair();
  const auto lines = logs.errLines();
  ASSERT_EQ(lines.size(), 6u) << logs.err();
  EXPECT_EQ(lines[1].rfind("[ECDSA] Error creating public key file: open ", 0), 0u);
  EXPECT_EQ(lines[4], "writeKeyToFile privateKeyBytes fn open " + file("id_rsa") +
                          ": No such file or directory");
  EXPECT_EQ(lines[5], "writeKeyToFile publicKeyBytes fn open " + file("id_rsa.pub") +
                          ": No such file or directory");
}

TEST_F(KeyStoreTest, ChecksumIsTheSha512OfTheWholeFileText) {
  VELTO_REQUIRE_OPENSSL_KEYS();
  VELTO_REQUIRE_TOOL("sha512sum");
  installOpensslPair();
  const std::string text = testing::opensslRsaKey().publicPem;
  std::set<std::string> seen;
  // The same key with and without the final line feed: two different handles.
  for (const std::string& variant : {text, text.substr(0, text.size() - 1)}) {
    testing::writeFile(file("id_rsa.pub"), variant);
    auto read = store->ReadRsaPubKey();
    ASSERT_TRUE(read.isOk()) << read.error().text;
    EXPECT_EQ(read.value().text, variant);
    const KeyTexts texts = store->texts();
    EXPECT_EQ(texts.PublicKeyString, variant);
    const std::string referee = VELTO_REFEREE("sha512sum " + quote(file("id_rsa.pub")));
    EXPECT_EQ(texts.PublicKeyChecksum, referee.substr(0, 128));
    seen.insert(texts.PublicKeyChecksum);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(KeyStoreTest, LoadsAPairMadeByOpenssl) {
  VELTO_REQUIRE_OPENSSL_KEYS();
  installOpensslPair();
  store->LoadOwnKeys();
  OwnKeys keys = store->ownKeys();
  ASSERT_TRUE(keys.PublicKey && keys.PrivateKey);
  EXPECT_EQ(keys.PublicKeyString, testing::opensslRsaKey().publicPem);
  EXPECT_EQ(keys.PublicKey->size(), 512u);
  auto text = store->ReadRsaPubKeyToString();
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text.value(), testing::opensslRsaKey().publicPem);
}

TEST_F(KeyStoreTest, DamagedOwnKeyFilesAreRefusedAndLeaveTheFieldsAsTheyWere) {
  VELTO_REQUIRE_OPENSSL_KEYS();
  installOpensslPair();
  store->LoadOwnKeys();
  const OwnKeys before = store->ownKeys();
  ASSERT_TRUE(before.PublicKey && before.PrivateKey);

  const auto pair = testing::opensslRsaKey();
  std::string damagedDer = pair.publicPem;
  damagedDer[40] = damagedDer[40] == 'A' ? 'B' : 'A';  // a byte inside the DER's header
  struct Case {
    const char* name;
    std::string publicText;
    std::string privateText;
    std::string publicError;  // expected after the file's path and ": "
    std::string privateError;
  } cases[] = {
      {"no block", "nothing\n", "nothing\n", "no PEM block found", "no PEM block found"},
      {"PKIX and PKCS #8 blocks", pair.pkixPem,
       [&] { return testing::run("openssl pkey -in " + quote(pair.privatePath)).output; }(),
       "PEM block \"PUBLIC KEY\" found where \"RSA PUBLIC KEY\" was expected",
       "PEM block \"PRIVATE KEY\" found where \"RSA PRIVATE KEY\" was expected"},
      {"each other's block", pair.privatePem, pair.publicPem,
       "PEM block \"RSA PRIVATE KEY\" found where \"RSA PUBLIC KEY\" was expected",
       "PEM block \"RSA PUBLIC KEY\" found where \"RSA PRIVATE KEY\" was expected"},
      {"PKIX DER under the PKCS #1 type",
       [&] {
         auto block = pem::decodeFirst(pair.pkixPem);
         return pem::encode("RSA PUBLIC KEY", block.value().der);
       }(),
       pair.privatePem, "not a PKCS #1 RSA public key: unexpected structure", ""},
      {"damaged DER", damagedDer, pair.privatePem, "not a PKCS #1 RSA public key: ", ""},
  };
  for (const Case& c : cases) {
    testing::writeFile(file("id_rsa.pub"), c.publicText);
    testing::writeFile(file("id_rsa"), c.privateText);
    auto publicRead = store->ReadRsaPubKey();
    ASSERT_FALSE(publicRead.isOk()) << c.name;
    EXPECT_EQ(publicRead.error().text.rfind(file("id_rsa.pub") + ": " + c.publicError, 0), 0u)
        << c.name << ": " << publicRead.error().text;
    EXPECT_FALSE(store->ReadRsaPubKeyToString().isOk()) << c.name;
    auto privateRead = store->ReadRsaPrivKey();
    if (c.privateError.empty()) {
      EXPECT_TRUE(privateRead.isOk()) << c.name;
    } else {
      ASSERT_FALSE(privateRead.isOk()) << c.name;
      EXPECT_EQ(privateRead.error().text, file("id_rsa") + ": " + c.privateError) << c.name;
    }
    {
      CapturedLogs logs;
      store->LoadOwnKeys();
      EXPECT_NE(logs.err().find("[keys] cannot load the public key: "), std::string::npos)
          << c.name;
    }
    const OwnKeys after = store->ownKeys();
    EXPECT_EQ(after.PublicKeyString, before.PublicKeyString) << c.name;
    EXPECT_EQ(after.PublicKeyChecksum, before.PublicKeyChecksum) << c.name;
    EXPECT_EQ(EVP_PKEY_eq(after.PublicKey->get(), before.PublicKey->get()), 1) << c.name;
    EXPECT_EQ(EVP_PKEY_eq(after.PrivateKey->get(), before.PrivateKey->get()), 1) << c.name;
  }
}

TEST_F(KeyStoreTest, MissingOwnFilesGiveTheSystemsErrorNamingThePath) {
  auto read = store->ReadRsaPubKey();
  ASSERT_FALSE(read.isOk());
  EXPECT_EQ(read.error().text, "open " + file("id_rsa.pub") + ": No such file or directory");
  auto privateRead = store->ReadRsaPrivKey();
  ASSERT_FALSE(privateRead.isOk());
  EXPECT_EQ(privateRead.error().text, "open " + file("id_rsa") + ": No such file or directory");
}

TEST_F(KeyStoreTest, EveryEcdhFailureIsTheOneError) {
  VELTO_REQUIRE_OPENSSL_KEYS();
  {
    CapturedLogs quiet;
    dh::GenerateECDHKeyPair(data().string() + "/");
  }
  const std::map<std::string, std::string> good = {
      {"ecdh_pub.pem", testing::readFile(data() / "ecdh_pub.pem")},
      {"ecdh_priv.pem", testing::readFile(data() / "ecdh_priv.pem")}};
  ASSERT_TRUE(store->ReadECDHKeys().isOk());
  const std::string loaded = store->texts().ECDHPubKeyString;

  struct Case {
    const char* name;
    const char* file;
    std::string content;  // empty: removed
  } cases[] = {
      {"public file missing", "ecdh_pub.pem", ""},
      {"private file missing", "ecdh_priv.pem", ""},
      {"public file damaged", "ecdh_pub.pem",
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END "
       "PUBLIC KEY-----\n"},
      // A PKIX key that is not on a curve passes the read and fails the curve check.
      {"public key of RSA", "ecdh_pub.pem", testing::opensslRsaKey().pkixPem},
  };
  for (const Case& c : cases) {
    const fs::path path = data() / c.file;
    if (c.content.empty()) {
      fs::remove(path);
    } else {
      testing::writeFile(path, c.content);
    }
    CapturedLogs logs;
    auto read = store->ReadECDHKeys();
    ASSERT_FALSE(read.isOk()) << c.name;
    EXPECT_EQ(read.error().text, "ReadECDHKeys missing public/priv ecdh keys") << c.name;
    EXPECT_EQ(store->texts().ECDHPubKeyString, loaded) << c.name;
    testing::writeFile(path, good.at(c.file));
  }
}

TEST_F(KeyStoreTest, SavedContactIsListedWithItsId) {
  const std::string key =
      "-----BEGIN RSA PUBLIC KEY-----\nnot checked\n-----END RSA PUBLIC KEY-----\n";
  auto saved = store->SavePublicKey("alice", key, "42");
  ASSERT_TRUE(saved.isOk()) << saved.error().text;
  EXPECT_TRUE(saved.value());
  EXPECT_EQ(testing::readFile(keys() / "alice.pub"), key);
  EXPECT_EQ(testing::readFile(keys() / "alice.id"), "42");
  EXPECT_EQ(modeOf(keys() / "alice.pub"), 0600u);
  EXPECT_EQ(modeOf(keys() / "alice.id"), 0600u);
  auto ecdsa = store->SaveEcdsaPublicKey("alice", "ecdh text");
  ASSERT_TRUE(ecdsa.isOk() && ecdsa.value());
  EXPECT_EQ(testing::readFile(keys() / "alice.pub.ecdsa"), "ecdh text");
  EXPECT_EQ(modeOf(keys() / "alice.pub.ecdsa"), 0600u);

  auto users = store->GetConnectedWithUsers();
  ASSERT_TRUE(users.isOk()) << users.error().text;
  EXPECT_EQ(users.value(), (std::map<std::string, std::string>{{"alice", "42"}}));

  // A second exchange replaces both files completely.
  ASSERT_TRUE(store->SavePublicKey("alice", "short", "7").isOk());
  EXPECT_EQ(testing::readFile(keys() / "alice.pub"), "short");
  EXPECT_EQ(store->GetConnectedWithUsers().value().at("alice"), "7");
}

TEST_F(KeyStoreTest, ContactListFollowsTheFileNames) {
  struct File {
    const char* name;
    const char* content;
  } files[] = {
      {"bob.pub", "k"},                                   // no ID file: empty ID
      {"carol.pub", "k"},      {"carol.id", "\n\n17\n"},  // line feeds trimmed at both ends
      {"dave.pub", "k"},       {"dave.id", " 5\r\n"},     // only line feeds are trimmed
      {"x.pubkey.pub", "k"},   {"x.id", "9"},             // named up to the first ".pub"
      {"erin.pub.ecdsa", "k"}, {"erin.id", "1"},          // neither matches the pattern
      {"..pub", "k"},                                     // names no user that could be saved
  };
  for (const File& f : files) testing::writeFile(keys() / f.name, f.content);
  auto users = store->GetConnectedWithUsers();
  ASSERT_TRUE(users.isOk()) << users.error().text;
  const std::map<std::string, std::string> expected = {
      {"bob", ""}, {"carol", "17"}, {"dave", " 5\r"}, {"x", "9"}};
  EXPECT_EQ(users.value(), expected);
}

TEST_F(KeyStoreTest, NoKeysFolderMeansNoContacts) {
  fs::remove_all(keys());
  auto users = store->GetConnectedWithUsers();
  ASSERT_TRUE(users.isOk());
  EXPECT_TRUE(users.value().empty());
  // Saving fails with the system's error and writes nothing else.
  auto saved = store->SavePublicKey("alice", "key", "42");
  ASSERT_FALSE(saved.isOk());
  EXPECT_EQ(saved.error().text,
            "open " + (keys() / "alice.pub").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(keys()));
}

TEST_F(KeyStoreTest, UserNamesThatAreNotOnePathElementAreRefused) {
  testing::writeFile(data() / "id_rsa.pub", "outside the keys folder");
  const auto before = snapshotTree(home.path());
  const std::vector<std::string> names = {"",    ".",           "..",   "../id_rsa",
                                          "a/b", "/etc/passwd", "a\\b", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    const std::string error = "invalid user name \"" + name +
                              "\": it must not be empty, contain a path separator or be \".\" "
                              "or \"..\"";
    auto saved = store->SavePublicKey(name, "key", "1");
    ASSERT_FALSE(saved.isOk()) << name;
    EXPECT_EQ(saved.error().text, error);
    auto ecdsa = store->SaveEcdsaPublicKey(name, "key");
    ASSERT_FALSE(ecdsa.isOk()) << name;
    EXPECT_EQ(ecdsa.error().text, error);
    auto read = store->ReadRsaPubKeyForUser(name);
    ASSERT_FALSE(read.isOk()) << name;
    EXPECT_EQ(read.error().text, error);
    auto privateRead = store->ReadRsaPrivKeyForUser(name);
    ASSERT_FALSE(privateRead.isOk()) << name;
    EXPECT_EQ(privateRead.error().text, error);
  }
  EXPECT_EQ(snapshotTree(home.path()), before);
}

TEST_F(KeyStoreTest, ContactKeyMadeByOpensslIsReadWithItsPublicMembers) {
  VELTO_REQUIRE_OPENSSL_KEYS();
  VELTO_REQUIRE_TOOL("openssl");
  VELTO_REQUIRE_TOOL("node");
  const auto pair = testing::opensslRsaKey();
  ASSERT_TRUE(store->SavePublicKey("carol", pair.publicPem, "3").isOk());
  auto key = store->ReadRsaPubKeyForUser("carol");
  ASSERT_TRUE(key.isOk()) << key.error().text;
  EXPECT_EQ(key.value().size(), 512u);
  EXPECT_EQ(key.value().exponent(), 65537u);
  // openssl prints the modulus in hex; node turns it into the decimal the key object holds.
  const std::string modulus =
      VELTO_REFEREE("openssl rsa -in " + quote(pair.privatePath) + " -noout -modulus");
  ASSERT_EQ(modulus.rfind("Modulus=", 0), 0u);
  const std::string hex = modulus.substr(8, modulus.size() - 9);
  const std::string decimal =
      VELTO_REFEREE("node -e 'console.log(BigInt(\"0x\" + process.argv[1]).toString())' " + hex);
  EXPECT_EQ(key.value().modulusDecimal() + "\n", decimal);

  // The contact's private key is never held, even with the file present.
  auto privateRead = store->ReadRsaPrivKeyForUser("carol");
  ASSERT_FALSE(privateRead.isOk());
  EXPECT_EQ(privateRead.error().text,
            "ReadRsaPrivKeyForUser: the private key of another user is never held");
}

TEST_F(KeyStoreTest, UnknownContactGivesTheMissingFileError) {
  auto key = store->ReadRsaPubKeyForUser("nobody");
  ASSERT_FALSE(key.isOk());
  EXPECT_EQ(key.error().text,
            "open " + (keys() / "nobody.pub").string() + ": No such file or directory");
}

TEST_F(KeyStoreTest, ReadersAlwaysSeeAKeyBesideItsOwnChecksum) {
  VELTO_REQUIRE_OPENSSL_KEYS();
  installOpensslPair();
  const std::string a = testing::opensslRsaKey().publicPem;
  const std::string b = "a comment before the block\n" + a;  // same key, other text
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const KeyTexts texts = store->texts();
        if (texts.PublicKeyString.empty()) continue;
        if (sha512Hex(texts.PublicKeyString) != texts.PublicKeyChecksum) ++mismatches;
        std::this_thread::yield();
      }
    });
  }
  const fs::path next = data() / "id_rsa.pub.next";
  for (int round = 0; round < 60; ++round) {
    testing::writeFile(next, round % 2 ? a : b);
    fs::rename(next, data() / "id_rsa.pub");
    if (round % 3 == 0) {
      store->LoadOwnKeys();
    } else {
      ASSERT_TRUE(store->ReadRsaPubKey().isOk());
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace velto::keys
