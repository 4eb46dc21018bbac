// The relay's TLS connections to the server: standard verification, the four pins, the
// client certificate and the trust anchors, against real TLS servers on the loopback address.

#include <algorithm>
#include <cctype>

#include "relay_fixture.h"

namespace velto::relay {
namespace {

using velto::testing::CertSpec;
using velto::testing::KeyKind;

// Returns an upper-cased copy. Each char goes through unsigned char because std::toupper is
// undefined for negative values other than EOF. It is used to show that a fingerprint differing
// only in letter case is refused.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return text;
}

// The happy path: the pins come from the very leaf the backend serves, so the request passes
// through, the backend's "ok" comes back and no TLS event is raised.
TEST_F(RelayTest, PinnedEcdsaServerIsReachedAndItsAnswerPassesBack) {
  auto server = recordingServer(leaf);
  setServerHost(httpsUrl(*server));
  startRelay(pinsFor(pins));

  const auto response = get("/auth/login");
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "ok");
  EXPECT_TRUE(tlsErrors().empty());
  ASSERT_EQ(seenRequests().size(), 1u);
  EXPECT_EQ(seenRequests()[0].target, "/auth/login");
}

// One pin failure. pinned builds the catalogue entry from the served certificate's pins ("good")
// and from those of an unrelated certificate ("other"). rsaLeaf makes the backend serve an
// RSA-2048 certificate instead of the ECDSA leaf. expected is the single TLS event the relay must
// raise.
struct PinCase {
  const char* name;
  std::function<Server(const Pins& good, const Pins& other)> pinned;
  bool rsaLeaf;
  TlsError expected;
  std::string logged;  // part of the failure text in the log line
};

class PinFailures : public RelayTest, public ::testing::WithParamInterface<PinCase> {};

// The served identity and its pins are chosen first. otherPins come from a freshly issued
// certificate, so they never match the served one. Whatever step fails, the relay must answer 502
// with an empty body and raise exactly one TLS event. It must log the failure text and forward
// nothing.
TEST_P(PinFailures, RefuseTheConnectionWithOneEventAndA502) {
  const PinCase& c = GetParam();
  CertSpec rsa;
  rsa.key = KeyKind::Rsa2048;
  const Issued served = c.rsaLeaf ? ca.issue(rsa) : leaf;
  const Pins servedPins = c.rsaLeaf ? testing::pinsFromOpensslCli(served.certificatePem) : pins;
  const Pins otherPins = testing::pinsFromOpensslCli(ca.issue({}).certificatePem);
  auto server = recordingServer(served);
  setServerHost(httpsUrl(*server));
  startRelay(c.pinned(servedPins, otherPins));

  ::testing::internal::CaptureStderr();
  const auto response = get("/api/auth/upload");
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(response.result_int(), 502);
  EXPECT_TRUE(response.body().empty());
  EXPECT_EQ(tlsErrors(), std::vector<TlsError>{c.expected});
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  EXPECT_TRUE(seenRequests().empty()) << "the request must not reach a server that failed a pin";
}

// The last argument names each instance after PinCase::name.
INSTANTIATE_TEST_SUITE_P(
    Steps, PinFailures,
    ::testing::Values(
        PinCase{"ServerName",
                [](const Pins& good, const Pins&) {
                  Server s;
                  s.serverName = "chat.example.org";
                  s.fingerprint = good.fingerprint;
                  s.publicKey = good.publicKey;
                  return s;
                },
                false,
                {"[TLS] server name mismatch", "SERVER_NAME_MISMATCH"},
                "Server name mismatch. Expected: chat.example.org, Actual: localhost"},
        PinCase{"EntryMissingFromTheCatalogue",
                [](const Pins&, const Pins&) { return Server{}; },
                false,
                {"[TLS] server name mismatch", "SERVER_NAME_MISMATCH"},
                "Server name mismatch. Expected: , Actual: localhost"},
        PinCase{"Fingerprint",
                [](const Pins& good, const Pins& other) {
                  Server s;
                  s.serverName = "localhost";
                  s.fingerprint = other.fingerprint;
                  s.publicKey = good.publicKey;
                  return s;
                },
                false,
                {"[TLS] certificate fingerprint mismatch", "CERT_FINGERPRINT_MISMATCH"},
                "certificate fingerprint mismatch. Expected: "},
        PinCase{"FingerprintInUpperCase",
                [](const Pins& good, const Pins&) {
                  Server s;
                  s.serverName = "localhost";
                  s.fingerprint = upper(good.fingerprint);
                  s.publicKey = good.publicKey;
                  return s;
                },
                false,
                {"[TLS] certificate fingerprint mismatch", "CERT_FINGERPRINT_MISMATCH"},
                "certificate fingerprint mismatch"},
        PinCase{"PublicKey",
                [](const Pins& good, const Pins& other) {
                  Server s;
                  s.serverName = "localhost";
                  s.fingerprint = good.fingerprint;
                  s.publicKey = other.publicKey;
                  return s;
                },
                false,
                {"[TLS] public key mismatch", "SERVER_PUB_KEY_MISMATCH"},
                "public key mismatch"},
        PinCase{"RsaLeafEvenWithMatchingDigests",
                [](const Pins& good, const Pins&) {
                  Server s;
                  s.serverName = "localhost";
                  s.fingerprint = good.fingerprint;
                  s.publicKey = good.publicKey;
                  return s;
                },
                true,
                {"[TLS] public key mismatch", "SERVER_PUB_KEY_MISMATCH"},
                "public key mismatch"}),
    [](const ::testing::TestParamInfo<PinCase>& param) { return std::string(param.param.name); });

