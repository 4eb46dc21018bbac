#include "models/config.h"

#include <array>
#include <limits>
#include <optional>

namespace velto::models {

namespace {

// ---------------------------------------------------------------------------------------
// Decoding the nested records.
//
// Stored records were written by earlier releases and by the page, so the decoder is
// lenient in the same ways throughout: the record starts at zero, members are matched by
// name without regard to case (an exact match wins), later members overwrite earlier ones,
// and a member that does not fit its field is skipped. Only text that is not JSON at all
// throws the whole record away.
// ---------------------------------------------------------------------------------------

template <typename Record>
using FieldRef =
    std::variant<bool Record::*, int64_t Record::*, uint64_t Record::*, std::string Record::*>;

template <typename Record>
struct Field {
  std::string_view name;
  FieldRef<Record> ref;
};

constexpr std::array<Field<FileSharingConfig>, 5> kFileSharingFields{{
    {"AutoDownload", &FileSharingConfig::AutoDownload},
    {"AutoplayVideos", &FileSharingConfig::AutoplayVideos},
    {"RemoveFileFromServerAfterDownload", &FileSharingConfig::RemoveFileFromServerAfterDownload},
    {"CleanupDownloadedFilesOnClose", &FileSharingConfig::CleanupDownloadedFilesOnClose},
    {"FileTTL", &FileSharingConfig::FileTTL},
}};

constexpr std::array<Field<LockScreenConfig>, 5> kLockScreenFields{{
    {"Enabled", &LockScreenConfig::Enabled},
    {"LockAfterInactivity", &LockScreenConfig::LockAfterInactivity},
    {"InactivityPeriod", &LockScreenConfig::InactivityPeriod},
    {"LockOnBackground", &LockScreenConfig::LockOnBackground},
    {"Password", &LockScreenConfig::Password},
}};

constexpr std::array<Field<WebrtcConfig>, 1> kWebrtcFields{{
    {"UseRelayOnly", &WebrtcConfig::UseRelayOnly},
}};

// Case folding for member names. Besides ASCII letters, exactly two characters fold onto
// ASCII letters under Unicode simple case folding: KELVIN SIGN (k) and LATIN SMALL LETTER
// LONG S (s). Every other non-ASCII character folds to something non-ASCII and so can never
// match one of the (ASCII) field names; it is kept as it is.
std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out.push_back('K');
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out.push_back('S');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

template <typename Record, size_t N>
const Field<Record>* findField(const std::array<Field<Record>, N>& fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.name == key) return &field;
  }
  const std::string folded = foldName(key);
  for (const auto& field : fields) {
    if (foldName(field.name) == folded) return &field;
  }
  return nullptr;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the first byte
// does not begin one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

std::optional<unsigned> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Older records may hold strings that are not clean Unicode: raw bytes that are not UTF-8,
// or a \u escape of half a surrogate pair. The JSON reader refuses both, which would throw
// away the whole record for one bad character. Each such byte or escape is replaced with
// U+FFFD instead, so the rest of the record survives. Outside strings the replacement is
// still invalid JSON, so nothing that was invalid becomes valid.
std::string repairText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (inString && c == '\\') {
      if (i + 1 < in.size() && in[i + 1] == 'u') {
        const auto unit = hex4(in.substr(i + 2));
        if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
          const bool high = *unit <= 0xDBFF;
          const auto next = in.substr(i + 6);
          const auto low = next.size() >= 2 && next[0] == '\\' && next[1] == 'u'
                               ? hex4(next.substr(2))
                               : std::nullopt;
          if (high && low && *low >= 0xDC00 && *low <= 0xDFFF) {
            out.append(in.substr(i, 12));
            i += 12;
          } else {
            out.append("\\uFFFD");
            i += 6;
          }
          continue;
        }
      }
      // Any other escape: copy the backslash and the character after it as they are; a
      // bad escape is the reader's to refuse.
      out.push_back(c);
      ++i;
      if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out.push_back(in[i++]);
      continue;
    }
    if (c == '"') inString = !inString;
    const size_t length = utf8SequenceLength(in.substr(i));
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(in.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Walks the JSON events and fills the top-level members of the root object into `record`.
// Values inside nested containers are never assigned.
template <typename Record, size_t N>
class RecordDecoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordDecoder(const std::array<Field<Record>, N>& fields, Record& record)
      : fields_(fields), record_(record) {}

  bool null() override { return scalar(); }
  bool boolean(bool value) override {
    if (auto ref = target()) {
      if (auto member = std::get_if<bool Record::*>(&*ref)) record_.*(*member) = value;
    }
    return scalar();
  }
  bool number_integer(number_integer_t value) override {
    if (auto ref = target()) {
      // A negative number (even -0) does not fit an unsigned field.
      if (auto member = std::get_if<int64_t Record::*>(&*ref)) record_.*(*member) = value;
    }
    return scalar();
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (auto ref = target()) {
      if (auto member = std::get_if<uint64_t Record::*>(&*ref)) {
        record_.*(*member) = value;
      } else if (auto signedMember = std::get_if<int64_t Record::*>(&*ref)) {
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          record_.*(*signedMember) = static_cast<int64_t>(value);
        }
      }
    }
    return scalar();
  }
  // Fractions, exponents and integers too large for 64 bits arrive here; none of them fits
  // an integer field, which takes only integers written as such.
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (auto ref = target()) {
      if (auto member = std::get_if<std::string Record::*>(&*ref)) {
        record_.*(*member) = std::move(value);
      }
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) rootIsObject_ = true;
    return open();
  }
  bool key(string_t& name) override {
    if (depth_ == 1 && rootIsObject_) pending_ = findField(fields_, name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The field that the value being read belongs to, if any.
  std::optional<FieldRef<Record>> target() const {
    if (depth_ == 1 && rootIsObject_ && pending_) return pending_->ref;
    return std::nullopt;
  }
  bool scalar() {
    if (depth_ == 1) pending_ = nullptr;
    return true;
  }
  bool open() {
    if (depth_ == 1) pending_ = nullptr;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const std::array<Field<Record>, N>& fields_;
  Record& record_;
  size_t depth_ = 0;
  bool rootIsObject_ = false;
  const Field<Record>* pending_ = nullptr;
};

template <typename Record, size_t N>
Record decodeRecord(std::string_view json, const std::array<Field<Record>, N>& fields,
                    Record zero) {
  // A byte-order mark is not JSON; the reader would skip it silently.
  if (json.starts_with("\xEF\xBB\xBF")) return zero;
  const std::string text = repairText(json);
  Record record = zero;
  RecordDecoder<Record, N> decoder(fields, record);
  const bool complete = nlohmann::json::sax_parse(text.begin(), text.end(), &decoder,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
  return complete ? record : zero;
}

constexpr FileSharingConfig kZeroFileSharing{false, false, false, false, 0};
const LockScreenConfig kZeroLockScreen{false, false, 0, false, {}};
constexpr WebrtcConfig kZeroWebrtc{false};

// ---------------------------------------------------------------------------------------
// Updating keys.
// ---------------------------------------------------------------------------------------

enum class Kind { Flag, Text, Record };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Flag:
      return "a flag";
    case Kind::Text:
      return "a text";
    case Kind::Record:
      return "a JSON text";
  }
  return "?";
}

[[noreturn]] void raiseKindFault(std::string_view key, Kind expected, const SettingValue& got) {
  const char* gotName = std::holds_alternative<bool>(got) ? "a flag" : "a text";
  throw KindFault(std::string(key) + " takes " + kindName(expected) + ", not " + gotName);
}

bool flagOf(std::string_view key, const SettingValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag;
  raiseKindFault(key, Kind::Flag, value);
}

const std::string& textOf(std::string_view key, const SettingValue& value, Kind kind) {
  if (const std::string* text = std::get_if<std::string>(&value)) return *text;
  raiseKindFault(key, kind, value);
}

std::string dataDirUnder(std::string home) {
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/velto";
}

}  // namespace

