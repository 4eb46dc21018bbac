/*
 * Checks how AppConfig is built from a settings store, how nested records are decoded from JSON
 * text, and how single keys are updated. Init reads each key through a SettingsReader and falls
 * back to that key's default whenever a read fails. Nested records, by contrast, are decoded from
 * a zero record rather than from the defaults. The decoders accept only strict JSON objects, match
 * member names without regard to case, and skip members of the wrong kind. Set and the per-key
 * setters raise KindFault for a value of the wrong kind and leave the record untouched; unknown
 * keys change nothing. Results are compared through toJson with fixed member order.
 */
#include "models/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velto::models {
namespace {

// A server host and a home folder. Defaults take ServerHost as it is and derive BaseSaveDir by
// appending a fixed folder name to the home folder.
const ConfigDefaults kDefaults{"https://chat.example.org", "/home/alice"};

// The default record as the page receives it, written out by hand.
const char* const kDefaultJson =
    R"({"ServerHost":"https://chat.example.org","BaseSaveDir":"/home/alice/velto",)"
    R"("RunInBackgroundOnClose":false,"CheckForUpdates":false,"StartAtLogin":false,)"
    R"("LogoutOnShutdown":false,"Language":"en","BackgroundImage":"assets/bg2.jpg",)"
    R"("BackgroundImageBlurPx":"5","BackgroundTextColor":"white","TorIsEnabled":false,)"
    R"("TorSocksUrl":"127.0.0.1:9050",)"
    R"("FileSharing":{"AutoDownload":false,"AutoplayVideos":false,)"
    R"("RemoveFileFromServerAfterDownload":false,"CleanupDownloadedFilesOnClose":false,)"
    R"("FileTTL":10},)"
    R"("LockScreenConfig":{"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":10,)"
    R"("LockOnBackground":false,"Password":""},)"
    R"("WebrtcConfig":{"UseRelayOnly":true}})";

// The JSON form of a value-initialised LockScreenConfig, which every decoder failure yields. Note
// that InactivityPeriod here is 0, not the default 10.
const char* const kZeroLockScreenJson =
    R"({"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":0,)"
    R"("LockOnBackground":false,"Password":""})";

// A settings store in memory that answers the two reads the way the real one does: the flag
// read is true exactly when the stored text is "1"; a key never stored is an error.
struct FakeStore {
  std::map<std::string, std::string> values;
  bool broken = false;

