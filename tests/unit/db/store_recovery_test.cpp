// Opening files that a crash or damage left behind, and the transactions that never
// finished.

#include <gtest/gtest.h>

#include <functional>

#include "db/store/store.h"
#include "reference_reader.h"
#include "store_helpers.h"

namespace velto::dbtest {
namespace {

using db::store::Store;

// Large enough that alpha, beta and the later test writes all fit in 0.dat.
constexpr uint64_t kSegment = 4096;

void setByte(std::string& bytes, uint64_t at, char value) {
  bytes[static_cast<std::size_t>(at)] = value;
}

// Xor with 0x5a changes four bits, so the byte always ends up different from before.
void flipByte(std::string& bytes, uint64_t at) {
  bytes[static_cast<std::size_t>(at)] =
      static_cast<char>(bytes[static_cast<std::size_t>(at)] ^ 0x5a);
}

// Two saved settings, alpha (62 bytes) then beta (100 bytes), either both in 0.dat or alpha
// in 0.dat and beta in 1.dat (the segment then fits one entry only). Beta is the longer one,
// so a shorter write after it has been torn leaves some of its remains to clear.
struct Layout {
  // The segment size, and the number of the file beta lands in.
  uint64_t segment;
  uint64_t betaFile;
};
constexpr Layout kOneFile{kSegment, 0};
// alpha is 42 + 14 + 5 + 1 = 62 bytes, so the 100-byte beta cannot fit in the remaining 58 of a
// 120-byte segment and goes to 1.dat.
constexpr Layout kTwoFiles{120, 1};

// 40 characters make beta's entry 42 + 14 + 4 + 40 = 100 bytes.
const std::string kBeta(40, '2');

struct Written {
  RefEntry alpha;
  RefEntry beta;
};

// Writes both settings through a real store, then returns the first entry of 0.dat and the last
// entry of beta's file. Damage offsets therefore come from the actual file, not from fixed
// numbers.
Written writeAlphaBeta(const StoreFolder& folder, Layout layout) {
  Store store;
  EXPECT_TRUE(store.open(folder.options(layout.segment)).isOk());
  EXPECT_TRUE(put(store, "settingsBucket", "alpha", "1").isOk());
  EXPECT_TRUE(put(store, "settingsBucket", "beta", kBeta).isOk());
  store.close();
  auto first = readEntries(folder.read(0));
  auto last = readEntries(folder.read(layout.betaFile));
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(last.empty());
  return {first.front(), last.back()};
}

struct DamageCase {
  const char* name;
  Layout layout;
  // Changes the bytes of the file that holds beta (or alpha's file when `inAlphaFile`).
  std::function<void(std::string& file, const Written& w)> damage;
  // When set, 0.dat is damaged even though beta lives in 1.dat.
  bool inAlphaFile = false;
};

// Damage that no interrupted write explains: opening must fail and say so.
TEST(StoreRecovery, DamageFailsTheOpenWithCrcError) {
  // Each case damages a spot that a crash while appending cannot explain: a bad entry followed by
  // another, stray bytes past the last entry, or any fault in a file that is no longer active.
  // Byte 19 is the top byte of the value size, so 0x7f there claims far more than the file holds.
  const DamageCase cases[] = {
      {"value byte flipped, another entry follows", kOneFile,
       [](std::string& f, const Written& w) { flipByte(f, w.alpha.offset + w.alpha.size() - 1); },
       true},
      {"bucket byte flipped, another entry follows", kOneFile,
       [](std::string& f, const Written& w) { flipByte(f, w.alpha.offset + 45); }, true},
      {"timestamp byte flipped, another entry follows", kOneFile,
       [](std::string& f, const Written& w) { flipByte(f, w.alpha.offset + 5); }, true},
      {"last entry bad, stray data further on", kOneFile,
       [](std::string& f, const Written& w) {
         flipByte(f, w.beta.offset + w.beta.size() - 1);
         // A nonzero byte at 4000, far past beta, shows data after the bad entry, so it is not an
         // interrupted final write.
         setByte(f, 4000, 1);
       }},
      {"only entry of a sealed file flipped", kTwoFiles,
       [](std::string& f, const Written& w) { flipByte(f, w.alpha.offset + w.alpha.size() - 1); },
       true},
      {"sealed file cut inside its entry", kTwoFiles,
       [](std::string& f, const Written& w) { f.resize(w.alpha.offset + w.alpha.size() - 1); },
       true},
      {"sealed file entry claims more than the file", kTwoFiles,
       [](std::string& f, const Written& w) { setByte(f, w.alpha.offset + 19, 0x7f); }, true},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder folder;
    Written w = writeAlphaBeta(folder, c.layout);
    // Alpha's cases damage 0.dat; the others damage the file that holds beta.
    uint64_t number = c.inAlphaFile ? 0 : c.layout.betaFile;
    std::string bytes = folder.read(number);
    c.damage(bytes, w);
    folder.write(number, bytes);

    ::testing::internal::CaptureStderr();
    Store store;
    Status opened = store.open(folder.options(c.layout.segment));
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(opened.isOk());
    EXPECT_EQ(opened.error().text, "crc error");
    // The store logs the damaged file to stderr, and the open fails with the crc error text.
    EXPECT_NE(log.find("[store] damaged entry at " + std::to_string(number) + ".dat"),
              std::string::npos)
        << log;
    EXPECT_FALSE(store.isOpen());
    // Nothing was repaired behind the user's back.
    EXPECT_EQ(folder.read(number), bytes);
  }
}

struct TornCase {
  const char* name;
  // Leaves the remains of beta's interrupted write in the active file.
  std::function<void(std::string& file, const RefEntry& beta)> tear;
};

// The end of the active file holds what a crash in the middle of writing beta leaves:
// beta is dropped, alpha survives, and the next write goes where beta began.
TEST(StoreRecovery, TornFinalWriteIsDroppedAndOverwritten) {
  // Each tear mimics an interrupted append of beta, the last entry of the active file: the file
  // cut in the header or the value, the header written with the rest still zero, sizes pointing
  // past the end, or the body written without its header.
  const TornCase tears[] = {
      {"file ends inside the header",
       [](std::string& f, const RefEntry& b) { f.resize(b.offset + 30); }},
      {"file ends inside the value",
       [](std::string& f, const RefEntry& b) { f.resize(b.offset + b.size() - 1); }},
      {"tail of the entry still zero",
       [](std::string& f, const RefEntry& b) {
         // Offset 50 lies inside the bucket name, which spans 42 to 55, so only part of the entry
         // reached the disk.
         for (uint64_t i = b.offset + 50; i < b.offset + b.size(); ++i) setByte(f, i, 0);
       }},
      {"sizes in the header run past the file end",
       [](std::string& f, const RefEntry& b) {
         // Bytes 16 to 19 are the value size; 0xf0f0f0f0 claims far more than the 4096-byte file.
         for (int i = 16; i < 20; ++i) setByte(f, b.offset + i, static_cast<char>(0xf0));
       }},
      {"header lost, rest of the entry written",
       [](std::string& f, const RefEntry& b) {
         // A zeroed header looks like the end marker, yet nonzero bytes of beta follow it.
         for (uint64_t i = b.offset; i < b.offset + 42; ++i) setByte(f, i, 0);
       }},
  };
  // A one-byte value makes gamma shorter than beta, so beta's leftovers lie after it; 300 bytes is
  // longer and covers them all.
  const std::string nextValues[] = {"3", std::string(300, 'g')};
  for (const TornCase& c : tears) {
    for (const std::string& next : nextValues) {
      SCOPED_TRACE(std::string(c.name) + ", next value of " + std::to_string(next.size()));
      StoreFolder folder;
      Written w = writeAlphaBeta(folder, kOneFile);
      std::string bytes = folder.read(0);
      c.tear(bytes, w.beta);
      folder.write(0, bytes);

      {
        ::testing::internal::CaptureStderr();
        Store store;
        Status opened = store.open(folder.options(kSegment));
        std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened.isOk()) << opened.error().text;
        EXPECT_NE(log.find("[store] dropped a torn write at 0.dat offset " +
                           std::to_string(w.beta.offset)),
                  std::string::npos)
            << log;
        EXPECT_EQ(valueOr(store, "settingsBucket", "alpha"), "1");
        EXPECT_EQ(valueOr(store, "settingsBucket", "beta"), "<key not found: beta>");
        // The store rewinds the write position to where beta began.
        EXPECT_EQ(store.activeOffset(), w.beta.offset);
        ASSERT_TRUE(put(store, "settingsBucket", "gamma", next).isOk());
      }

      const std::string after = folder.read(0);
      ASSERT_EQ(after.size(), kSegment);
      auto entries = readEntries(after);
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[1].offset, w.beta.offset);
      EXPECT_EQ(entries[1].key, "gamma");
      EXPECT_TRUE(entries[1].crcOk);
      // Everything after gamma is zero even when gamma is shorter than beta, so the store cleared
      // the whole torn tail, not only the bytes gamma overwrote.
      EXPECT_TRUE(allZero(after, endOfData(entries), after.size()));

      ::testing::internal::CaptureStderr();
      Store reopened;
      Status again = reopened.open(folder.options(kSegment));
      std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(again.isOk()) << again.error().text;
      // The second open logs nothing, since no torn write is left.
      EXPECT_EQ(log, "");
      EXPECT_EQ(valueOr(reopened, "settingsBucket", "alpha"), "1");
      EXPECT_EQ(valueOr(reopened, "settingsBucket", "gamma"), next);
    }
  }
}