// The log line must carry both digests in "Expected: …, Actual: …" form: the pinned value and the
// one computed from the served certificate.
TEST_F(RelayTest, FingerprintMismatchNamesBothDigestsInTheLog) {
  auto server = recordingServer(leaf);
  setServerHost(httpsUrl(*server));
  Server pinned = pinsFor(pins);
  pinned.fingerprint = std::string(64, 'a');
  startRelay(pinned);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get("/").result_int(), 502);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("certificate fingerprint mismatch. Expected: " + std::string(64, 'a') +
                     ", Actual: " + pins.fingerprint),
            std::string::npos)
      << log;
}

// Two requests open two connections, and each fails and raises its own event. A verdict is not
// reused across connections.
TEST_F(RelayTest, EveryNewConnectionIsCheckedAndReportedAgain) {
  auto server = recordingServer(leaf);
  // A ServerHost missing from the catalogue leaves the pinned entry empty.
  setServerHost(httpsUrl(*server));
  // An empty Server entry pins no name, so every handshake fails the server-name step.
  startRelay(Server{});
  EXPECT_EQ(get("/one").result_int(), 502);
  EXPECT_EQ(get("/two").result_int(), 502);
  EXPECT_EQ(tlsErrors().size(), 2u);
  EXPECT_EQ(server->connections(), 2);
}

// The three identities are an expired one, one from a CA that is not trusted, and one whose name
// does not fit. The expired one was valid from two days ago to one day ago, counting 86400 seconds
// per day. The third is named for chat.example.org while the relay connects to localhost. Each
// makes the standard verification fail. The relay must answer 502 and log the library's reason. It
// must not raise any pin event.
TEST_F(RelayTest, StandardVerificationFailuresSendNoEvent) {
  CertSpec expired;
  expired.notBeforeOffset = -2 * 86400;
  expired.notAfterOffset = -86400;
  const Issued expiredLeaf = ca.issue(expired);
  TestCa stranger("Unknown CA");
  const Issued untrusted = stranger.issue({});
  CertSpec otherName;
  otherName.commonName = "chat.example.org";
  otherName.dnsNames = {"chat.example.org"};
  const Issued wrongName = ca.issue(otherName);

  struct Case {
    const char* name;
    const Issued* identity;
    const char* reason;
  };
  for (const Case& c : {Case{"expired", &expiredLeaf, "certificate has expired"},
                        Case{"untrusted", &untrusted, "unable to get local issuer certificate"},
                        Case{"wrong host name", &wrongName, "hostname mismatch"}}) {
    SCOPED_TRACE(c.name);
    // Pins that this very certificate passes: only the standard verification can fail.
    if (relay) relay->stop();
    startRelay(pinsFor(testing::pinsFromOpensslCli(c.identity->certificatePem)));
    auto server = recordingServer(*c.identity);
    setServerHost(httpsUrl(*server));
    ::testing::internal::CaptureStderr();
    const auto response = get("/");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.result_int(), 502);
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
  // Checked after the loop, so an event raised in any of the three cases fails the test.
  EXPECT_TRUE(tlsErrors().empty());
}