  // Both lambdas capture `this`, so a reader must not outlive its FakeStore; every test uses one
  // within the same scope.
  SettingsReader reader() const {
    return SettingsReader{[this](const std::string& key) -> Result<std::string> {
                            // A broken store fails every read, so Init must ignore the values it
                            // holds.
                            if (broken) return Error{"store is not open"};
                            auto found = values.find(key);
                            if (found == values.end()) return Error{"no value for " + key};
                            return found->second;
                          },
                          [this](const std::string& key) -> Result<bool> {
                            if (broken) return Error{"store is not open"};
                            auto found = values.find(key);
                            if (found == values.end()) return Error{"no value for " + key};
                            // Only the exact text "1" reads as true; "true", "1 " and "" all read
                            // as false, as the cases below confirm.
                            return found->second == "1";
                          }};
  }
};

// Compact output with no added spaces, so results compare byte for byte with the expected texts.
std::string dump(const nlohmann::ordered_json& json) { return json.dump(); }

// ---------------------------------------------------------------------------------------
// Init

TEST(AppConfigInit, StoreWithoutValuesGivesTheDefaults) {
  FakeStore empty;
  EXPECT_EQ(dump(toJson(AppConfig::Init(empty.reader(), kDefaults))), kDefaultJson);

  FakeStore broken;
  broken.broken = true;
  broken.values = {{"Language", "it"}, {"StartAtLogin", "1"}};
  // The store holds values, but since every read fails, each field keeps its default.
  EXPECT_EQ(dump(toJson(AppConfig::Init(broken.reader(), kDefaults))), kDefaultJson);

  // A reader without functions is a store that cannot be read at all.
  EXPECT_EQ(dump(toJson(AppConfig::Init(SettingsReader{}, kDefaults))), kDefaultJson);
}

TEST(AppConfigInit, DataFolderFollowsTheHomeFolder) {
  FakeStore empty;
  // A trailing slash on the home folder is not doubled, and "/" gives a single leading slash.
  EXPECT_EQ(AppConfig::Init(empty.reader(), {"", "/home/bob/"}).BaseSaveDir, "/home/bob/velto");
  EXPECT_EQ(AppConfig::Init(empty.reader(), {"", "/"}).BaseSaveDir, "/velto");
  EXPECT_EQ(AppConfig::Init(empty.reader(), {"http://x", "/root"}).ServerHost, "http://x");
}

TEST(AppConfigInit, ReadsEveryKeyFromItsOwnStoredValue) {
  FakeStore store;
  store.values = {
      {"ServerHost", "https://other.example.net"},
      {"BaseSaveDir", "/srv/data"},
      {"RunInBackgroundOnClose", "1"},
      {"CheckForUpdates", "1"},
      {"StartAtLogin", "1"},
      {"LogoutOnShutdown", "1"},
      {"Language", "pl"},
      {"BackgroundImage", "assets/bg5.jpg"},
      {"BackgroundImageBlurPx", "12"},
      {"BackgroundTextColor", "#000"},
      {"TorIsEnabled", "1"},
      {"TorSocksUrl", "10.0.0.2:9150"},
      {"FileSharing",
       R"({"AutoDownload":true,"AutoplayVideos":true,"RemoveFileFromServerAfterDownload":true,)"
       R"("CleanupDownloadedFilesOnClose":true,"FileTTL":180})"},
      {"LockScreenConfig", R"({"Enabled":true,"LockAfterInactivity":true,"InactivityPeriod":3,)"
                           R"("LockOnBackground":true,"Password":"$2a$14$abc"})"},
      {"WebrtcConfig", R"({"UseRelayOnly":false})"},
  };
  // Flags read as "1" become true, texts are taken as stored, and each nested record is decoded
  // from its own stored JSON text.
  EXPECT_EQ(dump(toJson(AppConfig::Init(store.reader(), kDefaults))),
            R"({"ServerHost":"https://other.example.net","BaseSaveDir":"/srv/data",)"
            R"("RunInBackgroundOnClose":true,"CheckForUpdates":true,"StartAtLogin":true,)"
            R"("LogoutOnShutdown":true,"Language":"pl","BackgroundImage":"assets/bg5.jpg",)"
            R"("BackgroundImageBlurPx":"12","BackgroundTextColor":"#000","TorIsEnabled":true,)"
            R"("TorSocksUrl":"10.0.0.2:9150",)"
            R"("FileSharing":{"AutoDownload":true,"AutoplayVideos":true,)"
            R"("RemoveFileFromServerAfterDownload":true,"CleanupDownloadedFilesOnClose":true,)"
            R"("FileTTL":180},)"
            R"("LockScreenConfig":{"Enabled":true,"LockAfterInactivity":true,)"
            R"("InactivityPeriod":3,"LockOnBackground":true,"Password":"$2a$14$abc"},)"
            R"("WebrtcConfig":{"UseRelayOnly":false}})");
}

// One stored key and the JSON of that key's member after Init. Every other member must still match
// the defaults.
struct StoredCase {
  const char* name;
  const char* key;
  const char* stored;
  const char* expected;  // the key's member in the JSON form of the result
};

class AppConfigInitStored : public ::testing::TestWithParam<StoredCase> {};

// Only c.key is stored, so any other difference from the defaults would mean Init read the wrong
// key.
TEST_P(AppConfigInitStored, OneStoredValueChangesOnlyItsField) {
  const StoredCase& c = GetParam();
  FakeStore store;
  store.values[c.key] = c.stored;
  nlohmann::ordered_json got = toJson(AppConfig::Init(store.reader(), kDefaults));
  EXPECT_EQ(dump(got[c.key]), c.expected);

  // Parsed so the rest of the record is compared structurally after both sides drop the tested
  // key.
  nlohmann::ordered_json defaults = nlohmann::ordered_json::parse(kDefaultJson);
  got.erase(c.key);
  defaults.erase(c.key);
  EXPECT_EQ(got, defaults);
}

// The record cases show that a stored record starts from zero, not from the defaults.
// {"Enabled":true} gives InactivityPeriod 0 instead of 10, and "{}" gives UseRelayOnly false
// although the default is true. Texts are kept verbatim, spaces and emptiness included. The last
// argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Rules, AppConfigInitStored,
    ::testing::Values(StoredCase{"FlagOne", "StartAtLogin", "1", "true"},
                      StoredCase{"FlagZero", "StartAtLogin", "0", "false"},
                      StoredCase{"FlagEmpty", "StartAtLogin", "", "false"},
                      StoredCase{"FlagTrueWord", "StartAtLogin", "true", "false"},
                      StoredCase{"FlagOneWithSpace", "TorIsEnabled", "1 ", "false"},
                      StoredCase{"TextEmptyStaysEmpty", "Language", "", R"("")"},
                      StoredCase{"TextUnchanged", "BackgroundImageBlurPx", " 7px ", R"(" 7px ")"},
                      StoredCase{"HostEmptyStaysEmpty", "ServerHost", "", R"("")"},
                      StoredCase{
                          "RecordMissingMembersAreZero", "LockScreenConfig", R"({"Enabled":true})",
                          R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                          R"("LockOnBackground":false,"Password":""})"},
                      StoredCase{"RecordNotJson", "FileSharing", "{AutoDownload: true}",
                                 R"({"AutoDownload":false,"AutoplayVideos":false,)"
                                 R"("RemoveFileFromServerAfterDownload":false,)"
                                 R"("CleanupDownloadedFilesOnClose":false,"FileTTL":0})"},
                      StoredCase{"RecordEmptyText", "LockScreenConfig", "", kZeroLockScreenJson},
                      StoredCase{"RecordEmptyObjectIsNotDefault", "WebrtcConfig", "{}",
                                 R"({"UseRelayOnly":false})"},
                      StoredCase{"RecordLowerCaseName", "WebrtcConfig", R"({"useRelayOnly":false})",
                                 R"({"UseRelayOnly":false})"},
                      StoredCase{"RecordUpperCaseName", "WebrtcConfig", R"({"USERELAYONLY":true})",
                                 R"({"UseRelayOnly":true})"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------------------
// Decoding nested records

struct DecodeCase {
  const char* name;
  std::string input;
  const char* expected;  // JSON form of the decoded record
};

class LockScreenDecoding : public ::testing::TestWithParam<DecodeCase> {};

// Encodes the decoded record again, so each expectation lists every member, including the
// untouched zero ones.
TEST_P(LockScreenDecoding, Decodes) {
  EXPECT_EQ(dump(toJson(decodeLockScreen(GetParam().input))), GetParam().expected);
}

// The cases cover several rules. Anything but one strict JSON object yields the zero record.
// Member names match ignoring case, including the two special folds shown, but not other accents.
// The last matching member wins. A member of the wrong kind, or null, is skipped and leaves an
// earlier value in place. InactivityPeriod takes only plain non-negative integers up to
// UINT64_MAX. Malformed text inside strings is replaced character by character instead of voiding
// the record.
INSTANTIATE_TEST_SUITE_P(
    Rules, LockScreenDecoding,
    ::testing::Values(
        // Documents that are not a JSON object give the zero record.
        DecodeCase{"Empty", "", kZeroLockScreenJson},
        DecodeCase{"Whitespace", " \n\t", kZeroLockScreenJson},
        DecodeCase{"Truncated", R"({"Enabled":true)", kZeroLockScreenJson},
        DecodeCase{"Array", R"([{"Enabled":true}])", kZeroLockScreenJson},
        DecodeCase{"Null", "null", kZeroLockScreenJson},
        DecodeCase{"String", R"("Enabled")", kZeroLockScreenJson},
        DecodeCase{"Number", "1", kZeroLockScreenJson},
        DecodeCase{"TrailingGarbage", R"({"Enabled":true} x)", kZeroLockScreenJson},
        DecodeCase{"TwoObjects", R"({"Enabled":true}{})", kZeroLockScreenJson},
        DecodeCase{"TrailingComma", R"({"Enabled":true,})", kZeroLockScreenJson},
        DecodeCase{"SingleQuotes", R"({'Enabled':true})", kZeroLockScreenJson},
        DecodeCase{"Comment", "{\"Enabled\":true /* on */}", kZeroLockScreenJson},
        DecodeCase{"ByteOrderMark", "\xEF\xBB\xBF{\"Enabled\":true}", kZeroLockScreenJson},
        DecodeCase{"BadByteOutsideString", "{\"Enabled\":true}\xFF", kZeroLockScreenJson},
        DecodeCase{"BadEscape", R"({"Enabled":true,"Password":"\x"})", kZeroLockScreenJson},
        // Whitespace around a valid document is fine.
        DecodeCase{"SurroundingWhitespace", " {\"Enabled\" : true}\r\n",
                   R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":""})"},
        // Names.
        DecodeCase{"AllMembers",
                   R"({"Password":"$2a$14$h","LockOnBackground":true,"InactivityPeriod":5,)"
                   R"("LockAfterInactivity":true,"Enabled":true})",
                   R"({"Enabled":true,"LockAfterInactivity":true,"InactivityPeriod":5,)"
                   R"("LockOnBackground":true,"Password":"$2a$14$h"})"},
        DecodeCase{"MixedCase", R"({"eNaBlEd":true,"lockonbackground":true})",
                   R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":true,"Password":""})"},
        DecodeCase{"EscapedName", R"({"\u0045nabled":true})",
                   R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":""})"},
        DecodeCase{"KelvinSignFoldsToK", R"({"Loc\u212Aonbackground":true})",
                   R"({"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":true,"Password":""})"},
        DecodeCase{"LongSFoldsToS", "{\"Pa\xC5\xBF\xC5\xBFword\":\"h\"}",
                   R"({"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":"h"})"},
        DecodeCase{"OtherAccentsDoNotFold", R"({"\u00C9nabled":true,"Enabl\u00E9d":true})",
                   kZeroLockScreenJson},
        DecodeCase{"UnknownAndSimilarNamesIgnored",
                   R"({"Enable":true,"Enabled ":true,"Lock":true,"Passwords":"x","":1})",
                   kZeroLockScreenJson},
        DecodeCase{"NestedMembersNotTaken",
                   R"({"Other":{"Enabled":true},"List":[{"Enabled":true}]})", kZeroLockScreenJson},
        // Later members overwrite earlier ones, whatever their case.
        DecodeCase{"ExactAfterFolded", R"({"enabled":true,"Enabled":false})", kZeroLockScreenJson},
        DecodeCase{"FoldedAfterExact", R"({"Enabled":false,"ENABLED":true})",
                   R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":""})"},
        DecodeCase{"DuplicateExact", R"({"Password":"a","Password":"b"})",
                   R"({"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":"b"})"},
        // A member of the wrong kind is skipped; the rest is still taken, and an earlier
        // good value for the same field survives.
        DecodeCase{"StringForFlag", R"({"Enabled":"true","LockOnBackground":true})",
                   R"({"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":true,"Password":""})"},
        DecodeCase{"NumberForFlag", R"({"Enabled":1})", kZeroLockScreenJson},
        DecodeCase{"ObjectForFlag", R"({"Enabled":{"x":true},"LockOnBackground":true})",
                   R"({"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":true,"Password":""})"},
        DecodeCase{"NullLeavesEarlierValue", R"({"Enabled":true,"Enabled":null})",
                   R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":""})"},
        DecodeCase{"BadKindLeavesEarlierValue", R"({"InactivityPeriod":7,"inactivityperiod":-1})",
                   R"({"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":7,)"
                   R"("LockOnBackground":false,"Password":""})"},
        DecodeCase{"NumberForPassword", R"({"Password":5,"Enabled":true})",
                   R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":""})"},
        DecodeCase{"ArrayForPassword", R"({"Password":["$2a$"]})", kZeroLockScreenJson},
        // InactivityPeriod takes unsigned integers written as integers, nothing else.
        DecodeCase{"PeriodNegative", R"({"InactivityPeriod":-1})", kZeroLockScreenJson},
        DecodeCase{"PeriodNegativeZero", R"({"InactivityPeriod":-0})", kZeroLockScreenJson},
        DecodeCase{"PeriodFraction", R"({"InactivityPeriod":2.5})", kZeroLockScreenJson},
        DecodeCase{"PeriodIntegralFraction", R"({"InactivityPeriod":5.0})", kZeroLockScreenJson},
        DecodeCase{"PeriodExponent", R"({"InactivityPeriod":1e1})", kZeroLockScreenJson},
        DecodeCase{"PeriodString", R"({"InactivityPeriod":"5"})", kZeroLockScreenJson},
        DecodeCase{"PeriodLargest", R"({"InactivityPeriod":18446744073709551615})",
                   R"({"Enabled":false,"LockAfterInactivity":false,)"
                   R"("InactivityPeriod":18446744073709551615,"LockOnBackground":false,)"
                   R"("Password":""})"},
        DecodeCase{"PeriodTooLarge", R"({"InactivityPeriod":18446744073709551616})",
                   kZeroLockScreenJson},
        // Text that is not clean Unicode costs only the bad characters, not the record.
        DecodeCase{"RawBadByteInString",
                   "{\"Password\":\"a\xFF"
                   "b\",\"Enabled\":true}",
                   "{\"Enabled\":true,\"LockAfterInactivity\":false,\"InactivityPeriod\":0,"
                   "\"LockOnBackground\":false,\"Password\":\"a\xEF\xBF\xBD"
                   "b\"}"},
        DecodeCase{"BadByteInUnknownMember", "{\"x\":\"\xC0\xAF\",\"Enabled\":true}",
                   R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":""})"},
        DecodeCase{"TruncatedSequence", "{\"Password\":\"\xE2\x84\"}",
                   "{\"Enabled\":false,\"LockAfterInactivity\":false,\"InactivityPeriod\":0,"
                   "\"LockOnBackground\":false,\"Password\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
        DecodeCase{"EncodedSurrogate", "{\"Password\":\"\xED\xA0\x80\"}",
                   "{\"Enabled\":false,\"LockAfterInactivity\":false,\"InactivityPeriod\":0,"
                   "\"LockOnBackground\":false,\"Password\":\"\xEF\xBF\xBD\xEF\xBF\xBD"
                   "\xEF\xBF\xBD\"}"},
        DecodeCase{"LoneHighSurrogateEscape", R"({"Password":"a\ud800b","Enabled":true})",
                   "{\"Enabled\":true,\"LockAfterInactivity\":false,\"InactivityPeriod\":0,"
                   "\"LockOnBackground\":false,\"Password\":\"a\xEF\xBF\xBD"
                   "b\"}"},
        DecodeCase{"LoneLowSurrogateEscape", R"({"Password":"\uDC00"})",
                   "{\"Enabled\":false,\"LockAfterInactivity\":false,\"InactivityPeriod\":0,"
                   "\"LockOnBackground\":false,\"Password\":\"\xEF\xBF\xBD\"}"},
        DecodeCase{"HighThenPair", R"({"Password":"\ud800\ud83d\ude00"})",
                   "{\"Enabled\":false,\"LockAfterInactivity\":false,\"InactivityPeriod\":0,"
                   "\"LockOnBackground\":false,\"Password\":\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"}"},
        DecodeCase{"EscapedBackslashBeforeU", R"({"Password":"\\ud800"})",
                   R"({"Enabled":false,"LockAfterInactivity":false,"InactivityPeriod":0,)"
                   R"("LockOnBackground":false,"Password":"\\ud800"})"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// FileTTL is signed, unlike InactivityPeriod. Plain integers from INT64_MIN to INT64_MAX are
// taken, and -0 reads as 0. Anything out of range, fractional, in exponent form, quoted or boolean
// leaves the zero value.
TEST(FileSharingDecoding, SignedTimeToLive) {
  struct Case {
    const char* input;
    int64_t ttl;
  };
  const std::vector<Case> cases = {
      {R"({"FileTTL":60})", 60},
      {R"({"filettl":0})", 0},
      {R"({"FileTTL":-5})", -5},
      {R"({"FileTTL":-0})", 0},
      {R"({"FileTTL":9223372036854775807})", INT64_MAX},
      {R"({"FileTTL":-9223372036854775808})", INT64_MIN},
      {R"({"FileTTL":9223372036854775808})", 0},
      {R"({"FileTTL":-9223372036854775809})", 0},
      {R"({"FileTTL":10.5})", 0},
      {R"({"FileTTL":1E1})", 0},
      {R"({"FileTTL":"10"})", 0},
      {R"({"FileTTL":true})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeFileSharing(c.input).FileTTL, c.ttl) << c.input;
  }
}

// Each flag is set only by a member with its own name, in any case. An unknown member is ignored,
// and an absent FileTTL stays 0.
TEST(FileSharingDecoding, EachFlagByItsOwnName) {
  EXPECT_EQ(dump(toJson(decodeFileSharing(
                R"({"cleanupdownloadedfilesonclose":true,"autoplayvideos":true,"x":false})"))),
            R"({"AutoDownload":false,"AutoplayVideos":true,)"
            R"("RemoveFileFromServerAfterDownload":false,"CleanupDownloadedFilesOnClose":true,)"
            R"("FileTTL":0})");
  EXPECT_EQ(dump(toJson(decodeFileSharing(
                R"({"AutoDownload":true,"RemoveFileFromServerAfterDownload":true})"))),
            R"({"AutoDownload":true,"AutoplayVideos":false,)"
            R"("RemoveFileFromServerAfterDownload":true,"CleanupDownloadedFilesOnClose":false,)"
            R"("FileTTL":0})");
}

// "yes" is the wrong kind and is skipped, so the zero value false remains; a lower-case name still
// matches.
TEST(WebrtcDecoding, StartsFromZeroNotFromTheDefault) {
  EXPECT_FALSE(decodeWebrtc("{}").UseRelayOnly);
  EXPECT_FALSE(decodeWebrtc("not json").UseRelayOnly);
  EXPECT_FALSE(decodeWebrtc(R"({"UseRelayOnly":"yes"})").UseRelayOnly);
  EXPECT_TRUE(decodeWebrtc(R"({"useRelayOnly":true})").UseRelayOnly);
}

// ---------------------------------------------------------------------------------------
// LockScreenConfig operations

TEST(LockScreenConfigOps, LockForInactivityNeedsBothFlags) {
  // All four combinations of the two flags: only both true enables locking for inactivity.
  for (bool enabled : {false, true}) {
    for (bool afterInactivity : {false, true}) {
      LockScreenConfig config;
      config.Enabled = enabled;
      config.LockAfterInactivity = afterInactivity;
      EXPECT_EQ(config.IsLockForInactivityEnabled(), enabled && afterInactivity)
          << enabled << afterInactivity;
    }
  }
}

// True only when the text begins exactly with "$2a$"; other prefixes, a leading space and the
// shorter "$2a" all fail. Nothing after the prefix is checked.
TEST(LockScreenConfigOps, PasswordIsSetOnlyForA2aHash) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"$2a", false},
      {"$2a$", true},
      {"$2a$14$0123456789012345678901abcdefghijklmnopqrstuvwxyzABCDE", true},
      {"$2b$14$0123456789012345678901abcdefghijklmnopqrstuvwxyzABCDE", false},
      {"$2y$10$abc", false},
      {" $2a$14$abc", false},
      {"secret", false},
  };
  for (const auto& [password, expected] : cases) {
    LockScreenConfig config;
    config.Password = password;
    EXPECT_EQ(config.IsPasswordSet(), expected) << '"' << password << '"';
  }
}

// ---------------------------------------------------------------------------------------
// Set and the setters

using Setter = Status (AppConfig::*)(const SettingValue&);

// The good value must succeed and give `expected`. wrongKind holds the other kind of SettingValue
// and must raise KindFault with exactly `fault` as its message.
struct SetCase {
  const char* key;
  Setter setter;
  SettingValue good;
  const char* expected;  // the key's member in the JSON form after the update
  SettingValue wrongKind;
  const char* fault;
};

// Built once, with one case for each of the fifteen top-level members of toJson's output.
const std::vector<SetCase>& setCases() {
  // The LockScreenConfig case shows whole-record replacement: the lower-case "enabled" still
  // matches, and the starting record's hash is gone from the result.
  static const std::vector<SetCase> cases = {
      {"ServerHost", &AppConfig::SetServerHost, std::string("http://h.onion"),
       R"("http://h.onion")", true, "ServerHost takes a text, not a flag"},
      {"BaseSaveDir", &AppConfig::SetBaseSaveDir, std::string(""), R"("")", false,
       "BaseSaveDir takes a text, not a flag"},
      {"RunInBackgroundOnClose", &AppConfig::SetRunInBackgroundOnClose, true, "true",
       std::string("true"), "RunInBackgroundOnClose takes a flag, not a text"},
      {"CheckForUpdates", &AppConfig::SetCheckForUpdates, true, "true", std::string("1"),
       "CheckForUpdates takes a flag, not a text"},
      {"StartAtLogin", &AppConfig::SetStartAtLogin, true, "true", std::string("1"),
       "StartAtLogin takes a flag, not a text"},
      {"LogoutOnShutdown", &AppConfig::SetLogoutOnShutdown, true, "true", std::string(""),
       "LogoutOnShutdown takes a flag, not a text"},
      {"Language", &AppConfig::SetLanguage, std::string("it"), R"("it")", false,
       "Language takes a text, not a flag"},
      {"BackgroundImage", &AppConfig::SetBackgroundImage, std::string("assets/bg1.jpg"),
       R"("assets/bg1.jpg")", true, "BackgroundImage takes a text, not a flag"},
      {"BackgroundImageBlurPx", &AppConfig::SetBackgroundImageBlurPx, std::string("0"), R"("0")",
       true, "BackgroundImageBlurPx takes a text, not a flag"},
      {"BackgroundTextColor", &AppConfig::SetBackgroundTextColor, std::string("black"),
       R"("black")", true, "BackgroundTextColor takes a text, not a flag"},
      {"TorIsEnabled", &AppConfig::SetTorIsEnabled, true, "true", std::string("yes"),
       "TorIsEnabled takes a flag, not a text"},
      {"TorSocksUrl", &AppConfig::SetTorSocksUrl, std::string("127.0.0.1:9150"),
       R"("127.0.0.1:9150")", true, "TorSocksUrl takes a text, not a flag"},
      {"FileSharing", &AppConfig::SetFileSharing, std::string(R"({"AutoDownload":true})"),
       R"({"AutoDownload":true,"AutoplayVideos":false,"RemoveFileFromServerAfterDownload":false,)"
       R"("CleanupDownloadedFilesOnClose":false,"FileTTL":0})",
       true, "FileSharing takes a JSON text, not a flag"},
      {"LockScreenConfig", &AppConfig::SetLockScreen,
       std::string(R"({"enabled":true,"InactivityPeriod":2})"),
       R"({"Enabled":true,"LockAfterInactivity":false,"InactivityPeriod":2,)"
       R"("LockOnBackground":false,"Password":""})",
       false, "LockScreenConfig takes a JSON text, not a flag"},
      {"WebrtcConfig", &AppConfig::SetWebrtcConfig, std::string("{}"), R"({"UseRelayOnly":false})",
       true, "WebrtcConfig takes a JSON text, not a flag"},
  };
  return cases;
}

// Departs from the defaults in Enabled and Password, so replacing LockScreenConfig visibly drops
// both values.
AppConfig startingRecord() {
  AppConfig config = AppConfig::Defaults(kDefaults);
  config.LockScreenConfig.Password = "$2a$14$abc";
  config.LockScreenConfig.Enabled = true;
  return config;
}

TEST(AppConfigSet, EachKeyUpdatesOnlyItsField) {
  for (const auto& c : setCases()) {
    SCOPED_TRACE(c.key);
    AppConfig bySet = startingRecord();
    // Set chooses the field by key; the setter below must produce an equal record from the same
    // value.
    EXPECT_TRUE(bySet.Set(c.key, c.good).isOk());
    nlohmann::ordered_json got = toJson(bySet);
    EXPECT_EQ(dump(got[c.key]), c.expected);

    nlohmann::ordered_json before = toJson(startingRecord());
    got.erase(c.key);
    before.erase(c.key);
    // With the key's member removed from both sides, the rest must equal the starting record: no
    // other field moved.
    EXPECT_EQ(got, before);

    AppConfig bySetter = startingRecord();
    EXPECT_TRUE((bySetter.*c.setter)(c.good).isOk());
    EXPECT_EQ(bySetter, bySet);
  }
}

TEST(AppConfigSet, WrongKindRaisesAFaultAndKeepsTheField) {
  for (const auto& c : setCases()) {
    SCOPED_TRACE(c.key);
    AppConfig config = startingRecord();
    // If Set returns instead of throwing, ADD_FAILURE reports it and the test goes on to check the
    // record.
    try {
      (void)config.Set(c.key, c.wrongKind);
      ADD_FAILURE() << "no fault raised";
    } catch (const KindFault& fault) {
      EXPECT_STREQ(fault.what(), c.fault);
    }
    // The throw leaves no partial change behind: the record still equals the starting one.
    EXPECT_EQ(config, startingRecord());

    EXPECT_THROW((void)(config.*c.setter)(c.wrongKind), KindFault);
    EXPECT_EQ(config, startingRecord());
  }
}

TEST(AppConfigSet, FaultIsALogicError) {
  AppConfig config = startingRecord();
  // Caught as std::logic_error, so KindFault derives from it.
  EXPECT_THROW((void)config.SetStartAtLogin(std::string("1")), std::logic_error);
}

TEST(AppConfigSet, OtherKeysChangeNothing) {
  // Top-level keys match exactly, unlike member names inside records: a different case, a trailing
  // space, or a nested member's name is not a key. Set returns ok without throwing, even for
  // values whose kind no setter would accept.
  for (const char* key : {"", "startAtLogin", "STARTATLOGIN", "StartAtLogin ", "LockScreen",
                          "Config", "FileTTL", "Enabled", "Password"}) {
    for (const SettingValue& value :
         {SettingValue(true), SettingValue(std::string(R"({"Enabled":false})"))}) {
      AppConfig config = startingRecord();
      Status status = Status::ok();
      EXPECT_NO_THROW(status = config.Set(key, value)) << '"' << key << '"';
      EXPECT_TRUE(status.isOk());
      EXPECT_EQ(config, startingRecord()) << '"' << key << '"';
    }
  }
}

// A record key replaces the record outright; members absent from the text become zero, not the
// values held before.
TEST(AppConfigSet, RecordKeyReplacesTheWholeRecord) {
  AppConfig config = startingRecord();
  config.LockScreenConfig.InactivityPeriod = 30;
  config.LockScreenConfig.LockOnBackground = true;
  ASSERT_TRUE(config.LockScreenConfig.IsPasswordSet());

  // The page sends the record without the hash: the hash goes, as do the other members.
  ASSERT_TRUE(
      config.SetLockScreen(std::string(R"({"Enabled":true,"LockAfterInactivity":true})")).isOk());
  EXPECT_EQ(dump(toJson(config.LockScreenConfig)),
            R"({"Enabled":true,"LockAfterInactivity":true,"InactivityPeriod":0,)"
            R"("LockOnBackground":false,"Password":""})");
  EXPECT_FALSE(config.LockScreenConfig.IsPasswordSet());

  // Undecodable text is not a fault: the record becomes all zero.
  config.WebrtcConfig.UseRelayOnly = true;
  config.FileSharing.AutoDownload = true;
  // "{" does not parse, and "[1,2]" parses but is no object; both zero the record without a fault.
  EXPECT_NO_THROW((void)config.Set("WebrtcConfig", std::string("{")));
  EXPECT_NO_THROW((void)config.Set("FileSharing", std::string("[1,2]")));
  EXPECT_EQ(config.WebrtcConfig, WebrtcConfig{false});
  EXPECT_EQ(config.FileSharing, (FileSharingConfig{false, false, false, false, 0}));
}

TEST(AppConfigJson, MembersInFieldOrderWithTheirKinds) {
  // A home of "/u" makes BaseSaveDir "/u" followed by the appended folder.
  AppConfig config = AppConfig::Defaults({"https://h", "/u"});
  config.Language = "pl \"x\"";
  config.FileSharing.FileTTL = -1;
  config.LockScreenConfig.InactivityPeriod = UINT64_MAX;
  // dump escapes the quotes in Language. A negative FileTTL prints signed, and UINT64_MAX prints
  // as the full unsigned number.
  EXPECT_EQ(dump(toJson(config)),
            R"({"ServerHost":"https://h","BaseSaveDir":"/u/velto",)"
            R"("RunInBackgroundOnClose":false,"CheckForUpdates":false,"StartAtLogin":false,)"
            R"("LogoutOnShutdown":false,"Language":"pl \"x\"","BackgroundImage":"assets/bg2.jpg",)"
            R"("BackgroundImageBlurPx":"5","BackgroundTextColor":"white","TorIsEnabled":false,)"
            R"("TorSocksUrl":"127.0.0.1:9050",)"
            R"("FileSharing":{"AutoDownload":false,"AutoplayVideos":false,)"
            R"("RemoveFileFromServerAfterDownload":false,"CleanupDownloadedFilesOnClose":false,)"
            R"("FileTTL":-1},)"
            R"("LockScreenConfig":{"Enabled":false,"LockAfterInactivity":false,)"
            R"("InactivityPeriod":18446744073709551615,"LockOnBackground":false,"Password":""},)"
            R"("WebrtcConfig":{"UseRelayOnly":true}})");
}

// What the page sends back for a record decodes to the same record.
TEST(AppConfigJson, NestedRecordsSurviveTheirJsonForm) {
  // Non-default values in each member, including a negative TTL and a hash, must come back equal
  // after toJson and decoding.
  FileSharingConfig sharing{true, false, true, false, -3};
  LockScreenConfig lock{true, false, 42, true, "$2a$14$xyz"};
  WebrtcConfig webrtc{false};
  EXPECT_EQ(decodeFileSharing(toJson(sharing).dump()), sharing);
  EXPECT_EQ(decodeLockScreen(toJson(lock).dump()), lock);
  EXPECT_EQ(decodeWebrtc(toJson(webrtc).dump()), webrtc);
}

}  // namespace
}  // namespace velto::models