// A torn tail is cleared even when the next write goes to a new file, or the file left
// behind would fail every later open.
TEST(StoreRecovery, TornTailIsClearedWhenTheNextWriteRotates) {
  StoreFolder folder;
  Written w = writeAlphaBeta(folder, kOneFile);
  std::string bytes = folder.read(0);
  // The file is cut one byte short of beta's end.
  bytes.resize(w.beta.offset + w.beta.size() - 1);
  folder.write(0, bytes);
  {
    ::testing::internal::CaptureStderr();
    Store store;
    ASSERT_TRUE(store.open(folder.options(kSegment)).isOk());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(
        put(store, "settingsBucket", "huge", std::string(kSegment - 42 - 14 - 4, 'h')).isOk());
    EXPECT_EQ(store.activeFileNumber(), 1u);
  }
  const std::string old = folder.read(0);
  // Beta's remains in 0.dat were zeroed, though nothing new was written there.
  EXPECT_EQ(endOfData(readEntries(old)), w.beta.offset);
  EXPECT_TRUE(allZero(old, w.beta.offset, old.size()));
  Store store;
  ASSERT_TRUE(store.open(folder.options(kSegment)).isOk());
  // kSegment - 60 is 4036, the length of the value written above.
  EXPECT_EQ(valueOr(store, "settingsBucket", "huge").size(), kSegment - 60);
}

