/*
 * Tests runProgram with a scripted runner in place of the desktop shell. The program parses a
 * server catalogue, uses the store under a temporary home, starts the relay and hands window
 * options, hooks and the method registry to the runner. ScriptedRunner calls the hooks in the
 * shell's order: startup, domReady, a wait for the first velto:onload and one bound call. It then
 * calls beforeClose, and shutdown only when closing is allowed. Failures in the catalogue, the
 * relay or the run end with status 1 and a message on standard error.
 */
#include "app/program.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "db/db.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velto::app {
namespace {

// The first server carries its pins; the onion entry has only host, alias and tor.
constexpr std::string_view kCatalogue = R"(servers:
  - host: https://chat.example.org
    alias: Official server
    tor: false
    default: true
    server_name: chat.example.org
    fingerprint: 0000000000000000000000000000000000000000000000000000000000000000
    public_key: 1111111111111111111111111111111111111111111111111111111111111111
  - host: http://exampleonionaddress.onion
    alias: Official TOR server
    tor: true
)";

// Runs the hooks the way the desktop shell would, and records what it was handed.
class ScriptedRunner : public shell::Runner {
 public:
  Status run(const shell::WindowOptions& options, const shell::Hooks& hooks,
             const bridge::Registry& registry) override {
    ran = true;
    title = options.title;
    hooks.startup(shell);
    hooks.domReady(shell);
    // Waiting for the first onload makes sure the page-ready work ran before the bound call.
    onloadArrived = shell.waitFor("velto:onload", 1, std::chrono::seconds(5));
    // The call goes through the registry, the same path a call from the page takes.
    auto reply = registry.call("SaveSettingBoolValue", bridge::Json::array({"StartAtLogin", true}));
    saved = reply.resolved;
    // beforeClose returning false lets the window close; FakeShell answers "Yes" by default, so
    // shutdown runs and closes the store.
    if (!hooks.beforeClose(shell)) hooks.shutdown(shell);
    return result;
  }

  testing::FakeShell shell;
  Status result;
  bool ran = false;
  bool onloadArrived = false;
  bool saved = false;
  std::string title;
};

ProgramSetup setupIn(const testing::TempDir& home, std::string_view catalogue) {
  // The catalogue text, home folder, data folder and store path, each under the temporary home.
  ProgramSetup setup{catalogue, home.str(), home.str() + "/velto", home.str() + "/velto/.velto"};
  setup.relayPort = 0;  // any free port: the product's own may be in use on this machine
  return setup;
}

// A listening socket on a loopback port, so that the relay finds it taken.
class TakenPort {
 public:
  TakenPort() {
    // Port 0 on the IPv4 loopback lets the kernel choose; getsockname reads the chosen port back.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // ADD_FAILURE rather than an ASSERT, because googletest's fatal assertions cannot be used in
      // a constructor.
      ADD_FAILURE() << "cannot take a loopback port";
    }
    port_ = ntohs(address.sin_port);
  }
  // Closing the socket releases the port.
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Program, RunsTheShellWithTheStoredConfigurationAndTheCatalogue) {
  testing::TempDir home;
  // A stored Language of "pl" must reach the record, proving the program loads stored settings.
  ASSERT_TRUE(db::InitializeDb(home.str() + "/velto/.velto"));
  ASSERT_TRUE(db::DbWriteSetting("Language", "pl"));
  // Closed so that runProgram opens the store itself.
  db::CloseDb();

  ScriptedRunner runner;
  EXPECT_EQ(runProgram(runner, setupIn(home, kCatalogue)), 0);
  ASSERT_TRUE(runner.ran);
  EXPECT_EQ(runner.title, "velto-desktop");
  ASSERT_TRUE(runner.onloadArrived);
  // The first emitted event is the onload; its only data item is the record.
  const auto record = runner.shell.emitted().at(0).data.at(0);
  EXPECT_EQ(record["config"]["Language"], "pl");
  EXPECT_EQ(record["config"]["ServerHost"], "https://chat.example.org");
  EXPECT_EQ(record["config"]["BaseSaveDir"], home.str() + "/velto");
  ASSERT_EQ(record["servers"].size(), 2u);
  EXPECT_EQ(record["servers"][1]["Alias"], "Official TOR server");
  EXPECT_TRUE(runner.saved);

  // The save survived the shutdown hook's close and the next start reads it.
  ASSERT_TRUE(db::InitializeDb(home.str() + "/velto/.velto"));
  EXPECT_EQ(db::DbReadSetting("StartAtLogin").value(), "1");
  db::CloseDb();
}

TEST(Program, ACatalogueThatDoesNotParseEndsWithStatusOneBeforeAnyWindow) {
  testing::TempDir home;
  ScriptedRunner runner;
  ::testing::internal::CaptureStderr();
  // An unclosed flow sequence fails to parse.
  int status = runProgram(runner, setupIn(home, "servers: [unclosed\n"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(runner.ran);
  EXPECT_NE(err.find(" error: "), std::string::npos) << err;
}

TEST(Program, AFailedShellRunIsLoggedAndEndsWithStatusOne) {
  testing::TempDir home;
  ScriptedRunner runner;
  // The runner runs all the hooks and then reports this failure.
  runner.result = Error{"cannot open display"};
  ::testing::internal::CaptureStderr();
  int status = runProgram(runner, setupIn(home, kCatalogue));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("cannot open display"), std::string::npos) << err;
}

TEST(Program, ARelayThatCannotStartEndsWithStatusOneBeforeAnyWindow) {
  struct Case {
    const char* what;
    std::function<void(const testing::TempDir&, ProgramSetup&)> arrange;
    const char* logged;
  };
  // The port stays taken for the whole loop.
  TakenPort taken;
  const Case cases[] = {
      {"the relay's port is taken",
       [&taken](const testing::TempDir&, ProgramSetup& setup) { setup.relayPort = taken.port(); },
       "ddress already in use"},
      {"a client certificate without its key",
       [](const testing::TempDir& home, ProgramSetup&) {
         std::filesystem::create_directories(home.path() / "velto/relay");
         // A certificate file with no key beside it; the error must name the missing client.key.
         std::ofstream(home.path() / "velto/relay/client.crt") << "not a certificate\n";
       },
       "client.key"},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so the certificate written by one case is absent from the other.
    testing::TempDir home;
    ProgramSetup setup = setupIn(home, kCatalogue);
    c.arrange(home, setup);
    ScriptedRunner runner;
    ::testing::internal::CaptureStderr();
    const int status = runProgram(runner, setup);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_FALSE(runner.ran) << c.what;
    EXPECT_NE(err.find(c.logged), std::string::npos) << c.what << ": " << err;
  }
}

}  // namespace
}  // namespace velto::app