bool LockScreenConfig::IsPasswordSet() const {
  return Password.size() > 3 && Password.starts_with("$2a$");
}

FileSharingConfig decodeFileSharing(std::string_view json) {
  return decodeRecord(json, kFileSharingFields, kZeroFileSharing);
}

LockScreenConfig decodeLockScreen(std::string_view json) {
  return decodeRecord(json, kLockScreenFields, kZeroLockScreen);
}

WebrtcConfig decodeWebrtc(std::string_view json) {
  return decodeRecord(json, kWebrtcFields, kZeroWebrtc);
}

AppConfig AppConfig::Defaults(const ConfigDefaults& defaults) {
  AppConfig config;
  config.ServerHost = defaults.serverHost;
  config.BaseSaveDir = dataDirUnder(defaults.homeDir);
  return config;
}

AppConfig AppConfig::Init(const SettingsReader& reader, const ConfigDefaults& defaults) {
  AppConfig config = Defaults(defaults);

  auto text = [&](const char* key, std::string& field) {
    if (!reader.readText) return;
    if (auto stored = reader.readText(key); stored.isOk()) field = std::move(stored).value();
  };
  auto flag = [&](const char* key, bool& field) {
    if (!reader.readFlag) return;
    if (auto stored = reader.readFlag(key); stored.isOk()) field = stored.value();
  };
  auto record = [&](const char* key, auto& field, auto decode) {
    if (!reader.readText) return;
    if (auto stored = reader.readText(key); stored.isOk()) field = decode(stored.value());
  };

  text("ServerHost", config.ServerHost);
  text("BaseSaveDir", config.BaseSaveDir);
  flag("RunInBackgroundOnClose", config.RunInBackgroundOnClose);
  flag("CheckForUpdates", config.CheckForUpdates);
  flag("StartAtLogin", config.StartAtLogin);
  flag("LogoutOnShutdown", config.LogoutOnShutdown);
  text("Language", config.Language);
  text("BackgroundImage", config.BackgroundImage);
  text("BackgroundImageBlurPx", config.BackgroundImageBlurPx);
  text("BackgroundTextColor", config.BackgroundTextColor);
  flag("TorIsEnabled", config.TorIsEnabled);
  text("TorSocksUrl", config.TorSocksUrl);
  record("FileSharing", config.FileSharing, decodeFileSharing);
  record("LockScreenConfig", config.LockScreenConfig, decodeLockScreen);
  record("WebrtcConfig", config.WebrtcConfig, decodeWebrtc);
  return config;
}

