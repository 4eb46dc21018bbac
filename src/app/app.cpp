/*
 * Implements the backend record the shell drives. The constructor wires the screen lock and the
 * transfer service back into the record through lambdas that read config() and call emitToPage.
 * startup stores the shell pointer that lets those events through, and domReady restarts the
 * heartbeat that sends record() to the page. shutdown stops the heartbeat and the lock, removes
 * downloaded files and closes the store. A setting is written to the store before it enters
 * config_, which is changed only under stateMutex_. bindMethods exposes the App's own calls and
 * the key, crypto, lock, transfer and relay calls to the page by name.
 */
#include "app/app.h"

#include <filesystem>
#include <system_error>

#include "crypto/file.h"
#include "crypto/message.h"
#include "db/db.h"
#include "relay/tor_probe.h"
#include "support/log.h"
#include "support/paths.h"

namespace velto::app {
namespace {

// The record is logged at every page load; the lock password's hash must not reach the log.
bridge::Json redactedForLog(bridge::Json record) {
  // The record arrives by value, so only this copy changes and the beats still send the real one.
  // A non-empty password becomes "(set)"; an empty one is left as it is.
  auto& lock = record["config"]["LockScreenConfig"];
  if (lock.contains("Password") && !lock["Password"].get_ref<const std::string&>().empty()) {
    lock["Password"] = "(set)";
  }
  return record;
}

}  // namespace

// Each read goes straight to the store through db, so the configuration model sees the text last
// written for a key.
models::SettingsReader storedSettings() {
  return {[](const std::string& key) { return db::DbReadSetting(key); },
          [](const std::string& key) { return db::DbReadSettingBoolValue(key); }};
}

// The later initialisers read options_, not the moved-from parameter; this works because options_
// is declared first. The lambdas capture this and run later, so nothing reaches the page until
// startup stores the shell. downloadedFiles_ is declared before transfer_, so it is already built
// when transfer_ receives it.
App::App(AppOptions options)
    : options_(std::move(options)),
      keyStore_({.dataDir = options_.dataDir, .homeDir = paths::homeDir()}),
      heartbeat_(options_.firstBeat, options_.beatEvery),
      screenLock_({.emit = [this](const std::string& name,
                                  const bridge::Json& data) { emitToPage(name, data); },
                   .settings = [this] { return config().LockScreenConfig; },
                   .periodUnit = options_.lockPeriodUnit}),
      transfer_({.relay = {.host = "localhost", .port = options_.relayPort},
                 .downloadsDir = options_.dataDir + "/downloads",
                 .serverHost = [this] { return config().ServerHost; },
                 .emit = [this](const std::string& name,
                                bridge::Json values) { emitToPage(name, std::move(values)); }},
                downloadedFiles_) {}

// The heartbeat is stopped first, joining its thread, so no beat can call record() while members
// are torn down.
App::~App() {
  heartbeat_.stop();
  screenLock_.shutdown();
}

void App::setConfig(models::AppConfig config) {
  std::lock_guard lock(stateMutex_);
  config_ = std::move(config);
}

// There is no lock here: the servers are set once before the shell runs and are only read after
// that.
void App::setServers(std::vector<relay::Server> servers) { servers_ = std::move(servers); }

// Returns a copy taken under stateMutex_, so the relay's settings lambda and the screen lock read
// a consistent configuration without holding the lock.
models::AppConfig App::config() const {
  std::lock_guard lock(stateMutex_);
  return config_;
}

void App::emitToPage(const std::string& name, bridge::Json data) {
  // ctx_ stays null until startup, so events emitted earlier, by the screen lock or a transfer,
  // are dropped.
  if (shell::Shell* ctx = ctx_.load()) ctx->emitEvent(name, std::move(data));
}

bool App::isAuthenticated() const { return screenLock_.isAuthenticated(); }

// Only the configuration is copied under stateMutex_. The key texts come from the key store and
// the servers without a lock, so the record is not one snapshot across all three.
bridge::Json App::record() const {
  bridge::Json record = bridge::Json::object();
  {
    std::lock_guard lock(stateMutex_);
    record["config"] = models::toJson(config_);
  }
  record["appVersion"] = kAppVersion;
  const keys::KeyTexts keys = keyStore_.texts();
  record["PublicKeyString"] = keys.PublicKeyString;
  record["PublicKeyChecksum"] = keys.PublicKeyChecksum;
  record["ECDHPubKeyString"] = keys.ECDHPubKeyString;
  bridge::Json servers = bridge::Json::array();
  for (const auto& server : servers_) servers.push_back(relay::toJson(server));
  record["servers"] = std::move(servers);
  return record;
}

void App::createDataFolders() {
  const std::string base = options_.dataDir;
  // create_directories also makes missing parents. The error_code overloads keep a failure from
  // throwing: it is logged, and the loop goes on to the next folder.
  for (const std::string& path : {base, base + "/keys", base + "/downloads"}) {
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    // Only a path known to be missing is created; one whose state cannot be told is left.
    if (status.type() != std::filesystem::file_type::not_found) continue;
    log::outRaw("Creating " + path + " directory");
    std::filesystem::create_directories(path, error);
    if (error) {
      log::out("Cannot create " + path + " directory error: " + error.message());
    }
  }
}

void App::startup(shell::Shell& ctx) {
  // The folders exist before the keys are loaded. The shell is stored before the foreground
  // handler is registered, so the lock's events reach the page from then on.
  createDataFolders();
  keyStore_.LoadOwnKeys();
  ctx_.store(&ctx);
  ctx.onEvent("app:foreground",
              [this](const bridge::Json& data) { screenLock_.onForeground(data); });
}

void App::domReady(shell::Shell& ctx) {
  const auto environment = ctx.environment();
  log::line("domReady " + bridge::toText(redactedForLog(record())) + " " + environment.buildType +
            " " + environment.platform + " " + environment.arch);
  // A reload restarts the one heartbeat: its first beat comes 250 ms after the new load.
  heartbeat_.restart(
      [this, &ctx] { ctx.emitEvent("velto:onload", bridge::Json::array({record()})); });
  // Each beat builds record() afresh, so later beats carry the configuration as it stands at that
  // beat. The lock learns that the page is ready only after the heartbeat has been restarted.
  screenLock_.pageReady();
}

bool App::beforeClose(shell::Shell& ctx) {
  shell::MessageDialogOptions dialog;
  dialog.kind = shell::DialogKind::Question;
  dialog.title = "Are you sure you want to quit?";
  dialog.message = "Your conversations will be lost once you exit";
  dialog.buttons = {"Cancel", "Yes"};
  dialog.defaultButton = "Yes";
  dialog.cancelButton = "Cancel";
  // A failed dialog and the answer "Yes" both return false; any other answer, such as "Cancel",
  // returns true.
  auto answer = ctx.messageDialog(dialog);
  if (!answer) return false;
  // The logout event depends only on LogoutOnShutdown and is sent before the answer is compared.
  if (config().LogoutOnShutdown) ctx.emitEvent("app:logout", bridge::Json::array());
  return answer.value() != "Yes";
}

void App::shutdown(shell::Shell& /*ctx*/) {
  // The heartbeat and the lock stop first and the store closes last. The value of
  // CleanupDownloadedFilesOnClose is read through config() at this moment, so the latest saved
  // value is the one passed to the removal.
  heartbeat_.stop();
  screenLock_.shutdown();
  transfer::removeDownloadedFiles(downloadedFiles_,
                                  config().FileSharing.CleanupDownloadedFilesOnClose);
  db::CloseDb();
}

// The lambdas follow the order of shell::Hooks' members and capture this, so the App must outlive
// the shell's run.
shell::Hooks App::hooks() {
  return {
      [this](shell::Shell& ctx) { startup(ctx); },
      [this](shell::Shell& ctx) { domReady(ctx); },
      [this](shell::Shell& ctx) { return beforeClose(ctx); },
      [this](shell::Shell& ctx) { shutdown(ctx); },
  };
}

shell::WindowOptions App::windowOptions() {
  shell::WindowOptions options;
  options.title = "velto-desktop";
  options.width = 1024;
  options.height = 768;
  options.minWidth = 460;
  options.minHeight = 600;
  options.maxWidth = 1200;
  // maxHeight equals the starting height, so the height can only range from 600 to 768, while the
  // width ranges from 460 to 1200.
  options.maxHeight = 768;
  options.resizable = true;
  options.hideOnClose = true;
  options.defaultContextMenu = false;
  options.programName = "Velto";
  options.aboutTitle = "Velto desktop application";
  options.aboutMessage = "End-to-end encrypted chat";
  options.iconAsset = "assets/velto_logo_color.png";
  return options;
}

// Both only set the signed-in flag held by the screen lock; isAuthenticated reads it back from the
// same place.
void App::SetIsAuthenticated() { screenLock_.setAuthenticated(true); }

void App::Logout() { screenLock_.setAuthenticated(false); }

void App::WipeoutAndClose() {}

Status App::saveSetting(const std::string& key, const std::string& stored,
                        const models::SettingValue& value) {
  // A value of the wrong kind for its key is a fault of the configuration model; it must
  // not escape the call. The stored text stays, as it was written first.
  try {
    // The store is written before config_, so a failed write returns its error and leaves the
    // configuration untouched.
    if (auto written = db::DbWriteSetting(key, stored); !written) return written;
    std::lock_guard lock(stateMutex_);
    // If Set throws, unwinding releases the mutex, and the handlers below turn the exception into
    // an Error that carries its text.
    config_.Set(key, value);
    return {};
  } catch (const std::exception& fault) {
    log::out(std::string("Recovering from panic saveSettingValue: ") + fault.what());
    return Error{fault.what()};
  } catch (...) {
    log::out("Recovering from panic saveSettingValue: unknown panic");
    return Error{"unknown panic"};
  }
}

Status App::SaveSettingValue(const std::string& key, const std::string& value) {
  return saveSetting(key, value, value);
}

Status App::SaveSettingBoolValue(const std::string& key, bool value) {
  // A boolean is stored as text and set as a bool: true writes "1".
  return saveSetting(key, value ? "1" : "0", value);
}

// Both reads come from the store, not from config_.
Result<std::string> App::ReadSettingValue(const std::string& key) { return db::DbReadSetting(key); }

Result<bool> App::ReadSettingBoolValue(const std::string& key) {
  return db::DbReadSettingBoolValue(key);
}

Status App::ShowNativeNotification(const std::string& title, const std::string& message) {
  shell::Shell* ctx = ctx_.load();
  // Before startup there is no shell, so the call fails with an error instead of being silently
  // dropped as in emitToPage.
  if (!ctx) return Error{"the desktop shell is not ready"};
  return ctx->showNotification(title, message);
}

void App::bindKeyMethods(bridge::Registry& registry) {
  registry.bind("GenerateRsaKeyPair", [this] { keyStore_.GenerateRsaKeyPair(); });
  registry.bind("ReadRsaPubKeyToString", [this] { return keyStore_.ReadRsaPubKeyToString(); });
  registry.bind("ReadECDHKeys", [this] { return keyStore_.ReadECDHKeys(); });
  registry.bind("SavePublicKey", [this](std::string user, std::string key, std::string id) {
    return keyStore_.SavePublicKey(user, key, id);
  });
  registry.bind("SaveEcdsaPublicKey", [this](std::string user, std::string key) {
    return keyStore_.SaveEcdsaPublicKey(user, key);
  });
  registry.bind("GetConnectedWithUsers", [this] { return keyStore_.GetConnectedWithUsers(); });
  registry.bind("ReadRsaPubKey", [this] {
    return bridge::Withheld<Result<keys::RsaPublicKeyWithText>>{keyStore_.ReadRsaPubKey()};
  });
  registry.bind("ReadRsaPubKeyForUser",
                [this](std::string user) { return keyStore_.ReadRsaPubKeyForUser(user); });
  registry.bind("EncryptMessageWithPubKey",
                [this](std::string text, std::string user) -> Result<bridge::Bytes> {
                  // On success the sealed bytes are wrapped as bridge::Bytes; an error is passed
                  // on unchanged.
                  auto sealed = crypto::EncryptMessageWithPubKey(keyStore_, text, user);
                  if (!sealed) return sealed.error();
                  return bridge::Bytes{std::move(sealed).value()};
                });
  registry.bind("EncryptMessage",
                [this](std::string text, std::string ignored) -> Result<bridge::Bytes> {
                  auto sealed = crypto::EncryptMessage(keyStore_, text, ignored);
                  if (!sealed) return sealed.error();
                  return bridge::Bytes{std::move(sealed).value()};
                });
  registry.bind("DecryptMessage", [this](bridge::Bytes ciphertext) {
    return crypto::DecryptMessage(keyStore_, ciphertext.data);
  });
  registry.bind("EncryptFile", [](std::string path) { return crypto::EncryptFile(path); });
  // DecryptFile receives the same downloadedFiles_ that transfer_ and the shutdown cleanup use.
  registry.bind("DecryptFile", [this](std::string path, std::string keyHex) {
    return crypto::DecryptFile(path, keyHex, downloadedFiles_);
  });
  registry.bind("WriteRawBytesToFile", [](std::string base64Text) {
    // The file goes under the system temp folder, not under dataDir.
    return crypto::WriteRawBytesToFile(base64Text, std::filesystem::temp_directory_path().string());
  });
}

void App::bindMethods(bridge::Registry& registry) {
  registry.bind("SetIsAuthenticated", [this] { SetIsAuthenticated(); });
  registry.bind("Logout", [this] { Logout(); });
  registry.bind("WipeoutAndClose", [this] { WipeoutAndClose(); });
  registry.bind("SaveSettingValue", [this](std::string key, std::string value) {
    return SaveSettingValue(key, value);
  });
  registry.bind("SaveSettingBoolValue",
                [this](std::string key, bool value) { return SaveSettingBoolValue(key, value); });
  registry.bind("ReadSettingValue", [this](std::string key) { return ReadSettingValue(key); });
  registry.bind("ReadSettingBoolValue",
                [this](std::string key) { return ReadSettingBoolValue(key); });
  bindKeyMethods(registry);
  registry.bind("LockScreen", [this] { screenLock_.LockScreen(); });
  registry.bind("UnlockScreen",
                [this](std::string password) { return screenLock_.UnlockScreen(password); });
  registry.bind("LockScreenVerifyPwd",
                [this](std::string password) { return screenLock_.LockScreenVerifyPwd(password); });
  registry.bind("IsLocked", [this] { return screenLock_.IsLocked(); });
  registry.bind("RestartInactivityCheck", [this] { screenLock_.RestartInactivityCheck(); });
  registry.bind("BcryptPwd", [](std::string password) { return lock::BcryptPwd(password); });
  registry.bind("SelectFilesToUpload", [this]() -> Result<std::vector<std::string>> {
    shell::Shell* ctx = ctx_.load();
    // This needs the shell, so before startup it fails the same way ShowNativeNotification does.
    if (!ctx) return Error{"the desktop shell is not ready"};
    return transfer::SelectFilesToUpload(*ctx);
  });
  registry.bind("UploadFiles", [this](std::string plainPath, std::vector<std::string> encrypted,
                                      std::uint64_t fileTtl, std::string jwt) {
    return transfer_.UploadFiles(plainPath, encrypted, fileTtl, jwt);
  });
  registry.bind("DownloadFile", [this](std::string jwt, std::string sender, std::string attachment,
                                       std::string ignored, bridge::AnyMap options) {
    return transfer_.DownloadFile(jwt, sender, attachment, ignored, options);
  });
  registry.bind("CheckIfTorProxyIsRunning", [this](std::string proxy) {
    // The check URL and extra trust anchors are fixed in AppOptions at construction.
    return relay::CheckIfTorProxyIsRunning(
        proxy,
        {.checkUrl = options_.torCheckUrl, .extraTrustAnchorsPem = options_.extraTrustAnchorsPem});
  });
  registry.bind("IsPackageInstalled", [this](std::string command) {
    shell::Shell* ctx = ctx_.load();
    // Before startup the platform is passed as an empty string.
    return relay::IsPackageInstalled(command, ctx ? ctx->environment().platform : "");
  });
  registry.bind("ShowNativeNotification", [this](std::string title, std::string message) {
    return ShowNativeNotification(title, message);
  });
}

}  // namespace velto::app
