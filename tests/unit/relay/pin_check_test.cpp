/*
 * Tests certificate pinning for the upstream server. checkPins compares the asked server name, the
 * leaf's fingerprint and its public key digest with a pinned Server entry, then checks expiry. It
 * returns an empty optional on success, or a failure carrying a TLS event and a message. The
 * fixture issues an hour-long leaf from the test CA and parses it with OpenSSL. It takes the
 * expected digests from the openssl command line, so the relay's own digest code is checked
 * against an independent computation. choosePinnedEntry picks which Server entry applies to a
 * host.
 */
#include "relay/pin_check.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "certs.h"
#include "relay/relay.h"

namespace velto::relay {
namespace {

using velto::testing::CertSpec;
using velto::testing::KeyKind;

// Lets unique_ptr release parsed certificates with X509_free.
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

// Reads the first PEM certificate from a memory BIO and gives a null Certificate if the text holds
// none; the BIO is freed once the read is done.
Certificate parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Certificate certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

class PinCheckTest : public ::testing::Test {
 protected:
  PinCheckTest() {
    CertSpec spec;
    spec.commonName = "chat.example.org";
    spec.dnsNames = {"chat.example.org"};
    // The leaf expires 3600 seconds after issue, so now is inside its validity and now + 7200 is
    // an hour past it.
    spec.notAfterOffset = 3600;
    pem = ca.issue(spec).certificatePem;
    leaf = parse(pem);
    const auto pins = velto::testing::pinsFromOpensslCli(pem);
    // The last three fields are the expected server name and the two digests computed by the
    // command line.
    pinned = {"https://chat.example.org", "Official server", false,         true,
              "chat.example.org",         pins.fingerprint,  pins.publicKey};
  }

  velto::testing::TestCa ca;
  std::string pem;
  Certificate leaf;
  Server pinned;
  // now is read once per fixture, so every case in a test sees the same clock.
  std::time_t now = std::time(nullptr);
};

TEST_F(PinCheckTest, DigestsAgreeWithTheOpensslCommandLine) {
  EXPECT_EQ(certificateFingerprint(leaf.get()), pinned.fingerprint);
  EXPECT_EQ(publicKeyDigest(leaf.get()), pinned.publicKey);
  // The fingerprint is 64 characters of hex text.
  EXPECT_EQ(pinned.fingerprint.size(), 64u);
}

TEST_F(PinCheckTest, MatchingPinsPass) {
  EXPECT_FALSE(checkPins(pinned, "chat.example.org", leaf.get(), now).has_value());
}

// Checks run in a fixed order: name, fingerprint, public key, then expiry, and only the first
// failure is reported. The second case breaks every pin and moves past expiry, yet still gets the
// name error. The upper-case case shows that fingerprints are compared case-sensitively. Messages
// print the expected value first, then the actual one.
TEST_F(PinCheckTest, FirstFailingStepDecides) {
  struct Case {
    const char* name;
    std::function<void(Server&)> change;
    std::string asked;
    std::time_t when;
    TlsError event;
    std::string error;
  };
  const std::string fingerprint = pinned.fingerprint;
  std::string upper = fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Case& c : {
           Case{"asked name differs",
                [](Server&) {},
                "other.example.org",
                now,
                {"[TLS] server name mismatch", "SERVER_NAME_MISMATCH"},
                "Server name mismatch. Expected: chat.example.org, Actual: other.example.org"},
           Case{"name first even when all else fails",
                [](Server& s) {
                  s.serverName = "";
                  s.fingerprint = "x";
                  s.publicKey = "y";
                },
                "chat.example.org",
                now + 86400,
                {"[TLS] server name mismatch", "SERVER_NAME_MISMATCH"},
                "Server name mismatch. Expected: , Actual: chat.example.org"},
           Case{"fingerprint",
                [](Server& s) { s.fingerprint = std::string(64, '0'); },
                "chat.example.org",
                now,
                {"[TLS] certificate fingerprint mismatch", "CERT_FINGERPRINT_MISMATCH"},
                "certificate fingerprint mismatch. Expected: " + std::string(64, '0') +
                    ", Actual: " + fingerprint},
           Case{
               "fingerprint in upper case",
               [&](Server& s) { s.fingerprint = upper; },
               "chat.example.org",
               now,
               {"[TLS] certificate fingerprint mismatch", "CERT_FINGERPRINT_MISMATCH"},
               "certificate fingerprint mismatch. Expected: " + upper + ", Actual: " + fingerprint},
           Case{"public key",
                [](Server& s) { s.publicKey = std::string(64, 'f'); },
                "chat.example.org",
                now,
                {"[TLS] public key mismatch", "SERVER_PUB_KEY_MISMATCH"},
                "public key mismatch"},
           Case{"expired after verification",
                [](Server&) {},
                "chat.example.org",
                now + 7200,
                {"[TLS] certificate has expired", "SERVER_CERT_EXPIRED"},
                "certificate has expired"},
       }) {
    // Each case alters a copy, so the fixture's pins stay intact for the next case.
    Server changed = pinned;
    c.change(changed);
    const auto failure = checkPins(changed, c.asked, leaf.get(), c.when);
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(failure->event, c.event) << c.name;
    EXPECT_EQ(failure->error, c.error) << c.name;
  }
}

// notAfter is read from the leaf and converted as UTC. The leaf is still valid at exactly that
// second and fails one second later, so the end bound is inclusive.
TEST_F(PinCheckTest, ValidUntilTheLastSecond) {
  std::tm notAfter{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &notAfter), 1);
  const std::time_t end = timegm(&notAfter);
  EXPECT_FALSE(checkPins(pinned, "chat.example.org", leaf.get(), end).has_value());
  EXPECT_TRUE(checkPins(pinned, "chat.example.org", leaf.get(), end + 1).has_value());
}

