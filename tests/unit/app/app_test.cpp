/*
 * Unit tests of App against a FakeShell and a fresh temporary home. They cover the record it
 * emits, start-up folder creation, the quit dialog, settings saved through the store and applied
 * live, notifications, the bound method table, shutdown and the screen lock. The fixture closes
 * any open store before building App, and closes it again after destroying App, so no test sees
 * another's store. Tests that need the store call openStore first; the others run with none open.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "db/db.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velto::app {
namespace {

using testing::FakeShell;
using testing::TempDir;

// Fills in the pinned fields with fixed values so the record test can check that none of them
// appears in the dump.
relay::Server server(std::string host, std::string alias, bool tor, bool isDefault) {
  relay::Server s;
  s.Host = std::move(host);
  s.Alias = std::move(alias);
  s.Tor = tor;
  s.Default = isDefault;
  s.serverName = "chat.example.org";
  // 64 repeated characters, later searched for in the dump to prove the fingerprint is left out.
  s.fingerprint = std::string(64, 'a');
  s.publicKey = std::string(64, 'b');
  return s;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::CloseDb();
    // The data folder is home/velto; beats of 30 and 60 ms keep any heartbeat started by a test
    // quick.
    app = std::make_unique<App>(AppOptions{.dataDir = (home.path() / "velto").string(),
                                           .firstBeat = std::chrono::milliseconds(30),
                                           .beatEvery = std::chrono::milliseconds(60)});
    app->setConfig(models::AppConfig::Defaults({"https://chat.example.org", home.str()}));
  }
  void TearDown() override {
    app.reset();
    db::CloseDb();
  }

  // The store file sits inside the data folder.
  void openStore() { ASSERT_TRUE(db::InitializeDb((home.path() / "velto/.velto").string())); }

  TempDir home;
  FakeShell shell;
  std::unique_ptr<App> app;
};

TEST_F(AppTest, RecordCarriesItsMembersInOrderWithoutPinsOrSecrets) {
  app->setServers({server("https://chat.example.org", "Official server", false, true),
                   server("http://abc.onion", "Official TOR server", true, false)});
  std::string text = app->record().dump();
  // The members must appear in this order; each search starts at the previous match, so two
  // swapped members fail the assertion.
  std::vector<std::string> order = {"\"config\":",           "\"appVersion\":\"0.10.2-alpha.1\"",
                                    "\"PublicKeyString\":",  "\"PublicKeyChecksum\":",
                                    "\"ECDHPubKeyString\":", "\"servers\":"};
  size_t at = 0;
  for (const auto& member : order) {
    size_t found = text.find(member, at);
    ASSERT_NE(found, std::string::npos) << member << " after " << at << " in " << text;
    at = found;
  }
  // A server entry carries exactly Host, Alias, Tor and Default, in that order.
  EXPECT_NE(
      text.find(
          R"({"Host":"http://abc.onion","Alias":"Official TOR server","Tor":true,"Default":false})"),
      std::string::npos);
  // Nothing follows the Host value with serverName, so the pinned fields are not written for the
  // first server either.
  EXPECT_EQ(text.find("chat.example.org\",\"serverName"), std::string::npos);
  EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos);
  // Six top-level members, the ones listed in order above.
  EXPECT_EQ(app->record().size(), 6u);
}

TEST_F(AppTest, StartupCreatesTheDataFoldersAndAnnouncesOnlyTheMissingOnes) {
  openStore();  // the store creates ~/velto together with ~/velto/.velto
  ::testing::internal::CaptureStdout();
  app->startup(shell);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string base = (home.path() / "velto").string();
  // The messages have no newline between them; the store already made the base folder, so only
  // keys and downloads are announced.
  EXPECT_EQ(out, "Creating " + base + "/keys directoryCreating " + base + "/downloads directory");
  for (const char* sub : {"", "/keys", "/downloads"}) {
    EXPECT_TRUE(std::filesystem::is_directory(base + sub)) << sub;
  }
  ::testing::internal::CaptureStdout();
  app->startup(shell);
  // On the second run every folder exists, so nothing is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(AppTest, StartupReportsAFolderItCannotCreateAndGoesOn) {
  // A file where the data folder should be: neither sub-folder can be made.
  testing::writeFile(home.path() / "velto", "not a folder");
  ::testing::internal::CaptureStdout();
  app->startup(shell);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string base = (home.path() / "velto").string();
  // Each failure is reported and start-up still tries the next folder.
  EXPECT_NE(out.find("Cannot create " + base + "/keys directory error: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("Cannot create " + base + "/downloads directory error: "), std::string::npos);
}

TEST_F(AppTest, BeforeCloseAsksAndEmitsLogoutWhenConfiguredWhateverTheAnswer) {
  struct Case {
    Result<std::string> answer;
    bool logoutOnShutdown;
    bool staysOpen;
    bool logoutEmitted;
  };
  // beforeClose returns true when the window stays open. "Yes" closes, while "Cancel" or an empty
  // answer keep it open. Logout is emitted when configured and an answer came back, whatever the
  // answer was. A failed dialog closes and emits nothing.
  const Case cases[] = {
      {std::string("Yes"), false, false, false}, {std::string("Yes"), true, false, true},
      {std::string("Cancel"), true, true, true}, {std::string("Cancel"), false, true, false},
      {std::string(""), false, true, false},     {Error{"no display"}, true, false, false},
  };
  for (const auto& c : cases) {
    // A fresh shell per case, so the emitted and dialog counts start at zero each time.
    FakeShell fresh;
    fresh.dialogAnswer = c.answer;
    auto config = app->config();
    config.LogoutOnShutdown = c.logoutOnShutdown;
    app->setConfig(config);
    EXPECT_EQ(app->beforeClose(fresh), c.staysOpen);
    auto emitted = fresh.emitted();
    EXPECT_EQ(emitted.size(), c.logoutEmitted ? 1u : 0u);
    if (c.logoutEmitted) {
      EXPECT_EQ(emitted[0].name, "app:logout");
      // The logout event carries an empty array as its data.
      EXPECT_EQ(emitted[0].data, bridge::Json::array());
    }
    ASSERT_EQ(fresh.dialogs().size(), 1u);
  }
  FakeShell asked;
  // FakeShell's default answer "Yes" is used here; only the dialog's options are checked.
  app->beforeClose(asked);
  const auto options = asked.dialogs().at(0);
  EXPECT_EQ(options.kind, shell::DialogKind::Question);
  EXPECT_EQ(options.title, "Are you sure you want to quit?");
  EXPECT_EQ(options.message, "Your conversations will be lost once you exit");
  EXPECT_EQ(options.buttons, (std::vector<std::string>{"Cancel", "Yes"}));
  EXPECT_EQ(options.defaultButton, "Yes");
  EXPECT_EQ(options.cancelButton, "Cancel");
}

TEST_F(AppTest, SavingSettingsWritesFirstThenUpdatesTheLiveConfiguration) {
  openStore();
  // A bool is stored as "1" or "0", and the store is written before the live value changes.
  EXPECT_TRUE(app->SaveSettingBoolValue("StartAtLogin", true));
  EXPECT_TRUE(app->config().StartAtLogin);
  EXPECT_EQ(db::DbReadSetting("StartAtLogin").value(), "1");

  EXPECT_TRUE(app->SaveSettingBoolValue("TorIsEnabled", false));
  EXPECT_EQ(db::DbReadSetting("TorIsEnabled").value(), "0");

  const std::string lock =
      R"({"Enabled":true,"LockAfterInactivity":true,"InactivityPeriod":3,"LockOnBackground":false,"Password":"$2a$14$abcdefghijklmnopqrstuv"})";
  // The lock configuration is stored verbatim and parsed into the live configuration.
  EXPECT_TRUE(app->SaveSettingValue("LockScreenConfig", lock));
  EXPECT_EQ(db::DbReadSetting("LockScreenConfig").value(), lock);
  EXPECT_EQ(app->config().LockScreenConfig.InactivityPeriod, 3u);
  EXPECT_EQ(app->config().LockScreenConfig.Password, "$2a$14$abcdefghijklmnopqrstuv");

  // Unknown keys are stored and change nothing live.
  EXPECT_TRUE(app->SaveSettingValue("SomethingElse", "x"));
  // The stored text is read back unchanged.
  EXPECT_EQ(app->ReadSettingValue("SomethingElse").value(), "x");
  EXPECT_FALSE(app->ReadSettingValue("NeverSaved"));
  // The stored "1" is read back as true.
  EXPECT_TRUE(app->ReadSettingBoolValue("StartAtLogin").value());
}

TEST_F(AppTest, AValueOfTheWrongKindIsStoredButFailsTheCallAndKeepsTheLiveValue) {
  openStore();
  ::testing::internal::CaptureStdout();
  // StartAtLogin takes a bool, so the text "1" is written to the store and then fails when it is
  // applied live.
  Status saved = app->SaveSettingValue("StartAtLogin", "1");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().text.empty());
  // The recovery message must start stdout, at position 0.
  EXPECT_EQ(out.rfind("Recovering from panic saveSettingValue: ", 0), 0u) << out;
  EXPECT_FALSE(app->config().StartAtLogin);
  EXPECT_EQ(db::DbReadSetting("StartAtLogin").value(), "1");

  ::testing::internal::CaptureStdout();
  // Language takes text, so a bool for it fails and the live value stays.
  EXPECT_FALSE(app->SaveSettingBoolValue("Language", true));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(app->config().Language, "en");
}

TEST_F(AppTest, SavesFailWithoutAStoreAndLeaveTheConfigurationAlone) {
  // No openStore here: with no store every save and read fails.
  EXPECT_FALSE(app->SaveSettingValue("Language", "it"));
  EXPECT_EQ(app->config().Language, "en");
  EXPECT_FALSE(app->ReadSettingValue("Language"));
  EXPECT_FALSE(app->ReadSettingBoolValue("StartAtLogin"));
}

TEST_F(AppTest, FlagsAndNotificationsGoThroughTheShell) {
  EXPECT_FALSE(app->isAuthenticated());
  app->SetIsAuthenticated();
  EXPECT_TRUE(app->isAuthenticated());
  app->Logout();
  EXPECT_FALSE(app->isAuthenticated());

  auto before = app->record().dump();
  // In this state WipeoutAndClose leaves the record unchanged.
  app->WipeoutAndClose();
  EXPECT_EQ(app->record().dump(), before);

  // Before startup there is no shell to show the notification through.
  EXPECT_FALSE(app->ShowNativeNotification("New message", "early"));  // no shell yet
  app->startup(shell);
  EXPECT_TRUE(app->ShowNativeNotification("A \"quoted\" title", "You have new unread messages"));
  // The shell's error text is passed through unchanged.
  shell.notificationResult = Error{"The name org.freedesktop.Notifications was not provided"};
  Status failed = app->ShowNativeNotification("t", "m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "The name org.freedesktop.Notifications was not provided");
}

TEST_F(AppTest, TheBoundTableRejectsBadCallsBeforeTouchingTheStore) {
  openStore();
  bridge::Registry registry;
  app->bindMethods(registry);
  for (const char* name : {"SetIsAuthenticated", "Logout", "WipeoutAndClose", "SaveSettingValue",
                           "SaveSettingBoolValue", "ReadSettingValue", "ReadSettingBoolValue",
                           "ShowNativeNotification"}) {
    EXPECT_TRUE(registry.has(name)) << name;
  }
  // One argument short is refused, and nothing reaches the store.
  auto oneShort = registry.call("SaveSettingValue", bridge::Json::array({"Language"}));
  EXPECT_FALSE(oneShort.resolved);
  EXPECT_FALSE(db::DbReadSetting("Language"));
  auto wrongKind =
      registry.call("SaveSettingBoolValue", bridge::Json::array({"StartAtLogin", "1"}));
  EXPECT_FALSE(wrongKind.resolved);
  EXPECT_FALSE(db::DbReadSetting("StartAtLogin"));
  auto good = registry.call("SaveSettingValue", bridge::Json::array({"Language", "pl"}));
  EXPECT_TRUE(good.resolved);
  // A successful save resolves with no value.
  EXPECT_FALSE(good.value);
  EXPECT_EQ(app->config().Language, "pl");
}

TEST_F(AppTest, ShutdownClosesTheStoreAndCanRunWithoutOne) {
  // Shutdown with no store open still runs.
  app->shutdown(shell);  // no store: nothing to close
  openStore();
  EXPECT_TRUE(app->SaveSettingValue("Language", "it"));
  app->shutdown(shell);
  // The read fails because shutdown closed the store, not because the value was lost.
  EXPECT_FALSE(db::DbReadSetting("Language"));
}

}  // namespace
}  // namespace velto::app

namespace velto::app {
namespace {

// The screen lock as the shell drives it: the foreground handler subscribed at start-up and
// the inactivity watcher armed at page-ready, both locking a signed-in user exactly once.
TEST(AppScreenLock, StartupAndPageReadyWireTheLock) {
  testing::TempDir home;
  FakeShell shell;
  // lockPeriodUnit shortens the unit the inactivity period is counted in, so the watcher armed at
  // page-ready fires well within the wait below.
  App app({.dataDir = (home.path() / "velto").string(),
           .firstBeat = std::chrono::milliseconds(30),
           .beatEvery = std::chrono::milliseconds(60),
           .lockPeriodUnit = std::chrono::milliseconds(40)});
  auto config = models::AppConfig::Defaults({"https://chat.example.org", home.str()});
  config.LockScreenConfig.Enabled = true;
  config.LockScreenConfig.LockOnBackground = true;
  app.setConfig(config);
  app.startup(shell);
  app.SetIsAuthenticated();

  // One object argument; leaving the foreground locks a signed-in user because LockOnBackground is
  // on.
  shell.deliver("app:foreground", bridge::Json::array({{{"isInForeground", false}}}));
  EXPECT_EQ(shell.count("app:screen:lock"), 1u);
  // A payload that is not an object is ignored, and no second lock is emitted.
  shell.deliver("app:foreground", bridge::Json::array({"not an object"}));
  EXPECT_EQ(shell.count("app:screen:lock"), 1u) << "a wrongly shaped payload changes nothing";

  config.LockScreenConfig.LockOnBackground = false;
  config.LockScreenConfig.LockAfterInactivity = true;
  config.LockScreenConfig.InactivityPeriod = 1;
  // bcrypt cost 4 keeps the hashing fast.
  config.LockScreenConfig.Password = lock::bcryptHash("correct horse", 4).value();
  app.setConfig(config);
  bridge::Registry registry;
  app.bindMethods(registry);
  // A wrong password returns false and emits no unlock event.
  EXPECT_EQ(registry.call("UnlockScreen", bridge::Json::array({"wrong"})).value.value(),
            bridge::Json(false));
  EXPECT_EQ(registry.call("UnlockScreen", bridge::Json::array({"correct horse"})).value.value(),
            bridge::Json(true));
  EXPECT_EQ(shell.count("app:screen:unlock"), 1u);
  app.domReady(shell);
  // Two locks in all: the one from the foreground event and the one from the watcher.
  EXPECT_TRUE(shell.waitFor("app:screen:lock", 2, std::chrono::seconds(10)))
      << "the watcher made at page-ready locks after the inactivity period";
  // Shutdown stops the running work before the app and the shell go out of scope.
  app.shutdown(shell);
}

}  // namespace
}  // namespace velto::app
