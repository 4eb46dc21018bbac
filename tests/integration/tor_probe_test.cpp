// The Tor probe against real parts: a real SOCKS5 proxy (microsocks) in front of a TLS server
// that answers like the check service, a proxy that accepts and never answers, and nothing
// listening at all.

#include "relay/tor_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "certs.h"
#include "microsocks.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace velto::relay {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

TEST(TorProbe, ReturnsTheCheckServiceAnswerFetchedThroughTheProxy) {
  if (std::string(VELTO_MICROSOCKS).empty()) GTEST_SKIP() << "microsocks is not installed";
  testing::TestCa ca;
  const auto leaf = ca.issue({});
  std::string askedTarget;
  testing::TestServer service(
      [&askedTarget](testing::Peer& peer) {
        askedTarget = std::string(peer.request().target());
        http::response<http::string_body> answer{http::status::ok, 11};
        answer.set(http::field::content_type, "application/json");
        answer.body() = R"({"IsTor":true,"IP":"198.51.100.7"})";
        answer.prepare_payload();
        peer.send(std::move(answer));
      },
      testing::ServerTls{leaf.certificatePem, leaf.keyPem, ""});
  testing::Microsocks proxy;

  const TorCheckOptions options{
      .checkUrl = "https://localhost:" + std::to_string(service.port()) + "/api/ip",
      .extraTrustAnchorsPem = ca.certificatePem()};
  auto answer = CheckIfTorProxyIsRunning("127.0.0.1:" + std::to_string(proxy.port()), options);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer.value(), R"({"IsTor":true,"IP":"198.51.100.7"})");
  EXPECT_EQ(askedTarget, "/api/ip");

  // The standard verification stays on: without the test CA the answer is refused.
  auto untrusted = CheckIfTorProxyIsRunning("127.0.0.1:" + std::to_string(proxy.port()),
                                            {.checkUrl = options.checkUrl});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text.find("TLS"), std::string::npos) << untrusted.error().text;
}

TEST(TorProbe, FailsWithinTheTimeLimitWhenTheProxyIsAbsentSilentOrMalformed) {
  // Accepts and then says nothing until the client gives up.
  testing::RawServer silent([](int fd) {
    char byte = 0;
    while (::read(fd, &byte, 1) > 0) {
    }
  });
  const TorCheckOptions options{.checkUrl = "https://check.example.org/api/ip"};
  struct Case {
    std::string proxy;
    std::string mentions;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(testing::freePort()), "127.0.0.1"},
      {"127.0.0.1:" + std::to_string(silent.port()), "did not answer within 5"},
      {"no port here", "host:port"},
      {"127.0.0.1:99999", "host:port"},
  };
  for (const auto& c : cases) {
    const auto started = Clock::now();
    auto answer = CheckIfTorProxyIsRunning(c.proxy, options);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(answer) << c.proxy;
    EXPECT_NE(answer.error().text.find(c.mentions), std::string::npos)
        << c.proxy << ": " << answer.error().text;
    // Bounded by the time limit, not by the operating system's connection time-outs.
    EXPECT_LT(took, std::chrono::seconds(30)) << c.proxy;
  }
}

TEST(TorProbe, FindsExecutablesOnTheSearchPathOnly) {
  testing::TempDir dir;
  const auto tool = dir.path() / "tool";
  const auto plain = dir.path() / "plain";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::ofstream(plain) << "data\n";
  ::chmod(tool.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  std::filesystem::create_directory(dir.path() / "folder");
  const std::string searchPath = "/nonexistent:" + dir.str();

  EXPECT_EQ(findExecutable("tool", searchPath).value(), (dir.path() / "tool").string());
  for (const char* missing : {"plain", "folder", "absent", ""}) {
    EXPECT_FALSE(findExecutable(missing, searchPath)) << missing;
  }
  EXPECT_FALSE(findExecutable("tool", "/nonexistent")) << "only the search path is looked in";
  EXPECT_TRUE(findExecutable(tool.string(), "")) << "a path is taken as it is";

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(IsPackageInstalled("velto-no-such-tool", "linux"));
  EXPECT_TRUE(IsPackageInstalled("velto-no-such-tool", "windows"));
  EXPECT_FALSE(IsPackageInstalled("velto-no-such-tool", "darwin"));
  EXPECT_TRUE(IsPackageInstalled("sh", "linux"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("commandExists error"), std::string::npos) << out;
  EXPECT_NE(out.find("commandExists windows error"), std::string::npos) << out;
}

}  // namespace
}  // namespace velto::relay