// Name and fingerprint pins match, so this failure can only come from the key step: it refuses an
// RSA key even when the key's digest is pinned correctly.
TEST_F(PinCheckTest, RsaKeyFailsTheKeyStepWhateverItsDigest) {
  CertSpec rsa;
  rsa.commonName = "chat.example.org";
  rsa.dnsNames = {"chat.example.org"};
  rsa.key = KeyKind::Rsa2048;
  const std::string rsaPem = ca.issue(rsa).certificatePem;
  const auto rsaLeaf = parse(rsaPem);
  const auto pins = velto::testing::pinsFromOpensslCli(rsaPem);
  Server rsaPinned = pinned;
  rsaPinned.fingerprint = pins.fingerprint;
  rsaPinned.publicKey = pins.publicKey;
  const auto failure = checkPins(rsaPinned, "chat.example.org", rsaLeaf.get(), now);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->event.ErrCode, "SERVER_PUB_KEY_MISMATCH");
}

TEST_F(PinCheckTest, MissingCertificateFails) {
  // A null leaf yields a failure result rather than a pass.
  EXPECT_TRUE(checkPins(pinned, "chat.example.org", nullptr, now).has_value());
}

// toJson puts the message under "message" and the code under "err_code", in that order.
TEST(TlsErrorEvent, HasTheEventsJsonKeys) {
  EXPECT_EQ(toJson(TlsError{"[TLS] public key mismatch", "SERVER_PUB_KEY_MISMATCH"}).dump(),
            R"({"message":"[TLS] public key mismatch","err_code":"SERVER_PUB_KEY_MISMATCH"})");
}

// The URL is matched as an exact string and the last matching entry wins. A trailing slash or a
// change of case finds nothing, as do an empty host and an empty list, and no match returns a
// default-constructed Server.
TEST(PinnedEntry, IsTheLastEntryWithExactlyTheServerHost) {
  const std::vector<Server> servers = {
      {"https://a.example", "A", false, true, "a1", "", ""},
      {"https://b.example", "B", false, false, "b", "", ""},
      {"https://a.example", "A again", false, false, "a2", "", ""},
  };
  EXPECT_EQ(choosePinnedEntry(servers, "https://a.example").serverName, "a2");
  EXPECT_EQ(choosePinnedEntry(servers, "https://b.example").serverName, "b");
  EXPECT_EQ(choosePinnedEntry(servers, "https://a.example/"), Server{});
  EXPECT_EQ(choosePinnedEntry(servers, "https://A.example"), Server{});
  EXPECT_EQ(choosePinnedEntry(servers, ""), Server{});
  EXPECT_EQ(choosePinnedEntry({}, "https://a.example"), Server{});
}

}  // namespace
}  // namespace velto::relay
