#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace velto::models {

// Attachment settings. Field names double as JSON member names.
struct FileSharingConfig {
  bool AutoDownload = false;
  bool AutoplayVideos = false;
  bool RemoveFileFromServerAfterDownload = false;
  bool CleanupDownloadedFilesOnClose = false;
  int64_t FileTTL = 10;  // minutes on the server; 0 keeps the file until the server restarts

  bool operator==(const FileSharingConfig&) const = default;
};

// Screen-lock settings. Password holds the bcrypt hash text, never the password itself.
struct LockScreenConfig {
  bool Enabled = false;
  bool LockAfterInactivity = false;
  uint64_t InactivityPeriod = 10;  // minutes
  bool LockOnBackground = false;
  std::string Password;

  bool IsLockForInactivityEnabled() const { return Enabled && LockAfterInactivity; }
  bool IsPasswordSet() const;

  bool operator==(const LockScreenConfig&) const = default;
};

struct WebrtcConfig {
  bool UseRelayOnly = true;

  bool operator==(const WebrtcConfig&) const = default;
};

// The value handed to `AppConfig::Set`: flag keys take a bool, text keys and record keys
// (JSON text) take a string.
using SettingValue = std::variant<bool, std::string>;

// Raised when a setting receives a value of the wrong kind. This is a programming fault of
// the caller, not a user error, which is why it is thrown rather than returned; the
// settings-saving bridge methods catch it and hand its text to the page.
class KindFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The two reads the configuration needs from the settings store, kept as plain functions so
// that this module does not depend on the store. Either read may fail (key never stored,
// store not open, store error); an empty function counts as a read that fails.
struct SettingsReader {
  std::function<Result<std::string>(const std::string& key)> readText;
  std::function<Result<bool>(const std::string& key)> readFlag;
};

// Defaults that depend on the installation rather than on this module.
struct ConfigDefaults {
  std::string serverHost;  // host of the catalogue's default entry
  std::string homeDir;     // the user's home folder; the data folder is <homeDir>/velto
};

struct AppConfig {
  std::string ServerHost;
  std::string BaseSaveDir;
  bool RunInBackgroundOnClose = false;
  bool CheckForUpdates = false;
  bool StartAtLogin = false;
  bool LogoutOnShutdown = false;
  std::string Language = "en";
  std::string BackgroundImage = "assets/bg2.jpg";
  std::string BackgroundImageBlurPx = "5";
  std::string BackgroundTextColor = "white";
  bool TorIsEnabled = false;
  std::string TorSocksUrl = "127.0.0.1:9050";
  velto::models::FileSharingConfig FileSharing;
  velto::models::LockScreenConfig LockScreenConfig;
  velto::models::WebrtcConfig WebrtcConfig;

  bool operator==(const AppConfig&) const = default;

  // The record before anything stored is applied.
  static AppConfig Defaults(const ConfigDefaults& defaults);

  // Builds a new record from the defaults and whatever the store holds; a key whose read
  // fails keeps its default. Never fails.
  static AppConfig Init(const SettingsReader& reader, const ConfigDefaults& defaults);

  // Updates one top-level key in memory. Unknown keys are ignored. Throws KindFault when
  // `value` has the wrong kind for `key`; the field then keeps its value. The returned
  // status is always OK.
  Status Set(std::string_view key, const SettingValue& value);

  Status SetServerHost(const SettingValue& value);
  Status SetBaseSaveDir(const SettingValue& value);
  Status SetRunInBackgroundOnClose(const SettingValue& value);
  Status SetCheckForUpdates(const SettingValue& value);
  Status SetStartAtLogin(const SettingValue& value);
  Status SetLogoutOnShutdown(const SettingValue& value);
  Status SetLanguage(const SettingValue& value);
  Status SetBackgroundImage(const SettingValue& value);
  Status SetBackgroundImageBlurPx(const SettingValue& value);
  Status SetBackgroundTextColor(const SettingValue& value);
  Status SetTorIsEnabled(const SettingValue& value);
  Status SetTorSocksUrl(const SettingValue& value);
  Status SetFileSharing(const SettingValue& value);
  Status SetLockScreen(const SettingValue& value);
  Status SetWebrtcConfig(const SettingValue& value);
};

// Decoders for the nested records as they are stored and as the page sends them. The result
// starts all-zero (not at the defaults); member names match regardless of case, unknown
// members are ignored, a member of the wrong kind leaves its field alone, and text that is
// not a JSON object gives the all-zero record. They never fail.
FileSharingConfig decodeFileSharing(std::string_view json);
LockScreenConfig decodeLockScreen(std::string_view json);
WebrtcConfig decodeWebrtc(std::string_view json);

// JSON forms: members in field order. Texts are put in as they are; serialise with
// nlohmann::json::error_handler_t::replace if they may hold bytes that are not UTF-8.
nlohmann::ordered_json toJson(const FileSharingConfig& config);
nlohmann::ordered_json toJson(const LockScreenConfig& config);
nlohmann::ordered_json toJson(const WebrtcConfig& config);
nlohmann::ordered_json toJson(const AppConfig& config);

}  // namespace velto::models
