// The settings module over a real store folder.

#include "db/db.h"

#include <gtest/gtest.h>

#include "reference_reader.h"
#include "store_helpers.h"

namespace velto::dbtest {
namespace {

// Every test opens the one store that the db functions use, and TearDown closes it so the next
// test starts with nothing open, even after a failed ASSERT.
class DbTest : public ::testing::Test {
 protected:
  void TearDown() override { db::CloseDb(); }

  // Opens the folder as the process's store and returns what it printed.
  std::string initialize(const std::string& directory) {
    ::testing::internal::CaptureStdout();
    // opened keeps the returned shared pointer, so tests can check that it is null after a failed
    // open or look at isOpen after CloseDb.
    opened = db::InitializeDb(directory);
    return ::testing::internal::GetCapturedStdout();
  }

  // Closes and reopens the same folder, so values read afterwards must come from the data file
  // rather than memory. An ASSERT here returns only from this helper.
  void restart() {
    db::CloseDb();
    initialize(folder.dir().string());
    ASSERT_NE(opened, nullptr);
  }

  // A fresh temporary store folder for each test, so no two tests share files.
  StoreFolder folder;
  std::shared_ptr<db::store::Store> opened;
};

TEST_F(DbTest, InitializePrintsTheFolderAndKeepsTheStore) {
  EXPECT_EQ(initialize(folder.dir().string()), "InitializeDb " + folder.dir().string() + "\n");
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->isOpen());
  // The data file is 8 MiB (8388608 bytes) as soon as the store opens, before anything is written.
  EXPECT_EQ(folder.read(0).size(), 8388608u);
}

TEST_F(DbTest, SavedSettingIsOneEntryAndReadsBackAfterRestart) {
  initialize(folder.dir().string());
  ASSERT_TRUE(db::DbWriteSetting("StartAtLogin", "1").isOk());
  restart();
  EXPECT_EQ(db::DbReadSetting("StartAtLogin").value(), "1");
  EXPECT_TRUE(db::DbReadSettingBoolValue("StartAtLogin").value());

  // Closes first, so the file is read with no store holding it open.
  db::CloseDb();
  const std::string bytes = folder.read(0);
  // Offset 42 is just past the fixed 42-byte header of the first entry, where its bucket name
  // begins.
  EXPECT_EQ(bytes.substr(42, 14), "settingsBucket");
  auto entries = readEntries(bytes);
  ASSERT_EQ(entries.size(), 1u);
  // 69 = 42 header + 14 for "settingsBucket" + 12 for "StartAtLogin" + 1 for the value.
  EXPECT_EQ(entries[0].size(), 69u);
  EXPECT_EQ(entries[0].key, "StartAtLogin");
  EXPECT_EQ(entries[0].value, "1");
  EXPECT_EQ(entries[0].ttl, 0u);
  // Status 1 marks the last entry of a transaction, so a single save is one committed entry.
  EXPECT_EQ(entries[0].status, 1);
  EXPECT_TRUE(entries[0].crcOk);
}

// Saving a key again appends a second entry rather than replacing the first, and the later one is
// what reads return, both live and after a reopen.
TEST_F(DbTest, SameKeyTwiceSecondValueWins) {
  initialize(folder.dir().string());
  const std::string json = R"({"Enabled":true,"Password":"$2a$14$abc","Timeout":"5m"})";
  ASSERT_TRUE(db::DbWriteSetting("LockScreenConfig", "{}").isOk());
  ASSERT_TRUE(db::DbWriteSetting("LockScreenConfig", json).isOk());
  EXPECT_EQ(db::DbReadSetting("LockScreenConfig").value(), json);
  restart();
  EXPECT_EQ(db::DbReadSetting("LockScreenConfig").value(), json);
  db::CloseDb();
  EXPECT_EQ(readEntries(folder.read(0)).size(), 2u);
}

// Only the exact one-byte text "1" reads as true. "true", padded or newline forms and the empty
// string read as false rather than as an error.
TEST_F(DbTest, FlagIsTrueExactlyForOne) {
  initialize(folder.dir().string());
  struct Case {
    const char* stored;
    bool flag;
  } cases[] = {{"1", true},   {"0", false},  {"true", false}, {"", false},
               {"01", false}, {" 1", false}, {"1\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each round overwrites the same key, so each read sees only the value just written.
    ASSERT_TRUE(db::DbWriteSetting("TorIsEnabled", c.stored).isOk());
    Result<bool> flag = db::DbReadSettingBoolValue("TorIsEnabled");
    ASSERT_TRUE(flag.isOk());
    EXPECT_EQ(flag.value(), c.flag);
  }
}

// Before any write the bucket itself is missing, so the error names the bucket. Once another key
// has created it, a missing key gives a key error instead.
TEST_F(DbTest, ReadsOfAbsentSettingsFail) {
  initialize(folder.dir().string());
  Result<std::string> beforeAnyWrite = db::DbReadSetting("Language");
  ASSERT_FALSE(beforeAnyWrite.isOk());
  EXPECT_EQ(beforeAnyWrite.error().text, "bucket not found: settingsBucket");
  ASSERT_TRUE(db::DbWriteSetting("ServerHost", "chat.example").isOk());
  Result<bool> flag = db::DbReadSettingBoolValue("StartAtLogin");
  ASSERT_FALSE(flag.isOk());
  EXPECT_EQ(flag.error().text, "key not found: StartAtLogin");
}

TEST_F(DbTest, FailedOpenKeepsNoStoreAndEveryCallFails) {
  // A regular file written at home makes every folder below it impossible to create.
  testing::writeFile(folder.dir().parent_path().parent_path(), "");  // folder.dir() unreachable
  const std::string printed = initialize(folder.dir().string());
  EXPECT_EQ(opened, nullptr);
  // rfind at position 0 checks that the output starts with the folder line, which is printed
  // before the failure.
  EXPECT_EQ(printed.rfind("InitializeDb " + folder.dir().string() + "\n", 0), 0u) << printed;
  EXPECT_NE(printed.find("\nInitializeDb panic error cannot create folder "), std::string::npos)
      << printed;

  Status write = db::DbWriteSetting("Language", "de");
  ASSERT_FALSE(write.isOk());
  EXPECT_EQ(write.error().text, "settings store is not open");
  EXPECT_FALSE(db::DbReadSetting("Language").isOk());
  EXPECT_FALSE(db::DbReadSettingBoolValue("StartAtLogin").isOk());
  // Closing twice with nothing open is accepted.
  db::CloseDb();
  db::CloseDb();
}

TEST_F(DbTest, DamagedFileFailsInitializeWithTheStoreError) {
  initialize(folder.dir().string());
  ASSERT_TRUE(db::DbWriteSetting("Language", "de").isOk());
  ASSERT_TRUE(db::DbWriteSetting("ServerHost", "chat.example").isOk());
  db::CloseDb();
  std::string bytes = folder.read(0);
  // The first entry spans 42 + 14 + 8 + 2 = 66 bytes, with its key at bytes 56 to 63. A bad crc
  // with a valid entry after it counts as damage, not as an interrupted write.
  bytes[60] ^= 1;  // inside the first entry, with the second after it
  folder.write(0, bytes);
  ::testing::internal::CaptureStderr();
  const std::string printed = initialize(folder.dir().string());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(opened, nullptr);
  EXPECT_NE(printed.find("InitializeDb panic error crc error\n"), std::string::npos) << printed;
  EXPECT_FALSE(db::DbReadSetting("Language").isOk());
}

TEST_F(DbTest, AfterCloseCallsFailUntilReopened) {
  initialize(folder.dir().string());
  ASSERT_TRUE(db::DbWriteSetting("Language", "de").isOk());
  // kept holds its own reference, so the Store outlives CloseDb and its isOpen can still be asked.
  auto kept = opened;
  db::CloseDb();
  EXPECT_FALSE(kept->isOpen());
  EXPECT_EQ(db::DbReadSetting("Language").error().text, "settings store is not open");
  EXPECT_FALSE(db::DbWriteSetting("Language", "fr").isOk());
  restart();
  // The refused "fr" write left nothing behind, so the reopened store still reads "de".
  EXPECT_EQ(db::DbReadSetting("Language").value(), "de");
}

}  // namespace
}  // namespace velto::dbtest