Status AppConfig::Set(std::string_view key, const SettingValue& value) {
  if (key == "ServerHost") {
    ServerHost = textOf(key, value, Kind::Text);
  } else if (key == "BaseSaveDir") {
    BaseSaveDir = textOf(key, value, Kind::Text);
  } else if (key == "RunInBackgroundOnClose") {
    RunInBackgroundOnClose = flagOf(key, value);
  } else if (key == "CheckForUpdates") {
    CheckForUpdates = flagOf(key, value);
  } else if (key == "StartAtLogin") {
    StartAtLogin = flagOf(key, value);
  } else if (key == "LogoutOnShutdown") {
    LogoutOnShutdown = flagOf(key, value);
  } else if (key == "Language") {
    Language = textOf(key, value, Kind::Text);
  } else if (key == "BackgroundImage") {
    BackgroundImage = textOf(key, value, Kind::Text);
  } else if (key == "BackgroundImageBlurPx") {
    BackgroundImageBlurPx = textOf(key, value, Kind::Text);
  } else if (key == "BackgroundTextColor") {
    BackgroundTextColor = textOf(key, value, Kind::Text);
  } else if (key == "TorIsEnabled") {
    TorIsEnabled = flagOf(key, value);
  } else if (key == "TorSocksUrl") {
    TorSocksUrl = textOf(key, value, Kind::Text);
  } else if (key == "FileSharing") {
    FileSharing = decodeFileSharing(textOf(key, value, Kind::Record));
  } else if (key == "LockScreenConfig") {
    LockScreenConfig = decodeLockScreen(textOf(key, value, Kind::Record));
  } else if (key == "WebrtcConfig") {
    WebrtcConfig = decodeWebrtc(textOf(key, value, Kind::Record));
  }
  return Status::ok();
}