// Clearing the extra anchors removes the test CA from the trusted set. The pinned leaf then fails
// standard verification: 502 and no event, like the cases above.
TEST_F(RelayTest, WithoutTheExtraAnchorTheTestCaIsNotTrusted) {
  auto server = recordingServer(leaf);
  setServerHost(httpsUrl(*server));
  startRelay(pinsFor(pins), [](RelayOptions& options) { options.extraTrustAnchorsPem.clear(); });
  EXPECT_EQ(get("/").result_int(), 502);
  EXPECT_TRUE(tlsErrors().empty());
}

// Fixture for mutual TLS. It issues a client-auth certificate with no DNS names from a CA of its
// own, separate from the server CA, and writes the certificate and key to files. The key is
// restricted to its owner, because the relay refuses a key that others can read.
class ClientCertificate : public RelayTest {
 protected:
  void SetUp() override {
    CertSpec client;
    client.commonName = "velto relay client";
    client.dnsNames = {};
    client.clientAuth = true;
    identity = clientCa.issue(client);
    certificatePath = (dir.path() / "client.crt").string();
    keyPath = (dir.path() / "client.key").string();
    testing::writeFile(certificatePath, identity.certificatePem);
    testing::writeFile(keyPath, identity.keyPem);
    std::filesystem::permissions(
        keyPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // A server that demands a certificate from `clientCa` and answers with its subject.
  std::unique_ptr<TestServer> demandingServer() {
    // Setting clientCaPem makes the backend demand a client certificate signed by clientCa. The
    // handler drains the body and replies with the certificate's subject; 11 is HTTP/1.1.
    testing::ServerTls tls = serverTls(leaf);
    tls.clientCaPem = clientCa.certificatePem();
    return std::make_unique<TestServer>(
        [](Peer& peer) {
          peer.readBody();
          http::response<http::string_body> response{http::status::ok, 11};
          response.body() = peer.clientCertificateSubject();
          peer.send(std::move(response));
        },
        tls);
  }

  TestCa clientCa{"Client CA"};
  Issued identity;
  std::string certificatePath;
  std::string keyPath;
};

// The subject reaches the backend in slash-separated form, showing that the relay presented the
// configured certificate.
TEST_F(ClientCertificate, IsPresentedWhenTheServerAsksForIt) {
  auto server = demandingServer();
  setServerHost(httpsUrl(*server));
  startRelay(pinsFor(pins), [&](RelayOptions& options) {
    options.clientIdentity = ClientIdentityFiles{certificatePath, keyPath};
  });
  const auto response = get("/");
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "/CN=velto relay client");
}

// With no identity configured, the backend's handshake fails, which is counted once on its side.
// The relay answers 502 without a TLS event, since no pin was involved.
TEST_F(ClientCertificate, WithoutOneTheDemandingServerRefusesAndTheRelayAnswers502) {
  auto server = demandingServer();
  setServerHost(httpsUrl(*server));
  startRelay(pinsFor(pins));
  EXPECT_EQ(get("/").result_int(), 502);
  EXPECT_EQ(server->failedHandshakes(), 1);
  EXPECT_TRUE(tlsErrors().empty());
}

// Each broken identity must make Relay::start return an error instead of a running relay. One is a
// key from another CA's certificate, readable only by its owner so that only the mismatch can
// fail. One is a key readable by group and others. One is a key path that does not exist.
TEST_F(ClientCertificate, UnusableIdentityStopsTheStart) {
  const TestCa otherCa("Other");
  CertSpec client;
  client.clientAuth = true;
  const Issued other = otherCa.issue(client);
  const std::string strangerKey = (dir.path() / "stranger.key").string();
  testing::writeFile(strangerKey, other.keyPem);
  std::filesystem::permissions(strangerKey, std::filesystem::perms::owner_read);
  const std::string openKey = (dir.path() / "open.key").string();
  testing::writeFile(openKey, identity.keyPem);
  std::filesystem::permissions(openKey, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);

  struct Case {
    const char* name;
    ClientIdentityFiles files;
    const char* error;
  };
  for (const Case& c :
       {Case{"key of another certificate", {certificatePath, strangerKey}, "does not belong"},
        Case{"key readable by others", {certificatePath, openKey}, "chmod 600"},
        Case{"key missing", {certificatePath, keyPath + ".gone"}, "has no key file"}}) {
    SCOPED_TRACE(c.name);
    RelayOptions options;
    options.port = 0;
    options.clientIdentity = c.files;
    auto started = Relay::start(options);
    ASSERT_FALSE(started.isOk());
    EXPECT_NE(started.error().text.find(c.error), std::string::npos) << started.error().text;
  }
}

}  // namespace
}  // namespace velto::relay
