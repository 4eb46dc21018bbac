#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/heartbeat.h"
#include "bridge/registry.h"
#include "keys/key_store.h"
#include "lock/screen_lock.h"
#include "models/config.h"
#include "relay/catalogue.h"
#include "shell/shell.h"
#include "support/downloaded_files.h"
#include "support/result.h"
#include "transfer/transfer.h"

namespace velto::app {

inline constexpr const char* kAppVersion = "0.10.2-alpha.1";

// Reads of the settings store, as the configuration model asks for them.
models::SettingsReader storedSettings();

struct AppOptions {
  std::string dataDir;  // ~/velto
  std::chrono::milliseconds firstBeat{250};
  std::chrono::milliseconds beatEvery{3000};
  // What one unit of the lock's inactivity period lasts; tests shorten it.
  std::chrono::nanoseconds lockPeriodUnit = std::chrono::minutes(1);
  // The relay the backend's own uploads and downloads go through.
  std::uint16_t relayPort = 8080;
  // The Tor probe's check service and the trust anchors beside the system's roots.
  std::string torCheckUrl{};
  std::string extraTrustAnchorsPem{};
};

// The backend's one record: configuration, flags, the user's key texts and the server
// catalogue, with the lifecycle hooks the shell calls and the methods it binds for the page.
//
// Guards: `Config` and the flags share one mutex, so the heartbeat serialises a consistent
// copy while bridge calls change them; the key texts have a lock of their own.
class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start sequence, before the shell runs.
  void setConfig(models::AppConfig config);
  void setServers(std::vector<relay::Server> servers);

  models::AppConfig config() const;
  const std::vector<relay::Server>& servers() const { return servers_; }
  bool isAuthenticated() const;

  // Sends an event to the page once the shell is up; before that it is dropped.
  void emitToPage(const std::string& name, bridge::Json data);

  // The record as the page receives it with "velto:onload", members in their fixed order.
  bridge::Json record() const;

  // Lifecycle hooks.
  void startup(shell::Shell& ctx);
  void domReady(shell::Shell& ctx);
  bool beforeClose(shell::Shell& ctx);
  void shutdown(shell::Shell& ctx);
  shell::Hooks hooks();

  static shell::WindowOptions windowOptions();

  // Registers every method the page may call.
  void bindMethods(bridge::Registry& registry);

  // Bound methods.
  void SetIsAuthenticated();
  void Logout();
  void WipeoutAndClose();
  Status SaveSettingValue(const std::string& key, const std::string& value);
  Status SaveSettingBoolValue(const std::string& key, bool value);
  Result<std::string> ReadSettingValue(const std::string& key);
  Result<bool> ReadSettingBoolValue(const std::string& key);
  Status ShowNativeNotification(const std::string& title, const std::string& message);

 private:
  void createDataFolders();
  void bindKeyMethods(bridge::Registry& registry);
  Status saveSetting(const std::string& key, const std::string& stored,
                     const models::SettingValue& value);

  const AppOptions options_;

  mutable std::mutex stateMutex_;
  models::AppConfig config_;

  keys::KeyStore keyStore_;  // the user's key fields, under the key store's own lock

  std::vector<relay::Server> servers_;  // fixed before the shell runs
  std::atomic<shell::Shell*> ctx_{nullptr};
  Heartbeat heartbeat_;
  // Holds the signed-in flag too, so a sign-out never interleaves with a lock. Declared
  // after the configuration it reads, so it goes first.
  lock::ScreenLock screenLock_;
  DownloadedFiles downloadedFiles_;
  transfer::Transfer transfer_;
};

}  // namespace velto::app