// A sealed file is read up to its end marker only; what lies beyond it is not data.
TEST(StoreRecovery, GarbageBeyondTheDataOfASealedFileIsNotRead) {
  struct Case {
    const char* name;
    Layout layout;
    uint64_t garbageAt;
  } cases[] = {
      {"after the end marker", kTwoFiles, 110},
      {"in a tail too short for a header", {100, 1}, 99},
  };
  // Under kTwoFiles, 0.dat holds only alpha's 62 bytes, so byte 110 lies after the zero end
  // marker. Under a 100-byte segment, the 38 bytes after alpha are too few for a header, so byte
  // 99 is never parsed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder folder;
    writeAlphaBeta(folder, c.layout);
    std::string bytes = folder.read(0);
    setByte(bytes, c.garbageAt, 9);
    folder.write(0, bytes);
    Store store;
    ASSERT_TRUE(store.open(folder.options(c.layout.segment)).isOk());
    EXPECT_EQ(valueOr(store, "settingsBucket", "alpha"), "1");
    EXPECT_EQ(valueOr(store, "settingsBucket", "beta"), kBeta);
  }
}

// Hand-made transactions: their entries count only once an entry with status 1 and the same
// id has been read, wherever it lies.
TEST(StoreRecovery, OnlyCommittedTransactionsAreApplied) {
  // Each inner list becomes one data file. A RefPut defaults to status 1 and flag 1, a committed
  // plain put, unless a case overrides it. In the last case flag 0 commits a delete, while entries
  // with data structure 3 or flag 7 are not applied.
  struct Case {
    const char* name;
    std::vector<std::vector<RefPut>> files;
    std::vector<std::pair<std::string, std::string>> expected;  // key, value or <error>
  } cases[] = {
      {"last transaction never finished",
       {{{.key = "a", .value = "1", .txId = 10},
         {.key = "b", .value = "2", .status = 0, .txId = 11},
         {.key = "a", .value = "changed", .status = 0, .txId = 11}}},
       {{"a", "1"}, {"b", "<key not found: b>"}}},
      {"status 1 later in the same file commits the earlier entries",
       {{{.key = "a", .value = "1", .status = 0, .txId = 20},
         {.key = "b", .value = "2", .txId = 20}}},
       {{"a", "1"}, {"b", "2"}}},
      {"transaction split across a rotation",
       {{{.key = "a", .value = "1", .status = 0, .txId = 30}},
        {{.key = "b", .value = "2", .txId = 30}}},
       {{"a", "1"}, {"b", "2"}}},
      {"committed delete, and entries of other data types skipped",
       {{{.key = "a", .value = "1", .txId = 40},
         {.key = "a", .value = "", .flag = 0, .txId = 41},
         {.key = "c", .value = "list", .dataStructure = 3, .txId = 42},
         {.key = "d", .value = "odd", .flag = 7, .txId = 43}}},
       {{"a", "<key not found: a>"}, {"c", "<key not found: c>"}, {"d", "<key not found: d>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder folder;
    std::filesystem::create_directories(folder.dir());
    uint64_t lastEnd = 0;
    for (std::size_t n = 0; n < c.files.size(); ++n) {
      std::string bytes;
      // Entries are packed back to back, then the file is padded with zeros to a full segment.
      for (const RefPut& p : c.files[n]) bytes += encodeEntry(p);
      // lastEnd ends up as the end of data in the last file written, where the store should
      // append.
      lastEnd = bytes.size();
      bytes.resize(kSegment, '\0');
      folder.write(n, bytes);
    }
    Store store;
    ASSERT_TRUE(store.open(folder.options(kSegment)).isOk());
    for (const auto& [key, value] : c.expected) {
      EXPECT_EQ(valueOr(store, "settingsBucket", key), value) << key;
    }
    // New writes go after every entry, finished or not, and keep the files readable.
    EXPECT_EQ(store.activeOffset(), lastEnd);
    ASSERT_TRUE(put(store, "settingsBucket", "z", "new").isOk());
    store.close();
    // After the reopen the same entries are replayed, so unfinished entries stay invisible even
    // with a committed entry now after them.
    ASSERT_TRUE(store.open(folder.options(kSegment)).isOk());
    EXPECT_EQ(valueOr(store, "settingsBucket", "z"), "new");
    for (const auto& [key, value] : c.expected) {
      EXPECT_EQ(valueOr(store, "settingsBucket", key), value) << key;
    }
  }
}

TEST(StoreRecovery, NewTransactionIdsStayAheadOfThoseOnDisk) {
  StoreFolder folder;
  std::filesystem::create_directories(folder.dir());
  // An unfinished transaction whose id lies in the future of the store's clock: a new
  // transaction reusing it would wrongly commit it.
  const uint64_t future =
      db::store::makeTxId(uint64_t{kFixedMillis} - 1288834974657u + 60000, 1, 5);
  // Status 0 with no status-1 entry sharing the id leaves this transaction unfinished.
  std::string bytes = encodeEntry({.key = "ghost", .value = "boo", .status = 0, .txId = future});
  bytes.resize(kSegment, '\0');
  folder.write(0, bytes);

  auto options = folder.options(kSegment);
  // The clock runs 60000 ms behind the ghost's id.
  options.clockMillis = [] { return kFixedMillis; };
  Store store;
  ASSERT_TRUE(store.open(options).isOk());
  ASSERT_TRUE(put(store, "settingsBucket", "real", "1").isOk());
  auto entries = readEntries(folder.read(0));
  ASSERT_EQ(entries.size(), 2u);
  // The ghost's id was observed during the open, so the new id is larger and cannot commit the
  // ghost.
  EXPECT_GT(entries[1].txId, future);
  store.close();
  ASSERT_TRUE(store.open(options).isOk());
  EXPECT_EQ(valueOr(store, "settingsBucket", "ghost"), "<key not found: ghost>");
}

// Data files together with anything named bpt, file or folder, fail the open with an error naming
// bpt. bpt alone opens, and so do names that do not count as data files: notes.dat, 01.dat with
// its leading zero, and 0.dat.bak.
TEST(StoreRecovery, FolderContentRules) {
  struct Case {
    const char* name;
    std::function<void(const StoreFolder&)> prepare;
    bool opens;
  } cases[] = {
      {"data files with a bpt file",
       [](const StoreFolder& f) {
         f.write(0, std::string(kSegment, '\0'));
         testing::writeFile(f.dir() / "bpt", "x");
       },
       false},
      {"data files with a bpt folder",
       [](const StoreFolder& f) {
         // A single data file numbered 3, with no 0.dat, still counts as data files.
         f.write(3, std::string(kSegment, '\0'));
         std::filesystem::create_directory(f.dir() / "bpt");
       },
       false},
      {"bpt without data files",
       [](const StoreFolder& f) { std::filesystem::create_directory(f.dir() / "bpt"); }, true},
      {"other names ending in .dat are not data files",
       [](const StoreFolder& f) {
         testing::writeFile(f.dir() / "notes.dat", "hello");
         testing::writeFile(f.dir() / "01.dat", "hello");
         testing::writeFile(f.dir() / "0.dat.bak", "hello");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder folder;
    std::filesystem::create_directories(folder.dir());
    c.prepare(folder);
    ::testing::internal::CaptureStderr();
    Store store;
    Status opened = store.open(folder.options(kSegment));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened.isOk(), c.opens) << (opened ? "" : opened.error().text);
    if (!opened) {
      EXPECT_NE(opened.error().text.find("bpt"), std::string::npos);
    }
  }
}

// There is no 0.dat. The highest number, 10, becomes active, and its entry wins over the older one
// in 2.dat.
TEST(StoreRecovery, HighestNumberIsActiveDespiteGaps) {
  StoreFolder folder;
  std::filesystem::create_directories(folder.dir());
  std::string old = encodeEntry({.key = "a", .value = "old", .txId = 1});
  old.resize(kSegment, '\0');
  folder.write(2, old);
  std::string current = encodeEntry({.key = "a", .value = "new", .txId = 2});
  // Only 42 + 14 + 1 + 3 = 60 bytes, which the open pads to a full segment.
  folder.write(10, current);  // short: extended when opened
  Store store;
  ASSERT_TRUE(store.open(folder.options(kSegment)).isOk());
  EXPECT_EQ(valueOr(store, "settingsBucket", "a"), "new");
  EXPECT_EQ(store.activeFileNumber(), 10u);
  EXPECT_EQ(store.activeOffset(), current.size());
  EXPECT_EQ(folder.read(10).size(), kSegment);
  // The open does not create files to fill the gaps in the numbering.
  EXPECT_FALSE(std::filesystem::exists(folder.file(0)));
}

TEST(StoreRecovery, UnusableFolderFailsTheOpen) {
  StoreFolder folder;
  std::filesystem::create_directories(folder.dir().parent_path());
  // A regular file stands where the store folder should be.
  testing::writeFile(folder.dir(), "a file where the folder should be");
  Store store;
  Status opened = store.open(folder.options());
  ASSERT_FALSE(opened.isOk());
  EXPECT_NE(opened.error().text.find("not a folder"), std::string::npos) << opened.error().text;
}

}  // namespace
}  // namespace velto::dbtest