Status AppConfig::SetServerHost(const SettingValue& value) { return Set("ServerHost", value); }
Status AppConfig::SetBaseSaveDir(const SettingValue& value) { return Set("BaseSaveDir", value); }
Status AppConfig::SetRunInBackgroundOnClose(const SettingValue& value) {
  return Set("RunInBackgroundOnClose", value);
}
Status AppConfig::SetCheckForUpdates(const SettingValue& value) {
  return Set("CheckForUpdates", value);
}
Status AppConfig::SetStartAtLogin(const SettingValue& value) { return Set("StartAtLogin", value); }
Status AppConfig::SetLogoutOnShutdown(const SettingValue& value) {
  return Set("LogoutOnShutdown", value);
}
Status AppConfig::SetLanguage(const SettingValue& value) { return Set("Language", value); }
Status AppConfig::SetBackgroundImage(const SettingValue& value) {
  return Set("BackgroundImage", value);
}
Status AppConfig::SetBackgroundImageBlurPx(const SettingValue& value) {
  return Set("BackgroundImageBlurPx", value);
}
Status AppConfig::SetBackgroundTextColor(const SettingValue& value) {
  return Set("BackgroundTextColor", value);
}
Status AppConfig::SetTorIsEnabled(const SettingValue& value) { return Set("TorIsEnabled", value); }
Status AppConfig::SetTorSocksUrl(const SettingValue& value) { return Set("TorSocksUrl", value); }
Status AppConfig::SetFileSharing(const SettingValue& value) { return Set("FileSharing", value); }
Status AppConfig::SetLockScreen(const SettingValue& value) {
  return Set("LockScreenConfig", value);
}
Status AppConfig::SetWebrtcConfig(const SettingValue& value) { return Set("WebrtcConfig", value); }

nlohmann::ordered_json toJson(const FileSharingConfig& config) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["AutoDownload"] = config.AutoDownload;
  json["AutoplayVideos"] = config.AutoplayVideos;
  json["RemoveFileFromServerAfterDownload"] = config.RemoveFileFromServerAfterDownload;
  json["CleanupDownloadedFilesOnClose"] = config.CleanupDownloadedFilesOnClose;
  json["FileTTL"] = config.FileTTL;
  return json;
}

nlohmann::ordered_json toJson(const LockScreenConfig& config) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["Enabled"] = config.Enabled;
  json["LockAfterInactivity"] = config.LockAfterInactivity;
  json["InactivityPeriod"] = config.InactivityPeriod;
  json["LockOnBackground"] = config.LockOnBackground;
  json["Password"] = config.Password;
  return json;
}

nlohmann::ordered_json toJson(const WebrtcConfig& config) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["UseRelayOnly"] = config.UseRelayOnly;
  return json;
}

nlohmann::ordered_json toJson(const AppConfig& config) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["ServerHost"] = config.ServerHost;
  json["BaseSaveDir"] = config.BaseSaveDir;
  json["RunInBackgroundOnClose"] = config.RunInBackgroundOnClose;
  json["CheckForUpdates"] = config.CheckForUpdates;
  json["StartAtLogin"] = config.StartAtLogin;
  json["LogoutOnShutdown"] = config.LogoutOnShutdown;
  json["Language"] = config.Language;
  json["BackgroundImage"] = config.BackgroundImage;
  json["BackgroundImageBlurPx"] = config.BackgroundImageBlurPx;
  json["BackgroundTextColor"] = config.BackgroundTextColor;
  json["TorIsEnabled"] = config.TorIsEnabled;
  json["TorSocksUrl"] = config.TorSocksUrl;
  json["FileSharing"] = toJson(config.FileSharing);
  json["LockScreenConfig"] = toJson(config.LockScreenConfig);
  json["WebrtcConfig"] = toJson(config.WebrtcConfig);
  return json;
}

}  // namespace velto::models
